// Viewer benchmark: the time from selecting a folder of 1,000, 10,000 and 100,000 entries in the
// tree until the entry list's model is filled and its view has handled its first paint, and the
// peak memory of the process at each size. Each size runs in a process of its own (so that its
// peak memory is its own), under Qt's offscreen platform.
//
// Then the time of sorting a folder of 100,000 entries by each column, ascending and descending
// (one click each), from the click until the list is sorted and painted, with no item selected
// and with all of them selected. Sizes and times are scattered there, so that no column is
// already in order.
//
//   varnex-bench-viewer                      the tables, against the targets
//   varnex-bench-viewer --entries N [--runs R] [--view details|list|small|large]
//                                            one size, in this process, in one of the four views
//   varnex-bench-viewer --sort [--entries N] [--runs R]
//                                            the sort times at one size, in this process
//   varnex-bench-viewer --selection [--entries N] [--runs R]
//                                            every other entry selected and sorted by Modify: the
//                                            walk a restore makes over the selection, and the
//                                            clipboard's group descriptor for it
//   varnex-bench-viewer --tree [--entries N] [--runs R]
//                                            opening a backup whose root holds N sub-folders,
//                                            until the tree is painted
//   varnex-bench-viewer --find [--runs R]   Find in Backup over 100,000 entries in 2,000 folders:
//                                            every entry found, one in forty, and none (the name
//                                            alone judged), until the last row is shown
//   varnex-bench-viewer --peer PATH          the tables above also for another build of this
//                                            benchmark (PATH), run alternately with this one
//
// With --entries N and a --view, a line also gives the time of a resize of the window until the
// view is painted again (the best of several, each a different width).
//
// Beside each size, the floor: varnex-bench-list-floor filling the same view over a trivial model.
//
// Targets: 10,000 entries in under 0.25 s; 100,000 within 3 times the floor; 100,000 in at most 11 times the 10,000 figure (no
// step grows with the square of the count); peak memory under 200 MiB at 100,000; sorting
// 100,000 entries by any column under 0.2 s.
#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "app/dialogs.h"
#include "app/find_in_backup.h"
#include "bench/paint_watch.h"
#include "app/main_window.h"
#include "extract/file_data_object.h"
#include "platform/clipboard.h"
#include "platform/data_object.h"
#include "platform/memory.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "res/resources.h"
#include "tools/cfb_writer.h"

