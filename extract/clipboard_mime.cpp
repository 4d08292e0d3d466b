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
#include "extract/tree_restore.h"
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
// the entry's data in it, or the data itself, read beforehand. Read, Seek and Clone (a position of
// its own over the same bytes) are all it offers, and where its bytes lie in the file.
class CPasteSource final : public IStream, public restore::IFileRanges {
    // What every position over the entry shares.
    struct Data {
        int fd = -1;
        std::vector<cfb::FileExtent> extents;
        std::vector<uint8_t> bytes;
        uint64_t size = 0;
        Data() = default;
        Data(const Data&) = delete;
        Data& operator=(const Data&) = delete;
        ~Data() {
            if (fd >= 0) ::close(fd);
        }
    };

public:
    static ComPtr<IStream> FromExtents(int fd, std::vector<cfb::FileExtent> extents, uint64_t size) {
        auto data = std::shared_ptr<Data>(new (std::nothrow) Data());
        if (!data) {
            ::close(fd);
            return {};
        }
        data->fd = fd;
        data->extents = std::move(extents);
        data->size = size;
        return Over(std::move(data));
    }
    static ComPtr<IStream> FromBytes(std::vector<uint8_t> bytes) {
        auto data = std::shared_ptr<Data>(new (std::nothrow) Data());
        if (!data) return {};
        data->size = bytes.size();
        data->bytes = std::move(bytes);
        return Over(std::move(data));
    }

