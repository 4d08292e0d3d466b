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
//
// Targets: 10,000 entries in under 0.25 s; 100,000 in at most 11 times the 10,000 figure (no
// step grows with the square of the count); peak memory under 200 MiB at 100,000; sorting
// 100,000 entries by any column under 0.2 s.
#include <QApplication>
#include <QElapsedTimer>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "app/dialogs.h"
#include "app/main_window.h"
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
        const std::u16string& name = names[id];
        const uint64_t mtime = 132000000000000000ull + (scattered ? Scatter(id) : id) * 10000000ull;  // in 2019
        const uint32_t attributes = 0x20, units = static_cast<uint32_t>(name.size());
        Sink s;
        s.Write(&mtime, 8);
        s.Write(&attributes, 4);
        s.Write(&units, 4);
        for (char16_t u : name) s.Write(&u, 2);
        s.bytes.resize(static_cast<std::size_t>(size), 'x');
        out.Write(s.bytes.data(), s.bytes.size());
    }, why);
    if (!ok) {
        std::fprintf(stderr, "varnex-bench-viewer: cannot write %s: %s\n", path.c_str(), why.c_str());
        std::exit(1);
    }
    return path;
}

class PaintWatch final : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted = true;
        return QObject::eventFilter(o, e);
    }
};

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
    std::printf("entries %u first_s %.4f best_s %.4f peak_rss_mib %.1f\n", count, first, best, PeakRssMiB());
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

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    long entries = -1;
    int view = res::ID_VIEW_DETAILS;
    bool sort = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--entries") && i + 1 < argc) entries = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--sort")) sort = true;
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--view") && i + 1 < argc) {
            const std::string v = argv[++i];
            view = v == "list" ? res::ID_VIEW_LIST : v == "small" ? res::ID_VIEW_SMALLICON
                 : v == "large" ? res::ID_VIEW_LARGEICON : res::ID_VIEW_DETAILS;
        }
        else {
            std::fprintf(stderr, "usage: varnex-bench-viewer [--sort] [--entries N] [--runs R] [--view details|list|small|large]\n");
            return 2;
        }
    }
    if (sort) return RunSort(static_cast<uint32_t>(entries > 0 ? entries : 100000), runs, argv[0]);
    if (entries > 0) return RunOne(static_cast<uint32_t>(entries), runs, view, argv[0]);

    struct Row {
        long n;
        double first, best, rss;
    };
    std::vector<Row> rows;
    for (long n : {1000L, 10000L, 100000L}) {
        const std::string cmd = "'/proc/" + std::to_string(getpid()) + "/exe' --entries " + std::to_string(n) +
                                " --runs " + std::to_string(runs);
        FILE* p = popen(cmd.c_str(), "r");
        Row row{n, 0, 0, 0};
        unsigned got = 0;
        if (!p || std::fscanf(p, "entries %u first_s %lf best_s %lf peak_rss_mib %lf", &got, &row.first, &row.best,
                              &row.rss) != 4) {
            std::fprintf(stderr, "varnex-bench-viewer: the run with %ld entries failed\n", n);
            return 1;
        }
        pclose(p);
        rows.push_back(row);
    }
    // Sorting, in a process of its own.
    static const char* const kColumns[] = {"Name", "Size(Byte)", "Type", "Modify"};
    double sortTimes[2][4][2] = {};
    double worstSort = 0;
    {
        const std::string cmd = "'/proc/" + std::to_string(getpid()) + "/exe' --sort --entries 100000 --runs " +
                                std::to_string(runs);
        FILE* p = popen(cmd.c_str(), "r");
        for (int line = 0; line < 16; ++line) {
            unsigned n = 0;
            int column = 0, selected = 0;
            char direction[8] = {};
            double t = 0;
            if (!p || std::fscanf(p, " sort %u column %d %7s selected %d s %lf", &n, &column, direction, &selected, &t) != 5 ||
                column < 0 || column > 3 || selected < 0 || selected > 1) {
                std::fprintf(stderr, "varnex-bench-viewer: the sort run failed\n");
                return 1;
            }
            sortTimes[selected][column][std::strcmp(direction, "desc") == 0] = t;
            worstSort = std::max(worstSort, t);
        }
        pclose(p);
    }

    const double t10k = rows[1].best, t100k = rows[2].best;
    const bool ok10k = t10k < 0.25, okScale = t100k <= 11 * t10k, okRss = rows[2].rss < 200;
    std::printf("select a folder until the list is filled and painted (offscreen; best of %d, first run beside it)\n", runs);
    std::printf("%10s %12s %12s %14s\n", "entries", "best", "first", "peak RSS");
    for (const Row& r : rows) std::printf("%10ld %10.1f ms %10.1f ms %10.1f MiB\n", r.n, r.best * 1e3, r.first * 1e3, r.rss);
    std::printf("\n10,000 entries under 250 ms:            %7.1f ms          %s\n", t10k * 1e3, ok10k ? "ok" : "MISSED");
    std::printf("100,000 at most 11x the 10,000 figure:  %7.2fx            %s\n", t100k / t10k, okScale ? "ok" : "MISSED");
    std::printf("peak RSS at 100,000 under 200 MiB:      %7.1f MiB         %s\n", rows[2].rss, okRss ? "ok" : "MISSED");
    const bool okSort = worstSort < 0.2;
    std::printf("\nsort 100,000 entries by a column, click until sorted and painted (offscreen; best of %d)\n", runs);
    std::printf("%12s %12s %12s %16s %16s\n", "column", "ascending", "descending", "all selected asc", "all selected desc");
    for (int c = 0; c < 4; ++c)
        std::printf("%12s %9.1f ms %9.1f ms %13.1f ms %14.1f ms\n", kColumns[c], sortTimes[0][c][0] * 1e3,
                    sortTimes[0][c][1] * 1e3, sortTimes[1][c][0] * 1e3, sortTimes[1][c][1] * 1e3);
    std::printf("\nevery sort of 100,000 under 200 ms:     %7.1f ms (worst)  %s\n", worstSort * 1e3, okSort ? "ok" : "MISSED");
    std::printf("load: %s", [] {
        static char buf[128] = "?\n";
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (!std::fgets(buf, sizeof buf, f)) std::strcpy(buf, "?\n");
            std::fclose(f);
        }
        return buf;
    }());
    return ok10k && okScale && okRss && okSort ? 0 : 1;
}