namespace {

class NoDialogs final : public IDialogs {
public:
    QString GetOpenFileName(QWidget*, const QStringList&, const QString&) override { return {}; }
    void ShowAbout(QWidget*) override {}
};

struct Sink final : tools::ByteSink {
    std::string bytes;
    void Write(const void* data, std::size_t n) override { bytes.append(static_cast<const char*>(data), n); }
};

constexpr uint64_t kDataSize = 100;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A number that does not follow the element's id, the same on every run.
uint64_t Scatter(uint32_t id) { return (uint64_t{id} * 2654435761u) % 1000003u; }

// An entry stream of `size` bytes: its header (time, attributes, name) and filler data.
void WriteEntry(const std::u16string& name, uint64_t mtime, uint64_t size, tools::ByteSink& out) {
    const uint32_t attributes = 0x20, units = static_cast<uint32_t>(name.size());
    Sink s;
    s.Write(&mtime, 8);
    s.Write(&attributes, 4);
    s.Write(&units, 4);
    for (char16_t u : name) s.Write(&u, 2);
    s.bytes.resize(static_cast<std::size_t>(size), 'x');
    out.Write(s.bytes.data(), s.bytes.size());
}

// A backup with a small folder (to warm the caches) and one of `count` entries. `scattered`
// gives the entries data sizes of 0 to 511 bytes and times out of order.
std::string MakeBackup(uint32_t count, bool scattered = false) {
    static const char* const kExtensions[] = {".txt", ".jpg", ".pdf", ".docx", ".xlsx", ".png", ".mp3", ".zip"};
    tools::CfbWriter w;
    const uint32_t small = w.AddStorage(tools::CfbWriter::kRoot, u"Small");
    const uint32_t big = w.AddStorage(tools::CfbWriter::kRoot, u"Big");
    std::vector<std::u16string> names;
    auto add = [&](uint32_t parent, uint32_t i) {
        std::u16string name = Wide("File " + std::to_string(i) + kExtensions[i % 8]);
        const uint64_t data = scattered ? Scatter(i) % 512 : kDataSize;
        const uint32_t id = w.AddStream(parent, name, 16 + 2 * name.size() + data);
        if (names.size() <= id) names.resize(id + 1);
        names[id] = std::move(name);
    };
    for (uint32_t i = 0; i < 16; ++i) add(small, i);
    for (uint32_t i = 0; i < count; ++i) add(big, i);
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnex-bench-viewer-" + (scattered ? "s" : "") +
                             std::to_string(count) + "-" + std::to_string(getpid()) + ".stg";
    std::string why;
    const bool ok = w.Write(path, [&](uint32_t id, uint64_t size, tools::ByteSink& out) {
        // In 2019.
        WriteEntry(names[id], 132000000000000000ull + (scattered ? Scatter(id) : id) * 10000000ull, size, out);
    }, why);
    if (!ok) {
        std::fprintf(stderr, "varnex-bench-viewer: cannot write %s: %s\n", path.c_str(), why.c_str());
        std::exit(1);
    }
    return path;
}

using bench::PaintWatch;

double PeakRssMiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

// The main window, offscreen, with the backup at `path` open; the folders "Big" and the other
// one of its top item are found for selecting.
struct BenchWindow {
    int argc = 1;
    char* argv[2];
    QApplication app;
    NoDialogs dialogs;
    CMainWindow window{dialogs};
    QTreeWidgetItem* smallItem = nullptr;
    QTreeWidgetItem* bigItem = nullptr;

