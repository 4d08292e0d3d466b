// Copy in the viewer, pasted the way another program pastes: through Qt's clipboard, under the
// offscreen platform, as a file manager on Linux reads it (the URI list) and as a receiver of the
// data object's own formats reads those.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/run.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "clipboard/mime_data.h"
#include "clipboard/paste_folders.h"
#include "clipboard/paste_source.h"
#include "platform/file_descriptor.h"
#include "platform/filetime.h"
#include "res/resources.h"
#include "tests/support/fake_stream.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/no_dialogs.h"
#include "tests/support/viewer_fixture.h"

using namespace viewertest;

namespace {

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// One folder "Docs" with entries worth pasting and some that are not.
struct Backup {
    BackupFile file;
    QString path;
    uint64_t time1 = Civil(2021, 3, 4, 5, 6, 7);
    uint64_t time2 = Civil(1999, 12, 31, 23, 59, 58);
    Backup() {
        const uint32_t docs = file.Folder(0, u"Docs");
        file.Stream(docs, u"e1", Entry(u"notes.txt", time1, Text("first file\n")));
        file.Stream(docs, u"e2", Entry(u"r\u00e9sum\u00e9 v2.doc", time2, Text("second"), 0x21));  // read-only
        file.Stream(docs, u"e3", Entry(u"empty", time1, {}));
        file.Stream(docs, u"e4", Entry(u"notes.txt", time2, Text("same name, other bytes")));
        file.Stream(docs, u"e5", Entry(u"..", time1, Text("refused")));
        // Names this file system would take, but that the restore rule refuses.
        file.Stream(docs, u"e6", Entry(u"x:y", time1, Text("refused")));
        file.Stream(docs, u"e7", Entry(u"x\\y", time1, Text("refused")));
        file.Stream(docs, u"raw", Text("no"));  // too short for a header: listed without an entry
        path = file.Write();
    }
};

struct Window {
    NoDialogs dialogs;
    std::unique_ptr<CMainWindow> w = std::make_unique<CMainWindow>(dialogs);
    explicit Window(const QString& path) {
        w->Create();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->Tree()->OpenFile(path);
        w->Tree()->setCurrentItem(w->Tree()->topLevelItem(0)->child(0));
    }
    int Row(const QString& element) const {
        for (int i = 0; i < w->List()->ItemCount(); ++i)
            if (w->List()->ItemText(i, 0) == element) return i;
        return -1;
    }
    void Select(const QStringList& elements) const {
        QItemSelectionModel* s = w->List()->Selection();
        s->clearSelection();
        for (const QString& e : elements)
            s->select(w->List()->Model()->index(Row(e), 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    void CtrlC() const { QTest::keyClick(w.get(), Qt::Key_C, Qt::ControlModifier); }
};

const QMimeData* Clip() { return QApplication::clipboard()->mimeData(); }

QList<QUrl> PastedUrls() {
    QList<QUrl> urls;
    for (const QByteArray& line : Clip()->data(clipboard::kUriList).split('\n'))
        if (!line.trimmed().isEmpty()) urls << QUrl::fromEncoded(line.trimmed());
    return urls;
}

QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct stat Stat(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

uint64_t FileTimeOf(const struct stat& st) { return platform::TimespecToFileTime(st.st_mtim); }

// The folder a pasted file was written into (the one made for its descriptor).
QString PasteFolderOf(const QUrl& url) { return QFileInfo(url.toLocalFile()).dir().absolutePath().section('/', 0, -2); }

QStringList Names(const QString& dir) { return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name); }

// What the paste shows the user, as the viewer would: the progress display and the message after
// a request that left entries out.
struct PasteUiRecorder {
    QStringList missing;        // the lines of each message, joined by "|"
    QList<bool> none;           // for each message: no entry at all was handed over
    int progressShown = 0;
    int updates = 0;
    // What each update showed: entries done of all, bytes done of all.
    struct Shown {
        uint64_t entriesDone, entries, bytesDone, bytes;
    };
    std::vector<Shown> shown;
    bool cancel = false;        // the progress display's Cancel is pressed
    std::function<void()> onUpdate;
    explicit PasteUiRecorder(int delayMs = 1000) {
        clipboard::PasteUi ui;
        ui.progressDelayMs = delayMs;
        ui.showProgress = [this]() -> std::unique_ptr<restore::IJobProgress> {
            ++progressShown;
            return std::make_unique<Progress>(*this);
        };
        ui.reportMissing = [this](const QStringList& lines, bool noneHandedOver) {
            missing << lines.join('|');
            none << noneHandedOver;
        };
        clipboard::SetPasteUi(ui);
    }
    ~PasteUiRecorder() { clipboard::SetPasteUi({}); }
    struct Progress final : restore::IJobProgress {
        explicit Progress(PasteUiRecorder& r) : m_r(r) {}
        void Update(uint64_t entriesDone, uint64_t entries, uint64_t bytesDone, uint64_t bytes) override {
            ++m_r.updates;
            m_r.shown.push_back({entriesDone, entries, bytesDone, bytes});
            if (m_r.onUpdate) m_r.onUpdate();
        }
        bool Cancelled() override { return m_r.cancel; }
        PasteUiRecorder& m_r;
    };
};

// One entry of `size` bytes named `name`, in folder "Docs".
QString OneEntryBackup(BackupFile& file, std::u16string name, std::size_t size) {
    const uint32_t docs = file.Folder(0, u"Docs");
    file.EntryIn(docs, u"e1", Civil(2021, 3, 4), size, std::move(name));
    return file.Write();
}

}  // namespace

class ClipboardTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { clipboard::ReleaseClipboard(); }

    void pasteYieldsTheFilesAndTheDataObjectsFormats() {
        Backup b;
        PasteUiRecorder ui;
        Window win(b.path);
        QApplication::clipboard()->setText("before");
        win.Select({"e1", "e2", "e3", "e4", "e5", "e6", "e7", "raw"});
        win.CtrlC();
        // Nothing read at Copy time: no folder yet.
        QVERIFY(clipboard::PasteFolders().isEmpty());
        QCOMPARE(Clip()->formats(), (QStringList{"FileGroupDescriptor", "Preferred DropEffect", "text/uri-list",
                                                 "x-special/gnome-copied-files", "text/plain"}));

        // The group descriptor: the exact block of the data object, sized for all eight selected
        // items, seven records (the header-less stream gives none), in item order.
        const QByteArray fgd = Clip()->data("FileGroupDescriptor");
        QCOMPARE(fgd.size(), 4 + 332 * 8);
        UINT count = 0;
        std::memcpy(&count, fgd.constData(), 4);
        QCOMPARE(count, 7u);
        QCOMPARE(Clip()->data("Preferred DropEffect"), QByteArray("\x02\x00\x00\x00", 4));
        QVERIFY(Clip()->data("FileContents").isEmpty());

        // The files: one for each record whose name may name a file ("..", "x:y", "x\\y": left
        // out), each with its bytes, its time, its read-only bit, the two "notes.txt" both there.
        const QList<QUrl> urls = PastedUrls();
        QCOMPARE(urls.size(), 4);
        struct Want {
            QByteArray bytes;
            uint64_t time;
            bool readOnly;
        };
        std::multimap<QString, Want> want{{"notes.txt", {"first file\n", b.time1, false}},
                                          {"r\u00e9sum\u00e9 v2.doc", {"second", b.time2, true}},
                                          {"empty", {"", b.time1, false}},
                                          {"notes.txt", {"same name, other bytes", b.time2, false}}};
        for (const QUrl& url : urls) {
            QVERIFY(url.isLocalFile());
            const QString path = url.toLocalFile();
            const QString name = QFileInfo(path).fileName();
            const QByteArray bytes = Read(path);
            auto [first, last] = want.equal_range(name);
            auto hit = std::find_if(first, last, [&](const auto& kv) { return kv.second.bytes == bytes; });
            QVERIFY2(hit != last, qPrintable(path + " holds " + bytes));
            const struct stat st = Stat(path);
            QVERIFY(S_ISREG(st.st_mode));
            QCOMPARE(FileTimeOf(st), hit->second.time);
            QCOMPARE((st.st_mode & 0222) == 0, hit->second.readOnly);
            want.erase(hit);
        }
        QVERIFY(want.empty());

        // One private folder, inside the folder of this process under the temporary folder, both
        // readable by us alone.
        QCOMPARE(clipboard::PasteFolders().size(), 1);
        const QString folder = clipboard::PasteFolders().first();
        QCOMPARE(QFileInfo(folder).absolutePath(), clipboard::ProcessFolder());
        QCOMPARE(QFileInfo(clipboard::ProcessFolder()).absolutePath(), QDir(QDir::tempPath()).absolutePath());
        QVERIFY(QFileInfo(clipboard::ProcessFolder()).fileName().startsWith(QString("varnex-%1-").arg(::getpid())));
        QCOMPARE(Stat(folder).st_mode & 0777, 0700u);
        QCOMPARE(Stat(clipboard::ProcessFolder()).st_mode & 0777, 0700u);
        for (const QUrl& url : urls) QCOMPARE(PasteFolderOf(url), folder);

        QCOMPARE(ui.missing, QStringList());
        QCoreApplication::processEvents();
        // The entries whose names name no file are not dropped without a word: after the
        // request, the user is told in one message which they were and why.
        QCOMPARE(ui.missing, QStringList{"x\\y: the name holds a \"\\\"|x:y: the name holds a \":\"|"
                                         "..: the name \"..\" leads out of the folder"});
        // Asked again, the same files are handed out and nothing more is said.
        QCOMPARE(PastedUrls(), urls);
        QCoreApplication::processEvents();
        QCOMPARE(ui.missing.size(), 1);

        // What file managers read: "copy", then the same files.
        QByteArray gnome = "copy";
        for (const QUrl& url : urls) gnome += '\n' + url.toEncoded();
        QCOMPARE(Clip()->data("x-special/gnome-copied-files"), gnome);
        // Qt's own reading of the list agrees.
        QCOMPARE(Clip()->urls(), urls);
    }

    // A desktop session allows a process 1,024 descriptors; a paste of any number of entries must
    // fit in what is left: here, far fewer descriptors than entries, each of which lies outside
    // the small-stream area (read through the backup file, not read ahead).
    void aPasteOfMoreEntriesThanDescriptorsWritesThemAll() {
        BackupFile file;
        const uint32_t docs = file.Folder(0, u"Docs");
        constexpr int kEntries = 300;
        for (int i = 0; i < kEntries; ++i) {
            const std::u16string name = u"f" + QString::number(i).toStdU16String();
            file.Stream(docs, name, Entry(name + u".bin", Civil(2020, 1, 2), cfbtest::Pattern(4096 + 37 * i, i)));
        }
        const QString path = file.Write();
        Window win(path);
        QCOMPARE(win.w->List()->ItemCount(), kEntries);
        win.w->List()->Selection()->select(
            QItemSelection(win.w->List()->Model()->index(0, 0), win.w->List()->Model()->index(kEntries - 1, 0)),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        win.CtrlC();

        // The descriptors open on the backup file.
        auto onBackup = [&] {
            int n = 0;
            for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot))
                n += fd.symLinkTarget() == QFileInfo(path).canonicalFilePath();
            return n;
        };
        const int readerOwn = onBackup();
        // The limit: what is open now and a little room, much less than one for each entry.
        const int open = static_cast<int>(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
        struct rlimit old {};
        ::getrlimit(RLIMIT_NOFILE, &old);
        struct rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(open + 24);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
        const QList<QUrl> urls = PastedUrls();
        ::setrlimit(RLIMIT_NOFILE, &old);

        QCOMPARE(urls.size(), kEntries);
        std::map<QString, QByteArray> got;
        for (const QUrl& url : urls) got[QFileInfo(url.toLocalFile()).fileName()] = Read(url.toLocalFile());
        QCOMPARE(static_cast<int>(got.size()), kEntries);
        for (int i = 0; i < kEntries; ++i) {
            const std::vector<uint8_t> want = cfbtest::Pattern(4096 + 37 * i, i);
            const QString name = QString("f%1.bin").arg(i);
            QVERIFY2(got[name] == QByteArray(reinterpret_cast<const char*>(want.data()), static_cast<qsizetype>(want.size())),
                     qPrintable(name));
        }
        // Nothing of the paste stays open on the backup once its files are handed out.
        QCOMPARE(onBackup(), readerOwn);
    }

    // A clipboard manager asks for text at every Copy, and a text field at a paste: they get the
    // entries' names, and nothing is written for them, however they ask; files are written
    // only once a receiver asks for files.
    void textRequestsWriteNothing() {
        Backup b;
        Window win(b.path);
        win.Select({"e1", "e2", "e3"});
        win.CtrlC();
        // One line for each entry, in the list's order.
        auto lines = [](const QByteArray& text) {
            QList<QByteArray> l = text.split('\n');
            std::sort(l.begin(), l.end());
            return l;
        };
        const QByteArray names = QString("empty\nnotes.txt\nr\u00e9sum\u00e9 v2.doc").toUtf8();
        const struct {
            const char* what;
            std::function<QByteArray()> ask;
            QByteArray answer;
        } requests[] = {
            // UTF8_STRING, STRING and TEXT reach the data as this one.
            {"text/plain", [] { return Clip()->data("text/plain"); }, names},
            {"Qt's text", [] { return Clip()->text().toUtf8(); }, names},
            // What X's "text/x-moz-url" reaches the data as: refused.
            {"a link",
             [] {
                 clipboard::SetRequestIsLink(true);
                 const QByteArray got = Clip()->data(clipboard::kUriList);
                 clipboard::SetRequestIsLink(false);
                 return got;
             },
             {}},
        };
        for (const auto& r : requests) {
            QCOMPARE(lines(r.ask()), lines(r.answer));
            QVERIFY2(clipboard::PasteFolders().isEmpty(), r.what);
            // Not even the folder the files would go into.
            QVERIFY2(QDir(QDir::tempPath()).entryList({QString("varnex-%1-*").arg(::getpid())}, QDir::Dirs).isEmpty(), r.what);
        }
        // Asked for files, it writes them, and text still names the same entries.
        QCOMPARE(PastedUrls().size(), 3);
        QCOMPARE(clipboard::PasteFolders().size(), 1);
        QCOMPARE(lines(Clip()->data("text/plain")), lines(names));
    }

    void repeatedRequestsReuseTheFiles() {
        Backup b;
        Window win(b.path);
        win.Select({"e1", "e2"});
        win.CtrlC();
        const QList<QUrl> first = PastedUrls();
        QCOMPARE(first.size(), 2);
        const ino_t inode = Stat(first[0].toLocalFile()).st_ino;
        // Again, and through the other format: the same files, not written again.
        QCOMPARE(PastedUrls(), first);
        QVERIFY(Clip()->data("x-special/gnome-copied-files").endsWith(first[1].toEncoded()));
        QCOMPARE(Stat(first[0].toLocalFile()).st_ino, inode);
        QCOMPARE(clipboard::PasteFolders().size(), 1);

        // The selection read when asked, not at Copy time: another selection, other files.
        win.Select({"e3"});
        const QList<QUrl> other = PastedUrls();
        QCOMPARE(other.size(), 1);
        QCOMPARE(QFileInfo(other[0].toLocalFile()).fileName(), QString("empty"));
        QCOMPARE(clipboard::PasteFolders().size(), 2);
        // Back to the first selection: its files again.
        win.Select({"e1", "e2"});
        QCOMPARE(PastedUrls(), first);
        QCOMPARE(clipboard::PasteFolders().size(), 2);

        // A file removed since is not handed out missing: the selection is written again, and the
        // folder of the damaged copy goes.
        const QByteArray removedBytes = Read(first[0].toLocalFile());
        QVERIFY(QFile::remove(first[0].toLocalFile()));
        const QList<QUrl> again = PastedUrls();
        QCOMPARE(again.size(), 2);
        QVERIFY(again != first);
        QCOMPARE(again[0].fileName(), first[0].fileName());
        QCOMPARE(Read(again[0].toLocalFile()), removedBytes);
        QCOMPARE(clipboard::PasteFolders().size(), 2);
        QVERIFY(!QFileInfo::exists(PasteFolderOf(first[0])));
        // So is one cut short.
        QFile::setPermissions(again[1].toLocalFile(), QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(QFile::resize(again[1].toLocalFile(), 1));
        const QList<QUrl> third = PastedUrls();
        QCOMPARE(third.size(), 2);
        QVERIFY(third != again);
        QCOMPARE(clipboard::PasteFolders().size(), 2);
    }

    void nothingWithAnEntryLeavesTheClipboardAsItWas() {
        Backup b;
        Window win(b.path);
        for (const QStringList& selection : {QStringList{}, QStringList{"raw"}}) {
            QApplication::clipboard()->setText("before");
            win.Select(selection);
            win.CtrlC();
            QCOMPARE(QApplication::clipboard()->text(), QString("before"));
            QVERIFY(!Clip()->hasFormat("FileGroupDescriptor"));
        }
        // The other ways to the command reach the same handler.
        win.Select({"e1"});
        QVERIFY(win.w->MenuAction(res::ID_EDIT_COPY));
        for (QAction* action : {win.w->MenuAction(res::ID_EDIT_COPY), win.w->ToolbarAction(res::ID_EDIT_COPY)}) {
            QApplication::clipboard()->setText("before");
            action->trigger();
            QVERIFY(Clip()->hasFormat("FileGroupDescriptor"));
        }
        QApplication::clipboard()->setText("before");
        QTest::keyClick(win.w.get(), Qt::Key_Insert, Qt::ControlModifier);
        QVERIFY(Clip()->hasFormat("FileGroupDescriptor"));
        QVERIFY(clipboard::PasteFolders().isEmpty());
    }

    void theListGoneGivesNoData() {
        Backup b;
        auto win = std::make_unique<Window>(b.path);
        win->Select({"e1"});
        win->CtrlC();
        win.reset();
        // The data stays on the clipboard, but there is no selection to describe.
        QVERIFY(Clip()->hasFormat("text/uri-list"));
        QVERIFY(Clip()->data("FileGroupDescriptor").isEmpty());
        QVERIFY(Clip()->data("text/uri-list").isEmpty());
        QVERIFY(Clip()->data("x-special/gnome-copied-files").isEmpty());
        QVERIFY(Clip()->urls().isEmpty());
        QVERIFY(clipboard::PasteFolders().isEmpty());
    }

    // The copies of the current and the previous clipboard contents stay; older ones go.
    void copiesOfOlderContentsAreRemoved() {
        Backup b;
        Window win(b.path);
        QStringList folders;
        for (const char* element : {"e1", "e2", "e3"}) {
            win.Select({element});
            win.CtrlC();
            const QList<QUrl> urls = PastedUrls();
            QCOMPARE(urls.size(), 1);
            folders << PasteFolderOf(urls[0]);
        }
        QCOMPARE(clipboard::PasteFolders(), (QStringList{folders[1], folders[2]}));
        QVERIFY(!QFileInfo::exists(folders[0]));
        QVERIFY(QFileInfo::exists(folders[1]) && QFileInfo::exists(folders[2]));
        QCOMPARE(Names(clipboard::ProcessFolder()).size(), 3);  // the lock and the two folders
    }

    // A name longer than the file system takes is cut at a character boundary, its extension
    // kept; the file is pasted, not left out.
    void tooLongNamesAreShortened() {
        const long max = ::pathconf(QFile::encodeName(QDir::tempPath()).constData(), _PC_NAME_MAX);
        QVERIFY(max > 20 && max < 1000);
        struct Case {
            std::u16string name;
            QString ext;
        } cases[] = {
            // At most 260 units, as an entry's header allows.
            {std::u16string(256, u'n') + u".txt", ".txt"},
            {std::u16string(128, u'\u00e9') + u".doc", ".doc"},      // two bytes each: 260 bytes
            {u"x" + std::u16string(90, u'\u20ac') + u".tar", ".tar"},  // three bytes each: 275 bytes
            {std::u16string(260, u'z'), ""},
        };
        for (const Case& c : cases) {
            BackupFile file;
            const QString path = OneEntryBackup(file, c.name, 10);
            PasteUiRecorder ui;
            Window win(path);
            win.Select({"e1"});
            win.CtrlC();
            QVERIFY(Clip() && Clip()->hasFormat(clipboard::kUriList));
            const QList<QUrl> urls = PastedUrls();
            QCOMPARE(urls.size(), 1);
            const QString pasted = QFileInfo(urls[0].toLocalFile()).fileName();
            const QByteArray bytes = pasted.toUtf8();
            QVERIFY2(bytes.size() <= max && bytes.size() > max - 4, bytes.constData());
            QVERIFY(pasted.endsWith(c.ext));
            const QString whole = QString::fromStdU16String(c.name);
            QVERIFY(whole.startsWith(pasted.left(pasted.size() - c.ext.size())));
            QVERIFY(!pasted.contains(QChar::ReplacementCharacter));
            QCOMPARE(Read(urls[0].toLocalFile()), QByteArray(10, 0x5A));
            QCoreApplication::processEvents();
            QVERIFY(ui.missing.isEmpty());
            clipboard::ReleaseClipboard();
        }
    }

    // An entry that cannot be written (here: over the file size limit) is not handed over, and
    // the user is told which; the list holds the complete files only.
    void entriesThatCannotBeWrittenAreNamed() {
        BackupFile file;
        const uint32_t docs = file.Folder(0, u"Docs");
        file.EntryIn(docs, u"big", Civil(2021, 3, 4), 300000, u"big.bin");
        file.EntryIn(docs, u"small", Civil(2021, 3, 4), 10, u"small.txt");
        PasteUiRecorder ui;
        Window win(file.Write());
        win.Select({"big", "small"});
        win.CtrlC();
        const QList<QUrl> urls = varnex_test::WithFileSizeLimit(100000, [] { return PastedUrls(); });
        QCOMPARE(urls.size(), 1);
        QCOMPARE(QFileInfo(urls[0].toLocalFile()).fileName(), QString("small.txt"));
        QCOMPARE(Read(urls[0].toLocalFile()), QByteArray(10, 0x5A));
        // Nothing of the big one is left in the folder.
        QCOMPARE(Names(clipboard::PasteFolders().first()).size(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(ui.missing, QStringList{"big.bin: write failed: File too large"});
        QCOMPARE(ui.none, QList<bool>{false});
        // The big one alone: nothing is handed over, and the message says that none could be.
        win.Select({"big"});
        win.CtrlC();
        QVERIFY(varnex_test::WithFileSizeLimit(100000, [] { return PastedUrls(); }).isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(ui.missing.size(), 2);
        QCOMPARE(ui.none, (QList<bool>{false, true}));
    }

    // The display counts entries as entries and bytes as bytes: one entry of 256 MiB is one entry
    // of 256 MiB from the first update to the last, and what is done never goes back.
    void pasteProgressShowsEntriesAndBytes() {
        BackupFile file;
        const uint64_t size = uint64_t{256} << 20;
        const QString path = OneEntryBackup(file, u"big.bin", static_cast<std::size_t>(size));
        PasteUiRecorder ui(0);
        Window win(path);
        win.Select({"e1"});
        win.CtrlC();
        QCOMPARE(PastedUrls().size(), 1);
        // Shown at once (no delay), the display may first show nothing counted yet, before the
        // entries are looked at; from then on the totals are the paste's.
        qsizetype counted = 0;
        PasteUiRecorder::Shown last{0, 0, 0, 0};
        for (const PasteUiRecorder::Shown& s : ui.shown) {
            if (s.entries == 0 && s.bytes == 0) {
                QVERIFY(counted == 0);
                QCOMPARE(s.entriesDone + s.bytesDone, uint64_t{0});
                continue;
            }
            ++counted;
            QCOMPARE(s.entries, uint64_t{1});
            QCOMPARE(s.bytes, size);
            QVERIFY(s.entriesDone <= s.entries);
            QVERIFY(s.bytesDone <= s.bytes);
            QVERIFY(s.entriesDone >= last.entriesDone && s.bytesDone >= last.bytesDone);
            // The entry is done only once all its bytes are.
            QVERIFY(s.entriesDone == 0 || s.bytesDone == s.bytes);
            last = s;
        }
        // The last shows the paste complete.
        QVERIFY(counted > 0);
        QCOMPARE(last.entriesDone, uint64_t{1});
        QCOMPARE(last.bytesDone, size);
    }

    // Cancel in the progress display: the request gets nothing, and no file, whole or partial,
    // stays behind.
    void cancelledPasteLeavesNothing() {
        BackupFile file;
        const QString path = OneEntryBackup(file, u"big.bin", 64 << 20);
        PasteUiRecorder ui(0);
        ui.cancel = true;
        Window win(path);
        win.Select({"e1"});
        win.CtrlC();
        QVERIFY(Clip()->data(clipboard::kUriList).isEmpty());
        QCOMPARE(ui.progressShown, 1);
        QVERIFY(!clipboard::PasteRunning());
        QVERIFY(clipboard::PasteFolders().isEmpty());
        QCOMPARE(Names(clipboard::ProcessFolder()), QStringList{"lock"});
        QCoreApplication::processEvents();
        QVERIFY(ui.missing.isEmpty());
        // Asked again without Cancel, the files come.
        ui.cancel = false;
        QCOMPARE(PastedUrls().size(), 1);

        // Closing the main window while a paste is written stops it the same way.
        clipboard::ReleaseClipboard();
        win.CtrlC();
        ui.onUpdate = [&win] { win.w->close(); };
        QVERIFY(Clip()->data(clipboard::kUriList).isEmpty());
        QVERIFY(!win.w->isVisible());
        QVERIFY(clipboard::PasteFolders().isEmpty());
        QCOMPARE(Names(clipboard::ProcessFolder()), QStringList{"lock"});
    }

    // A second request that arrives while the first is being written (the events go on meanwhile)
    // starts no second copy: it waits for the same one and gets the same files.
    void secondRequestDuringAPaste() {
        BackupFile file;
        const QString path = OneEntryBackup(file, u"big.bin", 32 << 20);
        PasteUiRecorder ui(0);
        Window win(path);
        win.Select({"e1"});
        win.CtrlC();
        QList<QUrl> inner;
        QStringList foldersDuring;
        int requests = 0;
        ui.onUpdate = [&] {
            if (requests++ > 0) return;
            QVERIFY(clipboard::PasteRunning());
            foldersDuring = clipboard::PasteFolders();
            // Through the other format too, as a file manager may ask for both.
            inner = PastedUrls();
            QVERIFY(Clip()->data("x-special/gnome-copied-files").startsWith("copy\n"));
        };
        const QList<QUrl> outer = PastedUrls();
        QCOMPARE(requests > 0, true);
        QCOMPARE(outer.size(), 1);
        QCOMPARE(inner, outer);
        QCOMPARE(foldersDuring.size(), 1);
        QCOMPARE(clipboard::PasteFolders(), foldersDuring);
        QCOMPARE(Read(outer[0].toLocalFile()).size(), qsizetype(32 << 20));
    }

    // SIGTERM, SIGHUP and SIGINT end the viewer as File > Exit does: status 1, the clipboard given
    // up, the copies removed. At its start the viewer removes what viewers that ended (here one
    // killed) left, and nothing of one that still runs.
    void signalsEndTheViewerAndStartsClearWhatEndedViewersLeft() {
        for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
            // A viewer killed with its copies, and one still running.
            int ready[2];
            QVERIFY(::pipe(ready) == 0);
            const pid_t dead = ::fork();
            if (dead == 0) {
                const QByteArray folder = QFile::encodeName(clipboard::ProcessFolder());
                [[maybe_unused]] auto n = ::write(ready[1], folder.constData(), static_cast<std::size_t>(folder.size()));
                ::raise(SIGKILL);
            }
            ::close(ready[1]);
            char buf[4096] = {};
            QVERIFY(::read(ready[0], buf, sizeof buf - 1) > 0);
            ::close(ready[0]);
            ::waitpid(dead, nullptr, 0);
            const QString deadFolder = QFile::decodeName(buf);
            QVERIFY(deadFolder.contains(QString("varnex-%1-").arg(dead)));
            QVERIFY(QFileInfo::exists(deadFolder + "/lock"));

            int hold[2], told[2];
            QVERIFY(::pipe(hold) == 0 && ::pipe(told) == 0);
            const pid_t alive = ::fork();
            if (alive == 0) {
                ::close(hold[1]);
                const QByteArray folder = QFile::encodeName(clipboard::ProcessFolder());
                [[maybe_unused]] auto n = ::write(told[1], folder.constData(), static_cast<std::size_t>(folder.size()));
                char c;
                [[maybe_unused]] auto m = ::read(hold[0], &c, 1);  // until the test lets go
                ::_exit(0);
            }
            ::close(hold[0]);
            ::close(told[1]);
            char buf2[4096] = {};
            QVERIFY(::read(told[0], buf2, sizeof buf2 - 1) > 0);
            ::close(told[0]);
            const QString aliveFolder = QFile::decodeName(buf2);

            Backup b;
            QList<QUrl> urls;
            QString ours;
            bool deadGoneAtStart = false, aliveKeptAtStart = false;
            QTimer::singleShot(0, [&] {
                deadGoneAtStart = !QFileInfo::exists(deadFolder);
                aliveKeptAtStart = QFileInfo::exists(aliveFolder + "/lock");
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (auto* w = qobject_cast<CMainWindow*>(top)) {
                        w->Tree()->OpenFile(b.path);
                        w->Tree()->setCurrentItem(w->Tree()->topLevelItem(0)->child(0));
                        for (int i = 0; i < w->List()->ItemCount(); ++i)
                            if (w->List()->ItemText(i, 0) == "e1")
                                w->List()->Selection()->select(w->List()->Model()->index(i, 0),
                                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
                        w->OnCommand(res::ID_EDIT_COPY);
                        if (Clip() && Clip()->hasFormat(clipboard::kUriList)) urls = PastedUrls();
                        ours = clipboard::ProcessFolder();
                        ::raise(signo);
                    }
            });
            NoDialogs dialogs;
            const bool quitOnLast = QApplication::quitOnLastWindowClosed();
            QApplication::setQuitOnLastWindowClosed(false);
            // As a viewer started from a terminal: the signals' default actions.
            ::signal(signo, SIG_DFL);
            QCOMPARE(RunMainWindow(dialogs), 1);
            QApplication::setQuitOnLastWindowClosed(quitOnLast);
            QVERIFY(deadGoneAtStart);
            QVERIFY(aliveKeptAtStart);
            QCOMPARE(urls.size(), 1);
            QVERIFY(!QFileInfo::exists(urls[0].toLocalFile()));
            QVERIFY(!ours.isEmpty() && !QFileInfo::exists(ours));
            QVERIFY(clipboard::PasteFolders().isEmpty());
            QVERIFY(!Clip() || !Clip()->hasFormat("FileGroupDescriptor"));
            // The running viewer's copies are still there; it removes them itself as it ends.
            QVERIFY(QFileInfo::exists(aliveFolder + "/lock"));
            ::close(hold[1]);
            ::waitpid(alive, nullptr, 0);
            QDir(aliveFolder).removeRecursively();
        }
    }

    // An entry whose data is not in ranges of the backup file (the small-stream area, a chain
    // that runs into another) is read into memory before the paste's worker starts, so as not to
    // stall the window, but only up to the bound: a bigger one is refused without a byte read.
    void entriesOutsideTheFileRangesAreReadAheadUpToTheBound() {
        const struct {
            const char* what;
            uint64_t size;
            bool read;
        } cases[] = {
            {"at the bound", clipboard::kMaxReadAhead, true},
            {"a byte over", clipboard::kMaxReadAhead + 1, false},
            {"far over", clipboard::kMaxReadAhead * 64, false},
        };
        for (const auto& c : cases) {
            // Of the bigger ones only the size is stated: nothing may be read to see it is too much.
            varnex_test::FakeStream listed(cfbtest::Pattern(static_cast<std::size_t>(c.read ? c.size : 64), 3));
            std::string why;
            clipboard::PasteDescriptors fds;
            const ComPtr<IStream> source = clipboard::PasteSourceOf(&listed, c.size, fds, why);
            QVERIFY2(static_cast<bool>(source) == c.read, c.what);
            if (c.read) {
                QVERIFY2(why.empty(), why.c_str());
                std::vector<uint8_t> back(static_cast<std::size_t>(c.size));
                std::size_t got = 0;
                for (ULONG n = 1; n > 0 && got < back.size(); got += n)
                    QVERIFY(SUCCEEDED(source->Read(back.data() + got, static_cast<ULONG>(back.size() - got), &n)));
                QCOMPARE(uint64_t{got}, c.size);
                QVERIFY2(back == listed.bytes, c.what);
            } else {
                QCOMPARE(QString::fromStdString(why), QString("the entry's data cannot be reached"));
                QVERIFY2(!listed.Called("Read") && !listed.Called("Clone") && listed.clones.empty(), c.what);
            }
        }
    }

    // A viewer's folder is made before its lock is: a folder without a lock is a live viewer's
    // between the two steps, or one that ended between them, and only its process tells which.
    void foldersWithoutALockGoOnlyWithTheirProcess() {
        const pid_t dead = ::fork();
        if (dead == 0) ::_exit(0);
        ::waitpid(dead, nullptr, 0);
        const struct {
            const char* what;
            pid_t pid;
            bool stays;
        } cases[] = {
            {"this process's, not its own folder", ::getpid(), true},
            {"a live process of another user", 1, true},
            {"a process that ended", dead, false},
        };
        QStringList folders;
        for (const auto& c : cases) {
            const QString folder = QDir::tempPath() + QString("/varnex-%1-Ab3dEf").arg(c.pid);
            QVERIFY(QDir().mkpath(folder + "/copy"));
            QFile f(folder + "/copy/e1.txt");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("copied");
            f.close();
            folders << folder;
        }
        clipboard::RemoveStaleCopies();
        for (qsizetype i = 0; i < folders.size(); ++i) {
            const auto& c = cases[i];
            QVERIFY2(QFileInfo::exists(folders[i] + "/copy/e1.txt") == c.stays, c.what);
            QVERIFY2(QFileInfo::exists(folders[i]) == c.stays, c.what);
            QDir(folders[i]).removeRecursively();
        }
    }

    void theEndGivesUpTheClipboardAndRemovesTheFolders() {
        Backup b;
        QList<QUrl> urls;
        QTimer::singleShot(0, [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* w = qobject_cast<CMainWindow*>(top)) {
                    w->Tree()->OpenFile(b.path);
                    w->Tree()->setCurrentItem(w->Tree()->topLevelItem(0)->child(0));
                    for (int i = 0; i < w->List()->ItemCount(); ++i)
                        if (w->List()->ItemText(i, 0) == "e1")
                            w->List()->Selection()->select(w->List()->Model()->index(i, 0),
                                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
                    w->OnCommand(res::ID_EDIT_COPY);
                    urls = PastedUrls();
                    w->close();
                }
        });
        NoDialogs dialogs;
        const bool quitOnLast = QApplication::quitOnLastWindowClosed();
        QApplication::setQuitOnLastWindowClosed(false);
        QCOMPARE(RunMainWindow(dialogs), 1);
        QApplication::setQuitOnLastWindowClosed(quitOnLast);
        QCOMPARE(urls.size(), 1);
        QVERIFY(!QFileInfo::exists(urls[0].toLocalFile()));
        QVERIFY(!QFileInfo::exists(PasteFolderOf(urls[0])));
        QVERIFY(clipboard::PasteFolders().isEmpty());
        QVERIFY(!Clip() || !Clip()->hasFormat("FileGroupDescriptor"));
    }
};

QTEST_MAIN(ClipboardTest)
#include "clipboard_test.moc"