    // Where the bytes lie, for the copy to move them inside the kernel: entries read in advance
    // lie nowhere.
    bool FileRanges(uint64_t size, int& fd, std::vector<cfb::FileExtent>& ranges) override {
        if (m_data->fd < 0 || size != m_data->size) return false;
        fd = m_data->fd;
        ranges = m_data->extents;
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
        const Data& d = *m_data;
        // At most a piece per call, however big the caller's buffer: the copy then writes pieces
        // that stay in the processor's cache, which on this kind of machine is several times
        // faster than writing a megabyte at a time (1 GiB in about 0.5 s against 1.5 s).
        cb = std::min<ULONG>(cb, kReadPiece);
        auto* out = static_cast<uint8_t*>(pv);
        ULONG got = 0;
        while (got < cb && m_pos < d.size) {
            const uint64_t want = std::min<uint64_t>(cb - got, d.size - m_pos);
            if (d.fd < 0) {
                std::memcpy(out + got, d.bytes.data() + m_pos, static_cast<std::size_t>(want));
                got += static_cast<ULONG>(want);
                m_pos += want;
                continue;
            }
            // The extent that holds m_pos.
            uint64_t start = 0;
            std::size_t i = 0;
            while (i < d.extents.size() && start + d.extents[i].length <= m_pos) start += d.extents[i++].length;
            if (i == d.extents.size()) break;
            const uint64_t in = m_pos - start;
            const uint64_t n = std::min(want, d.extents[i].length - in);
            const ssize_t r = ::pread(d.fd, out + got, static_cast<std::size_t>(n), static_cast<off_t>(d.extents[i].offset + in));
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
        st->cbSize.QuadPart = m_data->size;
        return S_OK;
    }
    HRESULT Clone(IStream** out) override {
        if (!out) return E_POINTER;
        ComPtr<IStream> clone = Over(m_data);
        if (!clone) return E_OUTOFMEMORY;
        static_cast<CPasteSource*>(clone.Get())->m_pos = m_pos;
        *out = clone.Get();
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }

private:
    CPasteSource() = default;
    ~CPasteSource() = default;
    static ComPtr<IStream> Over(std::shared_ptr<const Data> data) {
        auto* s = new (std::nothrow) CPasteSource();
        if (!s) return {};
        s->m_data = std::move(data);
        ComPtr<IStream> p;
        s->QueryInterface(IID_IStream, reinterpret_cast<void**>(p.Put()));
        return p;
    }
    static constexpr ULONG kReadPiece = 256u << 10;
    std::atomic<int> m_refs{0};
    std::shared_ptr<const Data> m_data;
    uint64_t m_pos = 0;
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

// ---- One paste being written, and the pastes written ----------------------------------------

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
    // One for each record, in record order: what the worker reads and, once it is done, what
    // became of the entry.
    std::vector<restore::GivenEntry> items;
    QStringList missing;  // "name: why" for each entry not handed over
    uint64_t bytes = 0;
    std::atomic<bool> cancel{false}, finished{false};
    std::atomic<uint64_t> bytesDone{0}, entriesDone{0};
    std::thread worker;
    bool settled = false;
    QList<QUrl> result;
    // Preparing, on the GUI thread, a slice at a time between the window's events.
    std::size_t records = 0, next = 0;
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

    // The worker: the restore engine writes the entries, each file in a folder of its own (two
    // entries of one name both reach the receiver, which settles the clash as it does for any
    // paste), whole or not at all; a name too long for the file system is shortened rather than
    // refused. The engine's outcome of each entry stays with it for Settle.
    void Run() {
        class Counter final : public restore::IFolderObserver {
        public:
            explicit Counter(std::atomic<uint64_t>& done) : m_done(done) {}
            void FolderFailed(const restore::EntryOutcome&) override {}
            void EntryDone(const restore::EntryOutcome&, uint64_t) override { m_done.fetch_add(1); }

        private:
            std::atomic<uint64_t>& m_done;
        } counter(entriesDone);
        restore::Policy policy;
        policy.file.cancel = &cancel;
        policy.fitNames = true;
        policy.progress = [this](uint64_t n) { bytesDone.fetch_add(n, std::memory_order_relaxed); };
        restore::TreeRestore run(policy, counter);
        restore::TreeRestore::FolderCtx top = restore::TreeRestore::Top(dir.fd, true);
        run.RestoreGiven(items, top, true);
        finished.store(true);
        // Wakes the GUI thread's wait.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    }
};

bool PasteJob::PrepareSome(int budgetMs) {
    // Everything the worker needs is taken here, on the GUI thread; the worker touches none of the
    // reader's objects. In slices, so that a paste of many entries does not stall the window.
    // Whether a name may be written is the engine's to judge, in the worker.
    QElapsedTimer slice;
    slice.start();
    for (; next < records; ++next) {
        if (slice.elapsed() >= budgetMs) return false;
        const std::size_t i = next;
        FILEDESCRIPTORA record;
        std::memcpy(&record, descriptor.constData() + kHeader + kRecord * i, sizeof record);
        restore::GivenEntry& item = items.emplace_back();
        item.path = std::string(record.cFileName, ::strnlen(record.cFileName, sizeof record.cFileName));
        // The entry's own name in full (the record holds at most 259 bytes of it).
        STATSTG st{};
        if (!streams[i] || FAILED(streams[i]->Stat(&st, STATFLAG_DEFAULT))) {
            item.why = "the entry cannot be read";
            continue;
        }
        item.name = st.pwcsName ? std::u16string(st.pwcsName) : std::u16string();
        CoTaskMemFree(st.pwcsName);
        st.pwcsName = nullptr;
        item.path = platform::ToNarrow(item.name);
        item.stat = st;
        item.data = SourceOf(streams[i].Get(), st.cbSize.QuadPart, item.why);
        if (item.data) bytes += st.cbSize.QuadPart;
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
    for (const restore::GivenEntry& item : job.items) {
        if (item.outcome.kind != restore::Kind::Done) {
            job.missing << QString::fromStdString(item.path + ": " + item.outcome.message);
            continue;
        }
        r->files.push_back(QUrl::fromLocalFile(QString::fromStdString(job.folder + '/' + item.outcome.facts.disk)));
        r->sizes.push_back(item.stat.cbSize.QuadPart);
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
    job->records = records;
    job->items.reserve(records);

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
