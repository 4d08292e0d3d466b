#include "extract/clipboard_mime.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "compound/compound.h"
#include "storage/entry_stream.h"

#include "extract/file_data_object.h"
#include "extract/restore_file.h"
#include "platform/clipboard.h"
#include "platform/file_descriptor.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kHeader = offsetof(FILEGROUPDESCRIPTORA, fgd);
constexpr std::size_t kRecord = sizeof(FILEDESCRIPTORA);
// How many clipboard contents keep their files: the current one and the one before it.
constexpr std::size_t kKeptRenderings = 2;
// An entry whose sectors cannot be named (it lies in the small-stream area, or its chain is odd)
// is read into memory before the worker starts; bigger ones than this would stall the window.
constexpr uint64_t kMaxReadAhead = 16u << 20;

// The data we last put on the clipboard; Qt deletes it when the clipboard lets it go.
QPointer<CClipboardMimeData> g_current;

clipboard::PasteUi& Ui() {
    static clipboard::PasteUi ui;
    return ui;
}

void RemovePath(const std::string& path) {
    // Removes links as links: nothing outside the folder is followed or touched.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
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

// ---- The folder of this process -----------------------------------------------------------

constexpr char kPrefix[] = "varnex-";
constexpr char kLockName[] = "lock";

struct ProcessDir {
    std::string path;
    int lock = -1;
    // A program ended through exit() from elsewhere (Qt ends it so when the connection to the
    // display breaks, as at the end of a session) still takes its copies of the entries with it.
    ~ProcessDir() { Remove(); }
    void Remove() {
        if (!path.empty()) RemovePath(path);
        if (lock >= 0) ::close(lock);
        path.clear();
        lock = -1;
    }
};

ProcessDir& Process() {
    static ProcessDir dir;
    return dir;
}

const std::string& ProcessPath() {
    ProcessDir& p = Process();
    if (!p.path.empty()) return p.path;
    // varnex-<pid>-XXXXXX: the id tells a later viewer whose it is, the lock whether it still runs.
    QByteArray templ = QFile::encodeName(QDir::tempPath()) + "/" + kPrefix + QByteArray::number(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(templ.data())) return p.path;
    const std::string path(templ.constData());
    const int lock = ::open((path + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (lock >= 0) ::close(lock);
        RemovePath(path);
        return p.path;
    }
    p.path = path;
    p.lock = lock;
    return p.path;
}

// ---- What the worker reads -----------------------------------------------------------------

// The bytes of one entry for the worker thread, through nothing that the list, the tree or the
// clipboard's data object also uses: a descriptor of its own on the backup file and the places of
// the entry's data in it, or the data itself, read beforehand. Read and Seek are all it offers.
class CPasteSource final : public IStream, public restore::IFileRanges {
public:
    static ComPtr<IStream> FromExtents(int fd, std::vector<cfb::FileExtent> extents, uint64_t size) {
        auto* s = new (std::nothrow) CPasteSource();
        if (!s) {
            ::close(fd);
            return {};
        }
        s->m_fd = fd;
        s->m_extents = std::move(extents);
        s->m_size = size;
        return s->Take();
    }
    static ComPtr<IStream> FromBytes(std::vector<uint8_t> bytes) {
        auto* s = new (std::nothrow) CPasteSource();
        if (!s) return {};
        s->m_size = bytes.size();
        s->m_bytes = std::move(bytes);
        return s->Take();
    }

    // Where the bytes lie, for the copy to move them inside the kernel: entries read in advance
    // lie nowhere.
    bool FileRanges(uint64_t size, int& fd, std::vector<restore::FileRange>& ranges) override {
        if (m_fd < 0 || size != m_size) return false;
        fd = m_fd;
        ranges.clear();
        ranges.reserve(m_extents.size());
        for (const auto& e : m_extents) ranges.push_back(restore::FileRange{e.offset, e.length});
        return true;
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_ISequentialStream && riid != IID_IStream) return E_NOINTERFACE;
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(m_refs.fetch_add(1) + 1); }
    ULONG Release() override {
        const int n = m_refs.fetch_sub(1) - 1;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv) return E_POINTER;
        // At most a piece per call, however big the caller's buffer: the copy then writes pieces
        // that stay in the processor's cache, which on this kind of machine is several times
        // faster than writing a megabyte at a time (1 GiB in about 0.5 s against 1.5 s).
        cb = std::min<ULONG>(cb, kReadPiece);
        auto* out = static_cast<uint8_t*>(pv);
        ULONG got = 0;
        while (got < cb && m_pos < m_size) {
            const uint64_t want = std::min<uint64_t>(cb - got, m_size - m_pos);
            if (m_fd < 0) {
                std::memcpy(out + got, m_bytes.data() + m_pos, static_cast<std::size_t>(want));
                got += static_cast<ULONG>(want);
                m_pos += want;
                continue;
            }
            // The extent that holds m_pos.
            uint64_t start = 0;
            std::size_t i = 0;
            while (i < m_extents.size() && start + m_extents[i].length <= m_pos) start += m_extents[i++].length;
            if (i == m_extents.size()) break;
            const uint64_t in = m_pos - start;
            const uint64_t n = std::min(want, m_extents[i].length - in);
            const ssize_t r = ::pread(m_fd, out + got, static_cast<std::size_t>(n), static_cast<off_t>(m_extents[i].offset + in));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (pcbRead) *pcbRead = got;
                return STG_E_READFAULT;
            }
            got += static_cast<ULONG>(r);
            m_pos += static_cast<uint64_t>(r);
        }
        if (pcbRead) *pcbRead = got;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        if (origin != STREAM_SEEK_SET || move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        m_pos = static_cast<uint64_t>(move.QuadPart);
        if (newPos) newPos->QuadPart = m_pos;
        return S_OK;
    }
    HRESULT Stat(STATSTG* st, DWORD) override {
        if (!st) return E_POINTER;
        *st = STATSTG{};
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = m_size;
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

private:
    CPasteSource() = default;
    ~CPasteSource() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ComPtr<IStream> Take() {
        ComPtr<IStream> p;
        QueryInterface(IID_IStream, reinterpret_cast<void**>(p.Put()));
        return p;
    }
    static constexpr ULONG kReadPiece = 256u << 10;
    std::atomic<int> m_refs{0};
    int m_fd = -1;
    std::vector<cfb::FileExtent> m_extents;
    std::vector<uint8_t> m_bytes;
    uint64_t m_size = 0, m_pos = 0;
};

// The worker's own view of an entry of the list, made on the GUI thread. Null with `why` set
// when the entry cannot be read.
ComPtr<IStream> SourceOf(IStream* listed, uint64_t size, std::string& why) {
    auto* es = dynamic_cast<CEntryStream*>(listed);
    if (es && es->Inner()) {
        int fd = -1;
        std::vector<cfb::FileExtent> extents;
        if (SUCCEEDED(cfb::GetStreamExtents(es->Inner(), es->HeaderSize(), size, &fd, extents))) {
            uint64_t total = 0;
            for (const auto& e : extents) total += e.length;
            // A descriptor of its own: the worker reads with pread only, never through the
            // reader's objects.
            const int own = total == size && fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
            if (own >= 0) return CPasteSource::FromExtents(own, std::move(extents), size);
        }
    }
    if (size > kMaxReadAhead) {
        why = "the entry's data cannot be reached";
        return {};
    }
    // Small entries (those kept in the small-stream area among them): read now, through a
    // position of our own.
    ComPtr<IStream> own;
    if (FAILED(listed->Clone(own.Put())) || !own || FAILED(own->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) {
        why = "the entry cannot be read";
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        ULONG n = 0;
        const ULONG want = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - got, 1u << 20));
        if (FAILED(own->Read(bytes.data() + got, want, &n)) || n == 0) {
            why = "the entry cannot be read";
            return {};
        }
        got += n;
    }
    return CPasteSource::FromBytes(std::move(bytes));
}

