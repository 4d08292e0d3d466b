#include "app/restore_command.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTreeWidgetItem>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/dialogs.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "compound/compound.h"
#include "extract/folder_walk.h"
#include "platform/fd.h"
#include "platform/com_ptr.h"
#include "platform/memory.h"
#include "platform/text.h"

const char* const CRestoreCommand::kOverwriteText = "A same name file already exists, overwrite?";
const char* const CRestoreCommand::kOverwriteCaption = "Confirm Overwrite";
const char* const CRestoreCommand::kCreateError = "Create file error";
const char* const CRestoreCommand::kCopyError = "Copy file error";
const char* const CRestoreCommand::kErrorCaption = "Error";

namespace {

// The chosen folder, open for the files made inside it.
platform::Fd OpenDir(const QString& path) {
    return platform::Fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The path of an open folder, for the user's eyes only (nothing is opened by it).
QString FolderPath(int dirfd) {
    if (dirfd < 0) return QString();
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? QFile::decodeName(QByteArray(buf, static_cast<qsizetype>(n))) : QString();
}

// What goes under a box's text: which file (none for a folder) in which folder, and for an
// error why.
QString Detail(const QString& file, const QString& folder, const std::string& cause = std::string()) {
    QString text;
    if (!file.isEmpty()) text = QObject::tr("File: %1\n").arg(file);
    text += QObject::tr("Folder: %1").arg(folder);
    if (!cause.empty()) {
        QString why = QString::fromStdString(cause);
        why[0] = why[0].toUpper();
        text += QObject::tr("\nCause: %1").arg(why);
    }
    return text;
}

QString Joined(const QString& folder, const QString& name) {
    if (name.isEmpty()) return folder;
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

}  // namespace

CRestoreCommand::CRestoreCommand(IDialogs& dialogs, QWidget* window) : m_dialogs(dialogs), m_window(window) {}
CRestoreCommand::~CRestoreCommand() = default;

restore::Policy CRestoreCommand::MakePolicy(IUnknown* from) {
    restore::Policy policy;
    // The backup itself is never written over, even when a restored file is given its name and
    // the overwrite is confirmed (the file stays open for reading, but its name would lead to
    // the restored entry from then on).
    restore::IdentifyBackup(from, policy.file.source);
    policy.confirmOverwrite = [this](int dirfd, const std::string& name) { return AskOverwrite(dirfd, name); };
    // A read-only file is not created over, whoever runs the program.
    policy.replaceWithoutWritePermission = false;
    // The new file keeps the times the file system gives it.
    policy.file.setTimes = false;
    policy.file.cancel = &m_cancel;
    policy.progress = [this](uint64_t n) { Step(n); };
    // A folder's new files are written on several threads, while the window goes on.
    policy.threads = m_threads ? m_threads : restore::DefaultThreads();
    return policy;
}

restore::Answer CRestoreCommand::AskOverwrite(int dirfd, const std::string& name) {
    using restore::Answer;
    if (m_toAll) return *m_toAll;
    const bool more = MoreToFollow();
    // A question is only asked in a folder that was there before: its path is the one the user sees.
    Answer answer = m_dialogs.AskOverwrite(QString::fromLatin1(kOverwriteText), QString::fromLatin1(kOverwriteCaption),
                                           Detail(QString::fromStdString(name), FolderPath(dirfd)), more);
    // The window closed while the question was up: whatever the box said, the restore is over.
    if (m_cancel) answer = Answer::Cancel;
    if (answer == Answer::YesToAll || answer == Answer::NoToAll) m_toAll = answer;
    if (answer == Answer::Cancel) m_cancel = true;
    return answer;
}

void CRestoreCommand::Cancel() {
    m_cancel = true;
    if (!m_running) return;
    m_closing = true;
    m_dialogs.DismissBoxes();
}

void CRestoreCommand::Begin(uint64_t entries, uint64_t bytes, QString where, QString base) {
    m_running = true;
    m_closing = false;
    m_cancel = false;
    m_toAll.reset();
    m_skipErrors = false;
    m_skipped.clear();
    m_where = std::move(where);
    m_base = std::move(base);
    m_entries = entries;
    m_bytes = bytes;
    m_entriesDone = m_bytesDone = m_restored = 0;
    m_started.start();
    m_lastPump.start();
}

void CRestoreCommand::End() {
    m_progress.reset();
    m_running = false;
    const bool stopped = m_cancel.load();
    if (m_closing || (!stopped && m_skipped.isEmpty())) return;
    // What the restore left, in one box: the folder stays under its name with the files complete
    // so far, as after any copy that stops half way.
    const QLocale locale;
    QString text = (stopped ? QObject::tr("The restore was stopped: %1 of %2 files were restored in %3.")
                            : QObject::tr("%1 of %2 files were restored in %3."))
                       .arg(locale.toString(qulonglong(m_restored)), locale.toString(qulonglong(m_entries)), m_where);
    if (!m_skipped.isEmpty()) text += u' ' + QObject::tr("These could not be restored:");
    m_dialogs.ShowList(text, QObject::tr("Restore"), std::exchange(m_skipped, {}), true);
}

void CRestoreCommand::Step(uint64_t bytes) {
    m_bytesDone += bytes;
    if (m_lastPump.elapsed() < m_pumpInterval) return;
    m_lastPump.start();
    if (!m_progress && m_started.elapsed() >= m_progressDelay) m_progress = m_dialogs.ShowProgress(m_window);
    if (m_progress) m_progress->Update(m_entriesDone, m_entries, m_bytesDone, m_bytes);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (m_progress && m_progress->Cancelled()) m_cancel = true;
}

void CRestoreCommand::ShowError(const char* text, const QString& file, const QString& folder, const std::string& cause) {
    // The window has closed: the program is ending, nobody is there to answer.
    if (m_closing) return;
    if (m_skipErrors) {
        QString why = QString::fromStdString(cause);
        m_skipped << Joined(folder, file) + QStringLiteral(": ") + why;
        return;
    }
    const bool more = MoreToFollow();
    switch (m_dialogs.ShowError(QString::fromLatin1(text), QString::fromLatin1(kErrorCaption), Detail(file, folder, cause), more)) {
    case ErrorAnswer::Ok: break;
    case ErrorAnswer::SkipAll: m_skipErrors = more; break;
    case ErrorAnswer::Cancel: m_cancel = more || m_cancel; break;
    }
}

void CRestoreCommand::Revised(const restore::EntryOutcome& out, const QString& folder) {
    // Its time is not the viewer's concern; a file that did not replace its old one after all is.
    if (out.kind == restore::Kind::Done) return;
    if (m_restored > 0) --m_restored;
    ShowError(out.kind == restore::Kind::IsSource ? kCreateError : kCopyError, QString::fromStdString(out.name), folder, out.message);
}

QString CRestoreCommand::FinalFolder(const restore::EntryOutcome& out) const {
    return Joined(m_base, QString::fromStdString(out.folder));
}

void CRestoreCommand::EntryDone(const restore::EntryOutcome& out, const QString& folder) {
    const QString file = QString::fromStdString(out.name);
    switch (out.kind) {
    case restore::Kind::Done: ++m_restored; break;
    case restore::Kind::NameRefused:
    case restore::Kind::IsSource:
    case restore::Kind::CannotCreate:
    case restore::Kind::SameName:
    case restore::Kind::ReadOnly:
        ShowError(kCreateError, file, folder, out.message);
        break;
    case restore::Kind::ReadFailed:
    case restore::Kind::WriteFailed:
        ShowError(kCopyError, file, folder, out.message);
        break;
    default:
        // No to the question, a confirmed overwrite that still fails, an entry that cannot be
        // read, an entry lost with its folder (said once, for the folder), a cancel: nothing to
        // say.
        break;
    }
    ++m_entriesDone;
    Step(0);
}

void CRestoreCommand::RestoreSelected(CEntryList* list) {
    if (m_running) {
        m_dialogs.RaiseBoxes();
        return;
    }
    if (!list) return;
    const int count = list->GetSelectedCount();
    if (count < 1) return;
    const QString folder = m_dialogs.GetExistingFolder(QApplication::activeWindow() ? QApplication::activeWindow() : m_window);
    if (folder.isEmpty()) return;

    // The entries are taken, each with a reference of ours, before anything is written: the
    // events handled during the restore may refill the list.
    std::vector<ComPtr<IStream>> entries;
    uint64_t bytes = 0;
    for (int i = 0, index = -1; i < count; ++i) {
        index = list->GetNextSelected(index);
        if (index < 0) break;
        IStream* entry = list->GetItemEntry(index);
        if (!entry) continue;
        STATSTG st{};
        if (SUCCEEDED(entry->Stat(&st, STATFLAG_NONAME))) bytes += st.cbSize.QuadPart;
        entries.push_back(ComPtr<IStream>::Share(entry));
    }
    const platform::Fd dir = OpenDir(folder);
    if (dir.Get() < 0) {
        // The folder went away after it was chosen: no file can be made in it.
        if (!entries.empty())
            m_dialogs.ShowError(QString::fromLatin1(kCreateError), QString::fromLatin1(kErrorCaption),
                                QObject::tr("Folder: %1\nCause: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    const QString where = FolderPath(dir.Get());
    Begin(entries.size(), bytes, where, where);
    restore::Policy policy = MakePolicy(entries.empty() ? nullptr : list->Storage());
    // One folder for every entry: its limit on names is asked once.
    policy.file.nameMax = restore::NameMax(dir.Get());
    // Files that replace existing ones are named over them in batches, after one flush each.
    restore::ReplaceBatch replacing;
    replacing.Between([this] { Step(0); });
    policy.file.batch = &replacing;
    for (const ComPtr<IStream>& entry : entries) {
        if (m_cancel) break;
        policy.file.undone = [this, entry = entry.Get(), &where](restore::Kind kind, const std::string& message) {
            restore::EntryOutcome out;
            out.kind = kind;
            out.message = message;
            STATSTG st{};
            if (SUCCEEDED(entry->Stat(&st, STATFLAG_DEFAULT)) && st.pwcsName) {
                out.name = platform::ToNarrow(std::u16string_view(st.pwcsName));
                CoTaskMemFree(st.pwcsName);
            }
            Revised(out, where);
        };
        const restore::EntryOutcome out = restore::RestoreEntry(dir.Get(), entry.Get(), policy);
        if (out.kind == restore::Kind::Cancelled) break;
        EntryDone(out, where);
    }
    replacing.Commit();
    End();
}

void CRestoreCommand::RestoreFolder(CStorageTree* tree) {
    if (m_running) {
        m_dialogs.RaiseBoxes();
        return;
    }
    if (!tree) return;
    ComPtr<IStorage> storage;
    if (!tree->GetSelectedStorage(storage)) return;
    STATSTG st{};
    if (FAILED(storage->Stat(&st, STATFLAG_DEFAULT))) return;
    std::u16string name = st.pwcsName ? std::u16string(st.pwcsName) : std::u16string();
    CoTaskMemFree(st.pwcsName);
    // A file's top item stands for the whole backup: its folder is named after the file.
    const QTreeWidgetItem* item = tree->currentItem();
    if (item && !item->parent()) name = QFileInfo(QString::fromStdU16String(name)).completeBaseName().toStdU16String();

    const QString folder = m_dialogs.GetExistingFolder(QApplication::activeWindow() ? QApplication::activeWindow() : m_window);
    if (folder.isEmpty()) return;
    const platform::Fd dir = OpenDir(folder);
    if (dir.Get() < 0) {
        m_dialogs.ShowError(QString::fromLatin1(kCreateError), QString::fromLatin1(kErrorCaption),
                            QObject::tr("Folder: %1\nCause: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }

    class Observer final : public restore::IFolderObserver {
    public:
        explicit Observer(CRestoreCommand& command) : m_command(command) {}
        void FolderFailed(const restore::EntryOutcome& out) override {
            // A folder that cannot be made is named as the folder, where it was to be.
            if (out.kind == restore::Kind::NameRefused || out.kind == restore::Kind::CannotCreate || out.kind == restore::Kind::SameName)
                m_command.ShowError(kCreateError, QString(), m_command.FinalFolder(out), out.message);
        }
        void EntryDone(const restore::EntryOutcome& out, uint64_t) override {
            if (out.kind != restore::Kind::Cancelled) m_command.EntryDone(out, m_command.FinalFolder(out));
        }
        void EntryRevised(const restore::EntryOutcome& out) override { m_command.Revised(out, m_command.FinalFolder(out)); }

    private:
        CRestoreCommand& m_command;
    };

    const storage::Tally totals = storage::CountFolder(storage.Get());
    const QString base = FolderPath(dir.Get());
    Begin(totals.entries, totals.bytes, Joined(base, QString::fromStdString(platform::ToNarrow(restore::DiskName(name, restore::ZeroUnits::EndName)))),
          base);
    Observer observer(*this);
    restore::RestoreFolder(dir.Get(), storage.Get(), name, MakePolicy(storage.Get()), observer);
    End();
}