    explicit BenchWindow(const char* argv0) : argv{const_cast<char*>(argv0), nullptr}, app((qputenv("QT_QPA_PLATFORM", "offscreen"), argc), argv) {}
    bool Open(const std::string& path) {
        window.Create();
        window.resize(1000, 700);
        window.show();
        QApplication::processEvents();
        if (!window.Tree()->OpenFile(QString::fromStdString(path))) {
            std::fprintf(stderr, "varnex-bench-viewer: cannot open %s\n", path.c_str());
            return false;
        }
        QTreeWidgetItem* top = window.Tree()->topLevelItem(0);
        for (int i = 0; i < top->childCount(); ++i)
            (top->child(i)->text(0) == "Big" ? bigItem : smallItem) = top->child(i);
        return true;
    }
};

int RunOne(uint32_t count, int runs, int view, const char* argv0) {
    const std::string path = MakeBackup(count);
    BenchWindow bench(argv0);
    if (!bench.Open(path)) return 1;
    CMainWindow& window = bench.window;
    QTreeWidgetItem* smallItem = bench.smallItem;
    QTreeWidgetItem* bigItem = bench.bigItem;
    window.OnCommand(view);
    PaintWatch watch;
    QWidget* viewport = window.List()->CurrentView()->viewport();
    viewport->installEventFilter(&watch);

    double first = 0, best = 1e9;
    for (int r = 0; r < runs; ++r) {
        window.Tree()->setCurrentItem(smallItem);  // the icon and type caches are warm from here on
        QApplication::processEvents();
        watch.painted = false;
        QElapsedTimer t;
        t.start();
        window.Tree()->setCurrentItem(bigItem);
        while (!watch.painted && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 10);
        const double s = double(t.nsecsElapsed()) / 1e9;
        if (window.List()->ItemCount() != int(count)) {
            std::fprintf(stderr, "varnex-bench-viewer: %d items listed, %u expected\n", window.List()->ItemCount(), count);
            return 1;
        }
        if (r == 0) first = s;
        best = std::min(best, s);
    }
    // Resizes of the window, each to another width, until the view is painted again.
    double resize = 1e9;
    for (int r = 0; r < std::max(runs, 3); ++r) {
        QApplication::processEvents();
        watch.painted = false;
        QElapsedTimer t;
        t.start();
        window.resize(r % 2 ? 1000 : 1130 + 10 * r, 700);
        while (!watch.painted && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 10);
        resize = std::min(resize, double(t.nsecsElapsed()) / 1e9);
    }
    std::printf("entries %u first_s %.4f best_s %.4f peak_rss_mib %.1f resize_s %.4f\n", count, first, best, PeakRssMiB(),
                resize);
    unlink(path.c_str());
    return 0;
}

// Clicks on each column twice (ascending, then descending), timing each click until the list is
// sorted and its view painted; the best of `runs` refills for each, with no item selected and
// with every item selected. Prints one line per column, direction and selection.
int RunSort(uint32_t count, int runs, const char* argv0) {
    const std::string path = MakeBackup(count, true);
    BenchWindow bench(argv0);
    if (!bench.Open(path)) return 1;
    CMainWindow& window = bench.window;
    QTreeWidgetItem* smallItem = bench.smallItem;
    QTreeWidgetItem* bigItem = bench.bigItem;
    CEntryList* list = window.List();
    PaintWatch watch;
    list->CurrentView()->viewport()->installEventFilter(&watch);

    double best[2][4][2];
    for (auto& a : best)
        for (auto& b : a) b[0] = b[1] = 1e9;
    for (int selected = 0; selected < 2; ++selected) {
        for (int r = 0; r < runs; ++r) {
            // A fresh list in fill order, the toggle at rest.
            window.Tree()->setCurrentItem(smallItem);
            list->m_nSortKey = 0;
            window.Tree()->setCurrentItem(bigItem);
            if (selected) list->CurrentView()->selectAll();
            QApplication::processEvents();
            for (int column = 0; column < 4; ++column)
                for (int direction = 0; direction < 2; ++direction) {
                    watch.painted = false;
                    QElapsedTimer t;
                    t.start();
                    list->SortByColumn(column);
                    while (!watch.painted && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 10);
                    best[selected][column][direction] = std::min(best[selected][column][direction], double(t.nsecsElapsed()) / 1e9);
                }
            if (list->ItemCount() != int(count) || list->GetSelectedCount() != (selected ? int(count) : 0)) {
                std::fprintf(stderr, "varnex-bench-viewer: %d items, %d selected after sorting\n", list->ItemCount(),
                             list->GetSelectedCount());
                return 1;
            }
        }
    }
    for (int selected = 0; selected < 2; ++selected)
        for (int column = 0; column < 4; ++column)
            for (int direction = 0; direction < 2; ++direction)
                std::printf("sort %u column %d %s selected %d s %.4f\n", count, column, direction ? "desc" : "asc",
                            selected, best[selected][column][direction]);
    unlink(path.c_str());
    return 0;
}


// A backup whose root holds `count` sub-folders and nothing else.
std::string MakeFolders(uint32_t count) {
    tools::CfbWriter w;
    for (uint32_t i = 0; i < count; ++i) w.AddStorage(tools::CfbWriter::kRoot, Wide("Folder " + std::to_string((i * 7919u) % count)));
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnex-bench-viewer-tree-" + std::to_string(count) +
                             "-" + std::to_string(getpid()) + ".stg";
    std::string why;
    if (!w.Write(path, [](uint32_t, uint64_t, tools::ByteSink&) {}, why)) {
        std::fprintf(stderr, "varnex-bench-viewer: cannot write %s: %s\n", path.c_str(), why.c_str());
        std::exit(1);
    }
    return path;
}

// A backup of 2,000 folders of 50 entries each, every name different.
std::string MakeFindBackup() {
    static const char* const kExtensions[] = {".txt", ".jpg", ".pdf", ".docx", ".xlsx", ".png", ".mp3", ".zip"};
    tools::CfbWriter w;
    std::vector<std::u16string> names;
    uint32_t n = 0;
    for (uint32_t f = 0; f < 2000; ++f) {
        const uint32_t folder = w.AddStorage(tools::CfbWriter::kRoot, Wide("Folder " + std::to_string(f)));
        for (uint32_t i = 0; i < 50; ++i, ++n) {
            std::u16string name = Wide("File " + std::to_string(n) + kExtensions[n % 8]);
            const uint32_t id = w.AddStream(folder, name, 16 + 2 * name.size() + kDataSize);
            if (names.size() <= id) names.resize(id + 1);
            names[id] = std::move(name);
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnex-bench-viewer-find-" + std::to_string(getpid()) + ".stg";
    std::string why;
    const bool ok = w.Write(path, [&](uint32_t id, uint64_t size, tools::ByteSink& out) {
        WriteEntry(names[id], 132000000000000000ull + id * 10000000ull, size, out);
    }, why);
    if (!ok) {
        std::fprintf(stderr, "varnex-bench-viewer: cannot write %s: %s\n", path.c_str(), why.c_str());
        std::exit(1);
    }
    return path;
}

// Find in Backup from the Find button until the search is done and its last rows are shown.
int RunFind(int runs, const char* argv0) {
    const std::string path = MakeFindBackup();
    BenchWindow bench(argv0);
    bench.window.Create();
    bench.window.resize(1000, 700);
    bench.window.show();
    QApplication::processEvents();
    if (!bench.window.Tree()->OpenFile(QString::fromStdString(path))) {
        std::fprintf(stderr, "varnex-bench-viewer: cannot open %s\n", path.c_str());
        return 1;
    }
    bench.window.OnCommand(res::ID_EDIT_FIND_IN_BACKUP);
    CFindInBackup* find = bench.window.FindWindow();
    QApplication::processEvents();
    struct Case {
        const char* label;
        const char* pattern;
        int expected;
    };
    for (const Case& c : {Case{"all", "*", 100000}, Case{"some", "*0.txt", 2500}, Case{"none", "*.none", 0}}) {
        double best = 1e9;
        int found = 0;
        for (int r = 0; r < runs; ++r) {
            find->NameField()->setText(QString::fromLatin1(c.pattern));
            QElapsedTimer t;
            t.start();
            find->Find();
            QApplication::processEvents();
            best = std::min(best, double(t.nsecsElapsed()) / 1e9);
            found = find->Results()->ItemCount();
        }
        if (c.expected && found != c.expected) {
            std::fprintf(stderr, "varnex-bench-viewer: %d entries found, %d expected\n", found, c.expected);
            return 1;
        }
        std::printf("find %s found %d best_s %.4f\n", c.label, found, best);
    }
    unlink(path.c_str());
    return 0;
}

// From File > Open's hand-over of the path until the tree is painted with the file's folders.
int RunTree(uint32_t count, int runs, const char* argv0) {
    const std::string path = MakeFolders(count);
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
        BenchWindow bench(argv0);
        bench.window.Create();
        bench.window.resize(1000, 700);
        bench.window.show();
        QApplication::processEvents();
        PaintWatch watch;
        bench.window.Tree()->viewport()->installEventFilter(&watch);
        QElapsedTimer t;
        t.start();
        if (!bench.window.Tree()->OpenFile(QString::fromStdString(path))) {
            std::fprintf(stderr, "varnex-bench-viewer: cannot open %s\n", path.c_str());
            return 1;
        }
        while (!watch.painted && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 10);
        best = std::min(best, double(t.nsecsElapsed()) / 1e9);
        const int shown = bench.window.Tree()->topLevelItem(0)->childCount();
        if (shown != int(count)) {
            std::fprintf(stderr, "varnex-bench-viewer: %d folders shown, %u expected\n", shown, count);
            return 1;
        }
        bench.window.Tree()->viewport()->removeEventFilter(&watch);
    }
    std::printf("tree %u best_s %.4f\n", count, best);
    unlink(path.c_str());
    return 0;
}

// Every other entry selected, then sorted by Modify (the selection in some 50,000 ranges). Times
// the walk that Restore makes (the count, each next selected item and its entry's statistics)
// and the group descriptor the clipboard hands a receiver, each right after the selection was
// made, as the user would ask for them.
int RunSelection(uint32_t count, int runs, const char* argv0) {
    const std::string path = MakeBackup(count, true);
    BenchWindow bench(argv0);
    if (!bench.Open(path)) return 1;
    CEntryList* list = bench.window.List();
    bench.window.Tree()->setCurrentItem(bench.bigItem);
    QApplication::processEvents();
    const auto prepare = [&] {
        list->Selection()->clearSelection();
        list->m_nSortKey = 0;
        list->SortByColumn(0);  // back to one order first, so that each run sorts the same way
        list->m_nSortKey = 0;
        QItemSelection every;
        for (int row = 0; row < list->ItemCount(); row += 2)
            every.select(list->Model()->index(row, 0), list->Model()->index(row, list->Model()->columnCount() - 1));
        list->Selection()->select(every, QItemSelectionModel::Select);
        list->SortByColumn(3);
        QApplication::processEvents();
    };
    double walk = 1e9, descriptor = 1e9;
    int walked = 0, described = 0;
    for (int r = 0; r < runs; ++r) {
        prepare();
        QElapsedTimer t;
        t.start();
        const int selected = list->GetSelectedCount();
        walked = 0;
        for (int i = 0, index = -1; i < selected; ++i) {
            index = list->GetNextSelected(index);
            if (index < 0) break;
            IStream* entry = list->GetItemEntry(index);
            if (!entry) continue;
            STATSTG st{};
            // An entry counts as walked once its statistics are read, as Restore reads them.
            if (SUCCEEDED(entry->Stat(&st, STATFLAG_NONAME))) ++walked;
        }
        walk = std::min(walk, double(t.nsecsElapsed()) / 1e9);

        prepare();
        CFileDataObject* object = nullptr;
        if (FAILED(CFileDataObject::Create(platform::ProcessClipboardFormats(), &object))) return 1;
        IDataObject* data = nullptr;
        object->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&data));
        object->SetList(list->SelectionSource());
        FORMATETC f{static_cast<CLIPFORMAT>(object->GroupDescriptorFormat()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        t.restart();
        const HRESULT hr = data->GetData(&f, &medium);
        descriptor = std::min(descriptor, double(t.nsecsElapsed()) / 1e9);
        described = SUCCEEDED(hr) ? int(object->HeldStreamCount()) : -1;
        if (SUCCEEDED(hr)) ReleaseStgMedium(&medium);
        data->Release();
    }
    if (walked != int(count / 2 + count % 2) || described != walked) {
        std::fprintf(stderr, "varnex-bench-viewer: %d entries walked, %d described, %u expected\n", walked, described,
                     count / 2 + count % 2);
        return 1;
    }
    std::printf("selection %u walk_s %.4f descriptor_s %.4f\n", count, walk, descriptor);
    unlink(path.c_str());
    return 0;
}

// The whole output of this benchmark run as `exe` with `args`; empty when it fails.
std::string Capture(const std::string& exe, const std::string& args) {
    const std::string cmd = "'" + exe + "' " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return pclose(p) == 0 ? out : std::string();
}

struct SizeRow {
    long n = 0;
    double first = 0, best = 0, rss = 0, resize = -1;
};

bool ParseSize(const std::string& out, SizeRow& row) {
    unsigned got = 0;
    const int k = std::sscanf(out.c_str(), "entries %u first_s %lf best_s %lf peak_rss_mib %lf resize_s %lf", &got, &row.first,
                              &row.best, &row.rss, &row.resize);
    return k >= 4;
}

// The sixteen sort figures: [selected][column][descending].
bool ParseSort(const std::string& out, double (&times)[2][4][2]) {
    const char* at = out.c_str();
    for (int line = 0; line < 16; ++line) {
        unsigned n = 0;
        int column = 0, selected = 0, used = 0;
        char direction[8] = {};
        double t = 0;
        if (std::sscanf(at, " sort %u column %d %7s selected %d s %lf%n", &n, &column, direction, &selected, &t, &used) != 5 ||
            column < 0 || column > 3 || selected < 0 || selected > 1)
            return false;
        times[selected][column][std::strcmp(direction, "desc") == 0] = t;
        at += used;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    long entries = -1;
    int view = res::ID_VIEW_DETAILS;
    bool sort = false, selection = false, tree = false, findMode = false;
    std::string peer;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--entries") && i + 1 < argc) entries = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--sort")) sort = true;
        else if (!std::strcmp(argv[i], "--selection")) selection = true;
        else if (!std::strcmp(argv[i], "--tree")) tree = true;
        else if (!std::strcmp(argv[i], "--find")) findMode = true;
        else if (!std::strcmp(argv[i], "--peer") && i + 1 < argc) peer = argv[++i];
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--view") && i + 1 < argc) {
            const std::string v = argv[++i];
            view = v == "list" ? res::ID_VIEW_LIST : v == "small" ? res::ID_VIEW_SMALLICON
                 : v == "large" ? res::ID_VIEW_LARGEICON : res::ID_VIEW_DETAILS;
        }
        else {
            std::fprintf(stderr, "usage: varnex-bench-viewer [--sort | --selection | --tree] [--entries N] [--runs R] "
                                 "[--view details|list|small|large] [--peer PATH]\n");
            return 2;
        }
    }
    const uint32_t n = static_cast<uint32_t>(entries > 0 ? entries : 100000);
    if (sort) return RunSort(n, runs, argv[0]);
    if (selection) return RunSelection(n, runs, argv[0]);
    if (tree) return RunTree(n, runs, argv[0]);
    if (findMode) return RunFind(runs, argv[0]);
    if (entries > 0) return RunOne(static_cast<uint32_t>(entries), runs, view, argv[0]);

    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    const std::string runsArg = " --runs " + std::to_string(runs);
    const bool withPeer = !peer.empty();
    // Each figure of this build and of the peer in turn, so that both see the same load.
    const auto both = [&](const std::string& args, std::string& mine, std::string& theirs) {
        mine = Capture(self, args);
        if (withPeer) theirs = Capture(peer, args);
        return !mine.empty() && (!withPeer || !theirs.empty());
    };
    bool ok = true;

    // The floor: the same list filled by Qt alone over a trivial model (varnex-bench-list-floor,
    // built beside this program), run in turn with this build.
    const std::string floorExe = [&] {
        char buf[4096];
        const ssize_t len = readlink(self.c_str(), buf, sizeof buf - 1);
        std::string dir = len > 0 ? std::string(buf, std::size_t(len)) : std::string(argv[0]);
        dir = dir.substr(0, dir.find_last_of('/') + 1);
        return dir + "varnex-bench-list-floor";
    }();
    std::vector<SizeRow> rows, peerRows;
    std::vector<double> floors;
    for (long size : {1000L, 10000L, 100000L}) {
        std::string mine, theirs;
        SizeRow row{size}, peerRow{size};
        if (!both("--entries " + std::to_string(size) + runsArg, mine, theirs) || !ParseSize(mine, row) ||
            (withPeer && !ParseSize(theirs, peerRow))) {
            std::fprintf(stderr, "varnex-bench-viewer: the run with %ld entries failed\n", size);
            return 1;
        }
        const std::string floorOut = Capture(floorExe, "--entries " + std::to_string(size) + runsArg);
        unsigned got = 0;
        double floorFirst = 0, floorBest = 0;
        if (std::sscanf(floorOut.c_str(), "entries %u first_s %lf best_s %lf", &got, &floorFirst, &floorBest) != 3) {
            std::fprintf(stderr, "varnex-bench-viewer: the floor run with %ld entries failed (%s)\n", size, floorExe.c_str());
            return 1;
        }
        rows.push_back(row);
        peerRows.push_back(peerRow);
        floors.push_back(floorBest);
    }
    static const char* const kColumns[] = {"Name", "Size(Byte)", "Type", "Modify"};
    double sortTimes[2][4][2] = {}, peerSort[2][4][2] = {};
    {
        std::string mine, theirs;
        if (!both("--sort --entries 100000" + runsArg, mine, theirs) || !ParseSort(mine, sortTimes) ||
            (withPeer && !ParseSort(theirs, peerSort))) {
            std::fprintf(stderr, "varnex-bench-viewer: the sort run failed\n");
            return 1;
        }
    }
    double worstSort = 0;
    for (auto& a : sortTimes)
        for (auto& b : a) worstSort = std::max({worstSort, b[0], b[1]});

    const double t10k = rows[1].best, t100k = rows[2].best;
    const bool ok10k = t10k < 0.25, okScale = t100k <= 11 * t10k, okRss = rows[2].rss < 200;
    const bool okFloor = t100k <= 3 * floors[2];
    std::printf("select a folder until the list is filled and painted (offscreen; best of %d, first run beside it);\n"
                "floor: varnex-bench-list-floor, the same view filled by Qt alone over a trivial model\n", runs);
    std::printf("%10s %12s %12s %14s %12s %7s%s\n", "entries", "best", "first", "peak RSS", "floor", "ratio",
                withPeer ? "   peer best   ratio" : "");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SizeRow& r = rows[i];
        std::printf("%10ld %10.1f ms %10.1f ms %10.1f MiB %9.1f ms %6.2fx", r.n, r.best * 1e3, r.first * 1e3, r.rss,
                    floors[i] * 1e3, r.best / floors[i]);
        if (withPeer) std::printf(" %9.1f ms %6.2fx", peerRows[i].best * 1e3, r.best / peerRows[i].best);
        std::printf("\n");
    }
    std::printf("\n10,000 entries under 250 ms:            %7.1f ms          %s\n", t10k * 1e3, ok10k ? "ok" : "MISSED");
    std::printf("100,000 at most 11x the 10,000 figure:  %7.2fx            %s\n", t100k / t10k, okScale ? "ok" : "MISSED");
    std::printf("100,000 within 3x the floor:            %7.2fx            %s\n", t100k / floors[2], okFloor ? "ok" : "MISSED");
    std::printf("peak RSS at 100,000 under 200 MiB:      %7.1f MiB         %s\n", rows[2].rss, okRss ? "ok" : "MISSED");
    const bool okSort = worstSort < 0.2;
    std::printf("\nsort 100,000 entries by a column, click until sorted and painted (offscreen; best of %d)\n", runs);
    std::printf("%12s %12s %12s %16s %16s\n", "column", "ascending", "descending", "all selected asc", "all selected desc");
    for (int c = 0; c < 4; ++c) {
        std::printf("%12s %9.1f ms %9.1f ms %13.1f ms %14.1f ms\n", kColumns[c], sortTimes[0][c][0] * 1e3,
                    sortTimes[0][c][1] * 1e3, sortTimes[1][c][0] * 1e3, sortTimes[1][c][1] * 1e3);
        if (withPeer)
            std::printf("%12s %9.1f ms %9.1f ms %13.1f ms %14.1f ms\n", "peer", peerSort[0][c][0] * 1e3,
                        peerSort[0][c][1] * 1e3, peerSort[1][c][0] * 1e3, peerSort[1][c][1] * 1e3);
    }
    std::printf("\nevery sort of 100,000 under 200 ms:     %7.1f ms (worst)  %s\n", worstSort * 1e3, okSort ? "ok" : "MISSED");
    ok = ok && ok10k && okScale && okFloor && okRss && okSort;

    // The icon views at 100,000 entries.
    std::printf("\n100,000 entries in the icon views: filled and painted, and a resize until painted (best of %d)\n", runs);
    std::printf("%12s %12s %12s%s\n", "view", "filled", "resize", withPeer ? "  peer filled  peer resize" : "");
    bool okViews = true;
    for (const char* v : {"list", "small", "large", "details"}) {
        std::string mine, theirs;
        SizeRow row{100000}, peerRow{100000};
        if (!both(std::string("--entries 100000 --view ") + v + runsArg, mine, theirs) || !ParseSize(mine, row) ||
            (withPeer && !ParseSize(theirs, peerRow))) {
            std::fprintf(stderr, "varnex-bench-viewer: the %s view run failed\n", v);
            return 1;
        }
        std::printf("%12s %9.1f ms %9.1f ms", v, row.best * 1e3, row.resize * 1e3);
        if (withPeer) std::printf(" %9.1f ms %9.1f ms", peerRow.best * 1e3, peerRow.resize * 1e3);
        std::printf("\n");
        if (std::strcmp(v, "details") != 0) okViews = okViews && row.best < 0.3 && row.resize < 0.05;
    }
    std::printf("\nList, Small Icon, Large Icon under 300 ms, a resize under 50 ms:  %s\n", okViews ? "ok" : "MISSED");
    ok = ok && okViews;

    // The selection after a sort, and a tree of many folders.
    double walk = 0, descriptor = 0, treeTime = 0;
    {
        const std::string out = Capture(self, "--selection --entries 100000" + runsArg);
        unsigned got = 0;
        if (std::sscanf(out.c_str(), "selection %u walk_s %lf descriptor_s %lf", &got, &walk, &descriptor) != 3) {
            std::fprintf(stderr, "varnex-bench-viewer: the selection run failed\n");
            return 1;
        }
        const std::string treeOut = Capture(self, "--tree --entries 100000" + runsArg);
        if (std::sscanf(treeOut.c_str(), "tree %u best_s %lf", &got, &treeTime) != 2) {
            std::fprintf(stderr, "varnex-bench-viewer: the tree run failed\n");
            return 1;
        }
    }
    double findTimes[3] = {0, 0, 0};
    {
        const std::string out = Capture(self, "--find" + runsArg);
        int a = 0, b = 0, c = 0;
        if (std::sscanf(out.c_str(), "find all found %d best_s %lf\nfind some found %d best_s %lf\nfind none found %d best_s %lf", &a,
                        &findTimes[0], &b, &findTimes[1], &c, &findTimes[2]) != 6) {
            std::fprintf(stderr, "varnex-bench-viewer: the find run failed\n");
            return 1;
        }
    }
    const bool okFind = findTimes[0] < 0.5 && findTimes[1] < 0.5 && findTimes[2] < 0.5;
    const bool okWalk = walk < 0.05, okDescriptor = descriptor < 0.3, okTree = treeTime < 0.3;
    std::printf("\n50,000 of 100,000 selected, sorted by Modify (best of %d)\n", runs);
    std::printf("the selection walked for a restore under 50 ms:    %7.1f ms  %s\n", walk * 1e3, okWalk ? "ok" : "MISSED");
    std::printf("the group descriptor under 300 ms:                 %7.1f ms  %s\n", descriptor * 1e3,
                okDescriptor ? "ok" : "MISSED");
    std::printf("a root of 100,000 folders opened and painted under 300 ms: %7.1f ms  %s\n", treeTime * 1e3,
                okTree ? "ok" : "MISSED");
    std::printf("\nFind in Backup over 100,000 entries in 2,000 folders under 500 ms (best of %d)\n", runs);
    std::printf("every entry found (100,000 rows):                  %7.1f ms  %s\n", findTimes[0] * 1e3, findTimes[0] < 0.5 ? "ok" : "MISSED");
    std::printf("one in forty found (2,500 rows):                   %7.1f ms  %s\n", findTimes[1] * 1e3, findTimes[1] < 0.5 ? "ok" : "MISSED");
    std::printf("none found:                                        %7.1f ms  %s\n", findTimes[2] * 1e3, findTimes[2] < 0.5 ? "ok" : "MISSED");
    ok = ok && okWalk && okDescriptor && okTree && okFind;
    std::printf("load: %s", [] {
        static char buf[128] = "?\n";
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (!std::fgets(buf, sizeof buf, f)) std::strcpy(buf, "?\n");
            std::fclose(f);
        }
        return buf;
    }());
    return ok ? 0 : 1;
}