// A name that fits the folder: cut at a character boundary, its extension kept, when it is longer
// than the file system allows.
std::string FitName(const std::string& name, long max) {
    if (max <= 0 || name.size() <= static_cast<std::size_t>(max)) return name;
    std::string ext;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= static_cast<std::size_t>(max) / 2) ext = name.substr(dot);
    std::size_t keep = static_cast<std::size_t>(max) - ext.size();
    // Never inside a character: back up over UTF-8 continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + ext;
}

// ---- One paste being written, and the pastes written ----------------------------------------

struct PasteItem {
    std::string name;   // on disk
    std::string shown;  // the entry's name, for the user
    std::string sub;    // its own folder, numbered by record
    STATSTG st{};
    ComPtr<IStream> source;
    bool ok = false;
    std::string error;
};

struct Rendering {
    QByteArray descriptor;                 // the group descriptor's bytes
    std::vector<ComPtr<IStream>> streams;  // what "FileContents" served for each record
    std::string folder;
    QList<QUrl> files;                     // the files written, in record order
    std::vector<uint64_t> sizes;           // and their sizes
};

struct PasteJob {
    QByteArray descriptor;
    std::vector<ComPtr<IStream>> streams;
    std::string folder;
    Dir dir{-1};
    std::vector<PasteItem> items;
    QStringList missing;  // "name: why" for each entry not handed over
    uint64_t bytes = 0;
    std::atomic<bool> cancel{false}, finished{false};
    std::atomic<uint64_t> bytesDone{0}, entriesDone{0};
    std::thread worker;
    bool settled = false;
    QList<QUrl> result;
    // Preparing, on the GUI thread, a slice at a time between the window's events.
    std::size_t records = 0, next = 0;
    long nameMax = 0;
    bool started = false;

