#include "clipboard/paste_job.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "clipboard/paste_folders.h"
#include "clipboard/paste_source.h"
#include "extract/folder_walk.h"
#include "platform/data_object.h"
#include "platform/fd.h"
#include "platform/file_descriptor.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace clipboard {

namespace {

constexpr std::size_t kHeader = offsetof(FILEGROUPDESCRIPTORA, fgd);
constexpr std::size_t kRecord = sizeof(FILEDESCRIPTORA);
// How many clipboard contents keep their files: the current one and the one before it.
constexpr std::size_t kKeptRenderings = 2;

PasteUi& Ui() {
    static PasteUi ui;
    return ui;
}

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
    platform::Fd dir;
    // One for each record, in record order: what the worker reads and, once it is done, what
    // became of the entry.
    std::vector<restore::GivenEntry> items;
    QStringList missing;  // "name: why" for each entry not handed over
    PasteDescriptors files;  // what the entries' data is read through, one for each backup
    uint64_t bytes = 0;
    std::atomic<bool> cancel{false}, finished{false};
    std::atomic<uint64_t> bytesDone{0}, entriesDone{0};
    std::thread worker;
    bool settled = false;
    bool kept = true;  // among the clipboard's renderings (PasteFiles)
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
        // A pasted file gets the entry's modification time, as a restored one does.
        policy.file.setTimes = true;
        policy.fitNames = true;
        policy.progress = [this](uint64_t n) { bytesDone.fetch_add(n, std::memory_order_relaxed); };
        // Many files are written at once.
        policy.threads = restore::DefaultThreads();
        restore::TreeRestore run(policy, counter);
        restore::TreeRestore::FolderCtx top = restore::TreeRestore::Top(dir.Get(), true);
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
        item.data = PasteSourceOf(streams[i].Get(), st.cbSize.QuadPart, files, item.why);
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
// What waits for the last request to be answered (a Copy made meanwhile: the clipboard's data must
// not be replaced, and deleted by Qt, under the request that reads it).
std::function<void()> g_deferred;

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
        QTimer::singleShot(0, QCoreApplication::instance(), [missing = job.missing, none = r->files.isEmpty()] {
            if (Ui().reportMissing) Ui().reportMissing(missing, none);
        });
    }
    if (r->files.isEmpty()) {
        RemovePath(job.folder);
        return;
    }
    job.result = r->files;
    // Files kept apart stay in their folder until the process's folder goes.
    if (job.kept) Keep(std::move(r));
}

// Waits for the paste being written while the window's events go on, with a progress display
// after a while (for the first request only; one that arrives meanwhile waits along).
QList<QUrl> Wait(const std::shared_ptr<PasteJob>& job) {
    const bool first = g_waiting == 0;
    ++g_waiting;
    QElapsedTimer started;
    started.start();
    std::unique_ptr<restore::IJobProgress> progress;
    bool shown = false;  // the display was asked for (once a paste)
    QTimer tick;
    auto show = [&] { progress->Update(job->entriesDone.load(), job->items.size(), job->bytesDone.load(), job->bytes); };
    if (first) {
        auto check = [&] {
            if (!shown && started.elapsed() >= Ui().progressDelayMs && Ui().showProgress) {
                shown = true;
                progress = Ui().showProgress();
            }
            if (!progress) return;
            show();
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
    // The display's last word is how the paste ended, not the last tick's count: a paste shorter
    // than a tick would otherwise close on "nothing done".
    if (progress) show();
    progress.reset();
    --g_waiting;
    Settle(*job);
    if (g_job == job) g_job.reset();
    if (g_waiting == 0 && g_deferred) QTimer::singleShot(0, QCoreApplication::instance(), std::exchange(g_deferred, nullptr));
    return job->result;
}

}  // namespace

void SetPasteUi(PasteUi ui) { Ui() = std::move(ui); }

bool PasteRunning() { return g_job != nullptr; }

QList<QUrl> JoinPaste() {
    const std::shared_ptr<PasteJob> job = g_job;
    return job ? Wait(job) : QList<QUrl>();
}

bool PasteWaiting() { return g_waiting > 0; }

void DeferUntilPasted(std::function<void()> then) { g_deferred = std::move(then); }

QList<QUrl> PasteFiles(const QByteArray& descriptor, std::vector<ComPtr<IStream>> streams, bool kept) {
    for (const std::shared_ptr<Rendering>& r : std::vector<std::shared_ptr<Rendering>>(Renderings().begin(), Renderings().end())) {
        if (!kept) break;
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
    job->dir = platform::Fd(::open(job->folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (job->dir.Get() < 0) {
        RemovePath(job->folder);
        return {};
    }
    job->descriptor = descriptor;
    job->kept = kept;
    job->records = streams.size();
    job->items.reserve(streams.size());

    job->streams = std::move(streams);
    // From here on a request that arrives meanwhile waits for this paste, whichever of them
    // carries the preparation on.
    g_job = job;
    return Wait(job);
}

void CancelPastes() {
    if (g_job) g_job->cancel = true;
}

void EndPastes() {
    if (g_job) {
        // Only when the program ends with a request still waiting (it cannot here: the event
        // loop that ran the request has returned); the worker is stopped and waited for.
        g_job->cancel = true;
        if (g_job->worker.joinable()) g_job->worker.join();
        RemovePath(g_job->folder);
        g_job.reset();
    }
    Renderings().clear();
}

QStringList PasteFolders() {
    QStringList out;
    for (const auto& r : Renderings()) out << QString::fromStdString(r->folder);
    if (g_job) out << QString::fromStdString(g_job->folder);
    return out;
}

}  // namespace clipboard
