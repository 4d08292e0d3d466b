#include "extract/clipboard_mime.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "extract/file_data_object.h"
#include "extract/restore_file.h"
#include "platform/clipboard.h"
#include "platform/file_descriptor.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kHeader = offsetof(FILEGROUPDESCRIPTORA, fgd);
constexpr std::size_t kRecord = sizeof(FILEDESCRIPTORA);

// The data we last put on the clipboard; Qt deletes it when the clipboard lets it go.
QPointer<CClipboardMimeData> g_current;

struct FolderList {
    std::vector<std::string> paths;
    // A program ended through exit() from elsewhere (Qt ends it so when the connection to the
    // display breaks, as at the end of a session) still takes its copies of the entries with it.
    ~FolderList() {
        for (const std::string& path : paths) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

std::vector<std::string>& Folders() {
    static FolderList folders;
    return folders.paths;
}

void RemoveFolder(const std::string& path) {
    // Removes links as links: nothing outside the folder is followed or touched.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    auto& all = Folders();
    std::erase(all, path);
}

// A directory descriptor that closes itself.
struct Dir {
    int fd = -1;
    explicit Dir(int f) : fd(f) {}
    ~Dir() {
        if (fd >= 0) ::close(fd);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
};

}  // namespace

CClipboardMimeData::CClipboardMimeData(IDataObject* object)
    : m_spObject(ComPtr<IDataObject>::Share(object)),
      m_cfGroupDescriptor(RegisterClipboardFormatA(CFileDataObject::kGroupDescriptorName)),
      m_cfContents(RegisterClipboardFormatA(CFileDataObject::kContentsName)),
      m_cfDropEffect(RegisterClipboardFormatA(CFileDataObject::kDropEffectName)) {}

CClipboardMimeData::~CClipboardMimeData() = default;

// "FileContents" is left out: a selection names one piece of data, with no index to say which
// file, and the first file alone would drop the others without a word. The files reach other
// programs whole through the URI list.
QStringList CClipboardMimeData::formats() const {
    return {QString::fromLatin1(clipboard::kGroupDescriptor), QString::fromLatin1(clipboard::kDropEffect),
            QString::fromLatin1(clipboard::kUriList), QString::fromLatin1(clipboard::kGnomeCopiedFiles)};
}

bool CClipboardMimeData::hasFormat(const QString& mimeType) const { return formats().contains(mimeType); }

QVariant CClipboardMimeData::retrieveData(const QString& mimeType, QMetaType) const {
    if (!m_spObject) return {};
    QByteArray bytes;
    if (mimeType == QLatin1String(clipboard::kGroupDescriptor)) {
        bytes = GlobalFormat(m_cfGroupDescriptor);
    } else if (mimeType == QLatin1String(clipboard::kDropEffect)) {
        bytes = GlobalFormat(m_cfDropEffect);
    } else if (mimeType == QLatin1String(clipboard::kUriList)) {
        for (const QUrl& url : Files()) bytes += url.toEncoded() + "\r\n";
    } else if (mimeType == QLatin1String(clipboard::kGnomeCopiedFiles)) {
        const QList<QUrl> files = Files();
        if (!files.isEmpty()) {
            bytes = "copy";
            for (const QUrl& url : files) bytes += '\n' + url.toEncoded();
        }
    }
    // Nothing to give (the list is gone, nothing selected): no data rather than an empty list.
    if (bytes.isEmpty()) return {};
    return bytes;
}

QByteArray CClipboardMimeData::GlobalFormat(UINT format) const {
    FORMATETC request{static_cast<CLIPFORMAT>(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (FAILED(m_spObject->GetData(&request, &medium))) return {};
    QByteArray bytes;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal) {
        const void* p = GlobalLock(medium.hGlobal);
        bytes = QByteArray(static_cast<const char*>(p), static_cast<qsizetype>(GlobalSize(medium.hGlobal)));
        GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);
    return bytes;
}

bool CClipboardMimeData::StillThere(const Rendering& r) const {
    // A file deleted or changed since (by the user, or a clean-up of the temporary folder) is
    // written again rather than handed out missing or short.
    for (qsizetype i = 0; i < r.files.size(); ++i) {
        struct stat st {};
        if (::lstat(QFile::encodeName(r.files[i].toLocalFile()).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) != r.sizes[static_cast<std::size_t>(i)])
            return false;
    }
    return true;
}

QList<QUrl> CClipboardMimeData::Files() const {
    const QByteArray descriptor = GlobalFormat(m_cfGroupDescriptor);
    if (descriptor.size() < static_cast<qsizetype>(kHeader)) return {};
    UINT count = 0;
    std::memcpy(&count, descriptor.constData(), sizeof count);
    // Never past the block, whatever the count says.
    const std::size_t records = std::min<std::size_t>(count, (descriptor.size() - kHeader) / kRecord);

    // The streams the records describe, which tell two descriptors of equal bytes apart.
    std::vector<ComPtr<IStream>> streams(records);
    for (std::size_t i = 0; i < records; ++i) {
        FORMATETC request{static_cast<CLIPFORMAT>(m_cfContents), nullptr, DVASPECT_CONTENT, static_cast<LONG>(i),
                          TYMED_ISTREAM};
        STGMEDIUM medium{};
        if (FAILED(m_spObject->GetData(&request, &medium))) continue;
        if (medium.tymed == TYMED_ISTREAM && !medium.pUnkForRelease) {
            streams[i] = ComPtr<IStream>::Adopt(medium.pstm);
        } else {
            ReleaseStgMedium(&medium);
        }
    }

    for (const Rendering& r : m_renderings) {
        if (r.descriptor != descriptor || r.streams.size() != streams.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < streams.size() && same; ++i) same = r.streams[i].Get() == streams[i].Get();
        if (same && StillThere(r)) return r.files;
    }

    // A folder of our own, readable by us alone, for every distinct descriptor: a receiver may
    // still be reading the files of an earlier one.
    QByteArray templ = QFile::encodeName(QDir::tempPath()) + "/varnex-XXXXXX";
    if (!::mkdtemp(templ.data())) return {};
    const std::string folder(templ.constData());
    Folders().push_back(folder);
    Dir dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        RemoveFolder(folder);
        return {};
    }

    Rendering rendering;
    rendering.descriptor = descriptor;
    for (std::size_t i = 0; i < records; ++i) {
        if (!streams[i]) continue;
        FILEDESCRIPTORA record;
        std::memcpy(&record, descriptor.constData() + kHeader + kRecord * i, sizeof record);
        const std::string name(record.cFileName, ::strnlen(record.cFileName, sizeof record.cFileName));
        // The restore rule: a name that is empty, "." or "..", or holds a separator, a colon or a
        // zero, names no file of its own in a folder; such an entry is left out.
        if (restore::CheckName(platform::ToWide(name)) != restore::NameFault::None) continue;
        // Each file in a folder of its own, numbered by record: two entries of the same name
        // both reach the receiver, which settles the clash as it does for any paste.
        const std::string sub = std::to_string(i);
        if (::mkdirat(dir.fd, sub.c_str(), 0700) != 0) continue;
        Dir subdir(::openat(dir.fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Read through a position of our own: the list, other receivers and later
        // "FileContents" requests share the entry stream's.
        STATSTG st{};
        st.type = STGTY_STREAM;
        st.cbSize.QuadPart = (uint64_t{record.nFileSizeHigh} << 32) | record.nFileSizeLow;
        st.mtime = record.ftLastWriteTime;
        st.reserved = record.dwFileAttributes;
        ComPtr<IStream> own;
        bool written = false;
        if (subdir.fd >= 0 && SUCCEEDED(streams[i]->Clone(own.Put())) && own) {
            restore::FileOptions options;
            options.nameIsFree = true;  // the folder is new and ours
            written = restore::WriteEntryFile(subdir.fd, name, own.Get(), st, options).ok;
        }
        if (!written) {
            ::unlinkat(dir.fd, sub.c_str(), AT_REMOVEDIR);
            continue;
        }
        rendering.files.push_back(QUrl::fromLocalFile(QString::fromStdString(folder + '/' + sub + '/' + name)));
        rendering.sizes.push_back(st.cbSize.QuadPart);
    }
    if (rendering.files.isEmpty()) {
        RemoveFolder(folder);
        return {};
    }
    rendering.streams = std::move(streams);
    m_renderings.push_back(std::move(rendering));
    return m_renderings.back().files;
}

namespace clipboard {

bool CopySelection(const std::weak_ptr<IEntrySelection>& list) {
    const std::shared_ptr<IEntrySelection> locked = list.lock();
    if (!locked || !CFileDataObject::SelectionHasEntry(*locked)) return false;
    CFileDataObject* object = nullptr;
    if (FAILED(CFileDataObject::Create(platform::ProcessClipboardFormats(), &object))) return false;
    object->SetList(list);
    ComPtr<IDataObject> data;
    if (FAILED(object->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(data.Put())))) return false;
    auto* mime = new (std::nothrow) CClipboardMimeData(data.Get());
    if (!mime) return false;
    // The clipboard owns the QMimeData, which holds the only reference to the data object.
    QGuiApplication::clipboard()->setMimeData(mime);
    g_current = mime;
    return true;
}

void ReleaseClipboard() {
    // Our data goes first, so that no receiver is handed files that are being removed.
    if (g_current && QGuiApplication::instance()) QGuiApplication::clipboard()->clear();
    while (!Folders().empty()) RemoveFolder(Folders().back());
}

QStringList PasteFolders() {
    QStringList out;
    for (const std::string& f : Folders()) out << QString::fromStdString(f);
    return out;
}

}  // namespace clipboard