    // Takes what the worker needs of the next records from the reader's objects, for about
    // `budgetMs`; true once every record is done.
    bool PrepareSome(int budgetMs);
    // Starts the worker; a thread that cannot be made ends the paste as cancelled.
    void Start() {
        started = true;
        try {
            worker = std::thread([this] { Run(); });
        } catch (...) {
            cancel = true;
            finished = true;
        }
    }

    ~PasteJob() {
        // Only if the program ends (exit() from elsewhere) while a paste is being written.
        if (worker.joinable()) {
            cancel = true;
            worker.join();
        }
    }

    // The worker: each file in a folder of its own (two entries of one name both reach the
    // receiver, which settles the clash as it does for any paste), written whole or not at all.
    void Run() {
        for (PasteItem& item : items) {
            if (cancel.load()) break;
            if (::mkdirat(dir.fd, item.sub.c_str(), 0700) != 0) {
                item.error = std::string("cannot make its folder: ") + std::strerror(errno);
            } else {
                Dir sub(::openat(dir.fd, item.sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.fd < 0) {
                    item.error = std::string("cannot open its folder: ") + std::strerror(errno);
                } else {
                    restore::FileOptions options;
                    options.nameIsFree = true;  // the folder is new and ours
                    options.cancel = &cancel;
                    const restore::Outcome out = restore::WriteEntryFile(
                        sub.fd, item.name, item.source.Get(), item.st, options,
                        [this](uint64_t n) { bytesDone.fetch_add(n, std::memory_order_relaxed); });
                    item.ok = out.ok;
                    if (!out.ok) item.error = out.message;
                }
                if (!item.ok) ::unlinkat(dir.fd, item.sub.c_str(), AT_REMOVEDIR);
            }
            item.source = {};
            entriesDone.fetch_add(1);
        }
        finished.store(true);
        // Wakes the GUI thread's wait.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    }
};

bool PasteJob::PrepareSome(int budgetMs) {
    // Everything the worker needs is taken here, on the GUI thread; the worker touches none of the
    // reader's objects. In slices, so that a paste of many entries does not stall the window.
    QElapsedTimer slice;
    slice.start();
    for (; next < records; ++next) {
        if (slice.elapsed() >= budgetMs) return false;
        const std::size_t i = next;
        FILEDESCRIPTORA record;
        std::memcpy(&record, descriptor.constData() + kHeader + kRecord * i, sizeof record);
        const std::string recorded(record.cFileName, ::strnlen(record.cFileName, sizeof record.cFileName));
        if (!streams[i]) {
            missing << QString::fromStdString(recorded + ": the entry cannot be read");
            continue;
        }
        // The entry's own name in full (the record holds at most 259 bytes of it).
        STATSTG st{};
        if (FAILED(streams[i]->Stat(&st, STATFLAG_DEFAULT))) {
            missing << QString::fromStdString(recorded + ": the entry cannot be read");
            continue;
        }
        const std::u16string wide = st.pwcsName ? std::u16string(st.pwcsName) : std::u16string();
        CoTaskMemFree(st.pwcsName);
        st.pwcsName = nullptr;
        PasteItem item;
        item.shown = platform::ToNarrow(wide);
        // The restore rule: a name that is empty, "." or "..", or holds a separator, a colon or a
        // zero, names no file of its own in a folder.
        const restore::NameFault fault = restore::CheckName(wide);
        if (fault != restore::NameFault::None) {
            missing << QString::fromStdString(item.shown + ": " + restore::DescribeFault(fault));
            continue;
        }
        item.name = FitName(item.shown, nameMax);
        item.sub = std::to_string(i);
        item.st = st;
        std::string why;
        item.source = SourceOf(streams[i].Get(), st.cbSize.QuadPart, why);
        if (!item.source) {
            missing << QString::fromStdString(item.shown + ": " + why);
            continue;
        }
        bytes += st.cbSize.QuadPart;
        items.push_back(std::move(item));
    }
    return true;
}

std::deque<std::shared_ptr<Rendering>>& Renderings() {
    static std::deque<std::shared_ptr<Rendering>> all;
    return all;
}
std::shared_ptr<PasteJob> g_job;  // the paste being written, if any
int g_waiting = 0;                // requests waiting for it
// A Copy made while a paste is being written waits for it: the clipboard's data must not be
// replaced, and deleted by Qt, under the request that reads it.
bool g_copyPending = false;
std::weak_ptr<IEntrySelection> g_pendingCopy;

bool StillThere(const Rendering& r) {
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

void Forget(const std::shared_ptr<Rendering>& r) {
    RemovePath(r->folder);
    std::erase(Renderings(), r);
}

// Keeps the newest contents; the older ones are read by no request of ours any more (a request
// is answered from a rendering only on the GUI thread, at once).
void Keep(std::shared_ptr<Rendering> r) {
    auto& all = Renderings();
    all.push_back(std::move(r));
    while (all.size() > kKeptRenderings) {
        RemovePath(all.front()->folder);
        all.pop_front();
    }
}

// After the worker: the files that are complete become the answer; the rest is said.
void Settle(PasteJob& job) {
    if (job.settled) return;
    job.settled = true;
    if (job.worker.joinable()) job.worker.join();
    if (job.cancel.load()) {
        RemovePath(job.folder);
        return;
    }
    auto r = std::make_shared<Rendering>();
    r->descriptor = job.descriptor;
    r->streams = job.streams;
    r->folder = job.folder;
    for (const PasteItem& item : job.items) {
        if (!item.ok) {
            job.missing << QString::fromStdString(item.shown + ": " + item.error);
            continue;
        }
        r->files.push_back(QUrl::fromLocalFile(QString::fromStdString(job.folder + '/' + item.sub + '/' + item.name)));
        r->sizes.push_back(item.st.cbSize.QuadPart);
    }
    if (!job.missing.isEmpty() && Ui().reportMissing) {
        // Said after the request is answered: the receiver is not kept waiting for the user.
        QTimer::singleShot(0, QCoreApplication::instance(), [missing = job.missing] {
            if (Ui().reportMissing) Ui().reportMissing(missing);
        });
    }
    if (r->files.isEmpty()) {
        RemovePath(job.folder);
        return;
    }
    job.result = r->files;
    Keep(std::move(r));
}

// Waits for the paste being written while the window's events go on, with a progress display
// after a while (for the first request only; one that arrives meanwhile waits along).
QList<QUrl> Wait(const std::shared_ptr<PasteJob>& job) {
    const bool first = g_waiting == 0;
    ++g_waiting;
    QElapsedTimer started;
    started.start();
    std::unique_ptr<clipboard::IPasteProgress> progress;
    QTimer tick;
    if (first) {
        auto check = [&] {
            if (!progress && started.elapsed() >= Ui().progressDelayMs && Ui().showProgress) progress = Ui().showProgress();
            if (!progress) return;
            progress->Update(job->entriesDone.load(), job->items.size(), job->bytesDone.load(), job->bytes);
            if (progress->Cancelled()) job->cancel = true;
        };
        tick.setInterval(40);
        QObject::connect(&tick, &QTimer::timeout, check);
        check();
        tick.start();
    }
    while (!job->finished.load()) {
        if (job->started) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            continue;
        }
        if (job->cancel.load()) {
            job->finished = true;
            break;
        }
        // The window's events first: what came before (the descriptor) took its share already.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (job->PrepareSome(10)) job->Start();
    }
    tick.stop();
    progress.reset();
    --g_waiting;
    Settle(*job);
    if (g_job == job) g_job.reset();
    if (g_waiting == 0 && g_copyPending) {
        g_copyPending = false;
        QTimer::singleShot(0, QCoreApplication::instance(), [] { clipboard::CopySelection(g_pendingCopy); });
    }
    return job->result;
}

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

QList<QUrl> CClipboardMimeData::Files() const {
    // A request that arrives while a paste is being written (the window's events go on meanwhile)
    // starts no second copy: it is answered with the files of the one being written.
    if (g_job) {
        const std::shared_ptr<PasteJob> job = g_job;
        return Wait(job);
    }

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

    for (const std::shared_ptr<Rendering>& r : std::vector<std::shared_ptr<Rendering>>(Renderings().begin(), Renderings().end())) {
        if (r->descriptor != descriptor || r->streams.size() != streams.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < streams.size() && same; ++i) same = r->streams[i].Get() == streams[i].Get();
        if (!same) continue;
        if (StillThere(*r)) return r->files;
        Forget(r);
    }

    // A folder of our own for every distinct descriptor, inside the folder of this process.
    const std::string& base = ProcessPath();
    if (base.empty()) return {};
    std::string templ = base + "/p-XXXXXX";
    if (!::mkdtemp(templ.data())) return {};
    auto job = std::make_shared<PasteJob>();
    job->folder = templ;
    job->dir.fd = ::open(job->folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (job->dir.fd < 0) {
        RemovePath(job->folder);
        return {};
    }
    job->descriptor = descriptor;
    job->nameMax = ::fpathconf(job->dir.fd, _PC_NAME_MAX);
    job->records = records;

    job->streams = std::move(streams);
    // From here on a request that arrives meanwhile waits for this paste, whichever of them
    // carries the preparation on.
    g_job = job;
    return Wait(job);
}

namespace clipboard {

bool CopySelection(const std::weak_ptr<IEntrySelection>& list) {
    const std::shared_ptr<IEntrySelection> locked = list.lock();
    if (!locked || !CFileDataObject::SelectionHasEntry(*locked)) return false;
    if (g_waiting > 0) {
        // Done once the paste being written has been handed over.
        g_copyPending = true;
        g_pendingCopy = list;
        return true;
    }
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
    if (g_job) {
        // Only when the program ends with a request still waiting (it cannot here: the event
        // loop that ran the request has returned); the worker is stopped and waited for.
        g_job->cancel = true;
        if (g_job->worker.joinable()) g_job->worker.join();
        RemovePath(g_job->folder);
        g_job.reset();
    }
    Renderings().clear();
    Process().Remove();
}

QStringList PasteFolders() {
    QStringList out;
    for (const auto& r : Renderings()) out << QString::fromStdString(r->folder);
    if (g_job) out << QString::fromStdString(g_job->folder);
    return out;
}

QString ProcessFolder() { return QString::fromStdString(ProcessPath()); }

void RemoveStaleCopies() {
    const QByteArray tmp = QFile::encodeName(QDir::tempPath());
    Dir dir(::open(tmp.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return;
    DIR* listing = ::fdopendir(::dup(dir.fd));
    if (!listing) return;
    std::vector<std::pair<std::string, pid_t>> candidates;
    while (const dirent* e = ::readdir(listing)) {
        // varnex-<pid>-XXXXXX
        const std::string name = e->d_name;
        if (name.rfind(kPrefix, 0) != 0) continue;
        const std::size_t dash = name.find('-', sizeof kPrefix - 1);
        if (dash == std::string::npos || dash == sizeof kPrefix - 1 || name.size() - dash != 7) continue;
        const std::string digits = name.substr(sizeof kPrefix - 1, dash - (sizeof kPrefix - 1));
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        candidates.emplace_back(name, static_cast<pid_t>(std::stol(digits)));
    }
    ::closedir(listing);
    for (const auto& [name, pid] : candidates) {
        if (pid == ::getpid() && tmp + "/" + name.c_str() == QByteArray(Process().path.c_str())) continue;
        struct stat st {};
        // Ours only, and a real folder: nothing of another user, nothing through a link.
        if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            continue;
        Dir folder(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.fd < 0) continue;
        const int lock = ::openat(folder.fd, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        bool ended = false;
        if (lock >= 0) {
            // The lock goes with its process, however that ended.
            ended = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        } else if (errno == ENOENT) {
            // Made, but ended before it could take its lock: judged by its process id.
            ended = ::kill(pid, 0) != 0 && errno == ESRCH;
        }
        if (ended) RemovePath(std::string(tmp.constData()) + "/" + name);
        if (lock >= 0) ::close(lock);
    }
}

void SetPasteUi(PasteUi ui) { Ui() = std::move(ui); }

void CancelPastes() {
    if (g_job) g_job->cancel = true;
}

bool PasteRunning() { return g_job != nullptr; }

}  // namespace clipboard
