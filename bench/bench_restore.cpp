// The viewer's Restore: 10,000 selected entries (median 2 KiB) and one entry of 1 GiB restored
// through the main window's command with the dialogs answered by the program, beside `cp -r` of
// the same bytes as plain files and `varnex-cli extract` of the same folder. Prints the median
// of several runs of each, and the ratio to cp. With --peer, another build of this benchmark (one
// of an older version, for instance) runs once after each run of ours, and its viewer's times are
// set beside ours; --only runs the cases whose label holds TEXT.
//
//   varnex-bench-restore [--scratch DIR] [--cli PATH] [--peer PATH] [--only TEXT] [--runs N] [--entries N]
//                        [--big-mib N]
#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/restore_command.h"
#include "bench/bench_util.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "platform/filetime.h"
#include "res/resources.h"
#include "tools/cfb_writer.h"

namespace {

using bench::Best;
using bench::Exists;
using bench::Median;
using bench::Run;

class BenchDialogs final : public IDialogs {
public:
    QString folder;
    QString GetOpenFileName(QWidget*, const QStringList&, const QString&) override { return QString(); }
    void ShowAbout(QWidget*) override {}
    QString GetExistingFolder(QWidget*) override { return folder; }
    // Everything goes into fresh folders, but for the restore over an existing one, which is
    // answered Yes to All: another question or a message means the run is wrong.
    bool yesToAll = false;
    restore::Answer AskOverwrite(const QString& text, const QString&, const QString&, bool) override {
        if (yesToAll) return restore::Answer::YesToAll;
        std::fprintf(stderr, "unexpected question: %s\n", qPrintable(text));
        return restore::Answer::No;
    }
    ErrorAnswer ShowError(const QString& text, const QString&, const QString&, bool) override {
        std::fprintf(stderr, "unexpected message: %s\n", qPrintable(text));
        ++errors;
        return ErrorAnswer::Ok;
    }
    int errors = 0;
};

bool MakeBackup(const std::string& path, int entries, uint64_t bigBytes) {
    tools::CfbWriter w;
    const uint32_t small = w.AddStorage(tools::CfbWriter::kRoot, u"Small");
    const uint32_t big = w.AddStorage(tools::CfbWriter::kRoot, u"Big");
    std::mt19937 rng(7);
    // Sizes 2 KiB * 2^u, u uniform in [-2, 2]: median 2 KiB, from 512 B to 8 KiB.
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    struct Item {
        std::u16string name;
        uint64_t data;
    };
    std::vector<Item> items;  // by element id
    auto add = [&](uint32_t parent, std::u16string name, uint64_t data) {
        const uint32_t id = w.AddStream(parent, name, bench::EntrySize(name, data));
        if (items.size() <= id) items.resize(id + 1);
        items[id] = {std::move(name), data};
    };
    for (int i = 0; i < entries; ++i) {
        const std::string n = "f" + std::to_string(i) + ".dat";
        add(small, std::u16string(n.begin(), n.end()), static_cast<uint64_t>(2048.0 * std::pow(2.0, u(rng))));
    }
    add(big, u"big.bin", bigBytes);
    std::string why;
    const bool ok = w.Write(path, [&](uint32_t id, uint64_t, tools::ByteSink& out) { bench::WriteEntry(out, items[id].name, items[id].data); }, why);
    if (!ok) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), why.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scratch = "/tmp/varnex-bench-restore", cli, peer, only;
    int runs = 3, entries = 10000;
    uint64_t bigMib = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--scratch") scratch = v;
        else if (a == "--cli") cli = v;
        else if (a == "--peer") peer = v;
        else if (a == "--only") only = v;
        else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
        else if (a == "--entries") entries = std::max(1, std::atoi(v.c_str()));
        else if (a == "--big-mib") bigMib = std::max(1, std::atoi(v.c_str()));
        else {
            std::fprintf(stderr, "usage: %s [--scratch DIR] [--cli PATH] [--peer PATH] [--only TEXT] [--runs N] [--entries N] "
                         "[--big-mib N]\n", argv[0]);
            return 2;
        }
    }
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    Run("mkdir -p '" + scratch + "'");
    const std::string backup = scratch + "/restore-" + std::to_string(entries) + "-" + std::to_string(bigMib) + ".stg";
    if (!Exists(backup)) {
        std::printf("writing %s ...\n", backup.c_str());
        std::fflush(stdout);
        if (!MakeBackup(backup, entries, bigMib << 20)) return 1;
    }

    bench::Settle(backup);

    BenchDialogs dialogs;
    CMainWindow w(dialogs);
    w.Create();
    if (!w.Tree()->OpenFile(QString::fromStdString(backup))) {
        std::fprintf(stderr, "cannot open %s\n", backup.c_str());
        return 1;
    }
    QTreeWidgetItem* top = w.Tree()->topLevelItem(0);

    struct Case {
        const char* label;
        const char* folder;
        bool wholeFolder;  // Restore Folder of the tree's folder, not Restore Selected Files
        bool over = false;  // over an existing restore of it, answered Yes to All, beside a fresh one
    };
    const Case cases[] = {{"10,000 entries (median 2 KiB)", "Small", false},
                          {"one entry of 1 GiB", "Big", false},
                          {"Restore Folder of 10,000 entries", "Small", true},
                          {"Restore Folder again, Yes to All", "Small", true, true}};
    struct Row {
        const Case* c;
        std::vector<double> viewer, cp, cli, peer;
        std::vector<double> byCp, byPeer;  // each run's ratio, against what ran beside it
        std::vector<double> fresh, byFresh;  // over an existing restore: the fresh one beside it
    };
    std::vector<Row> rows;
    for (const Case& c : cases)
        if (only.empty() || std::string(c.label).find(only) != std::string::npos) rows.push_back(Row{&c, {}, {}, {}, {}, {}, {}, {}, {}});
    const std::string out = scratch + "/out";
    // Run by run in turn: each case of ours beside cp (and the CLI), then the peer's whole run, so
    // that a change in the machine's load falls on both sides alike.
    for (int r = 0; r < runs; ++r) {
        for (Row& row : rows) {
            const Case& c = *row.c;
            const std::string plain = scratch + "/plain-" + c.folder;
            QTreeWidgetItem* item = nullptr;
            for (int i = 0; i < top->childCount(); ++i)
                if (top->child(i)->text(0) == c.folder) item = top->child(i);
            if (!item) return 1;
            w.Tree()->setCurrentItem(item);
            // The viewer: the whole list selected, Restore Selected Files into a fresh folder; or
            // the tree's folder restored with Restore Folder (as out/FOLDER).
            Run("rm -rf '" + out + "' && mkdir -p '" + out + "' && sync");
            w.List()->Selection()->clearSelection();
            w.List()->Selection()->select(QItemSelection(w.List()->Model()->index(0, 0),
                                                         w.List()->Model()->index(w.List()->ItemCount() - 1, 0)),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
            dialogs.folder = QString::fromStdString(out);
            QElapsedTimer t;
            if (c.over) {
                // A fresh restore first, untimed and on the disk, then the same over it; then a
                // fresh one again beside it, timed, into an empty folder.
                w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
                Run("sync");
                dialogs.yesToAll = true;
                t.start();
                w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
                row.viewer.push_back(double(t.nsecsElapsed()) / 1e6);
                dialogs.yesToAll = false;
                Run("rm -rf '" + out + "' && mkdir -p '" + out + "' && sync");
                t.start();
                w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
                row.fresh.push_back(double(t.nsecsElapsed()) / 1e6);
                row.byFresh.push_back(row.viewer.back() / row.fresh.back());
                // What freeing the old files costs here by itself: `rm -rf` of a restore.
                Run("sync");
                t.start();
                Run("rm -rf '" + out + "/" + c.folder + "'");
                row.cp.push_back(double(t.nsecsElapsed()) / 1e6);
                row.byCp.push_back(row.viewer.back() / row.cp.back());
                continue;
            }
            t.start();
            w.OnCommand(c.wholeFolder ? res::ID_FILE_RESTORE_FOLDER : res::ID_FILE_RESTORE);
            row.viewer.push_back(double(t.nsecsElapsed()) / 1e6);
            // The same bytes as plain files, once, for cp, cached as the backup is.
            if (!Exists(plain)) {
                Run("cp -r '" + out + (c.wholeFolder ? std::string("/") + c.folder : std::string()) + "' '" + plain + "'");
                bench::Settle(plain);
            }

            Run("rm -rf '" + out + "' && sync");
            t.start();
            Run("cp -r '" + plain + "' '" + out + "'");
            row.cp.push_back(double(t.nsecsElapsed()) / 1e6);
            row.byCp.push_back(row.viewer.back() / row.cp.back());

            if (!cli.empty()) {
                Run("rm -rf '" + out + "' && mkdir -p '" + out + "' && sync");
                t.start();
                Run("'" + cli + "' extract '" + backup + "' -C '" + out + "' --quiet --no-times " + c.folder);
                row.cli.push_back(double(t.nsecsElapsed()) / 1e6);
            }
        }
        Run("rm -rf '" + out + "'");
        if (!peer.empty()) {
            // One run of the peer, whose median line of each case gives its viewer's time.
            const std::string command = "'" + peer + "' --scratch '" + scratch + "' --runs 1 --entries " + std::to_string(entries) +
                                        " --big-mib " + std::to_string(bigMib) + " 2>/dev/null";
            FILE* pipe = ::popen(command.c_str(), "r");
            char line[512];
            std::map<std::string, double> got;
            while (pipe && std::fgets(line, sizeof line, pipe)) {
                const std::string l = line;
                if (l.size() < 40 || l.compare(33, 6, "median") != 0) continue;
                std::string label = l.substr(0, 32);
                label.erase(label.find_last_not_of(' ') + 1);
                got[label] = std::atof(l.c_str() + 39);
            }
            if (pipe) ::pclose(pipe);
            for (Row& row : rows) {
                auto it = got.find(row.c->label);
                if (it == got.end() || it->second <= 0) continue;
                row.peer.push_back(it->second);
                row.byPeer.push_back(row.viewer[static_cast<std::size_t>(r)] / it->second);
            }
        }
    }

    std::printf("%-32s %-6s %10s %10s %10s %10s %10s %10s %10s %10s\n", "", "", "viewer ms", "cp -r ms", "cli ms", "viewer/cp",
                "cli/cp", "peer ms", "v/cp run", "v/peer run");
    for (const Row& row : rows) {
        for (int best = 0; best < 2; ++best) {
            auto pick = [best](const std::vector<double>& t) { return best ? Best(t) : Median(t); };
            auto figure = [&](const std::vector<double>& t, int decimals) {
                return t.empty() ? std::string("-") : QString::number(pick(t), 'f', decimals).toStdString();
            };
            const double v = pick(row.viewer), p = pick(row.cp), x = pick(row.cli);
            std::printf("%-32s %-6s %10.0f %10.0f %10s %10.2f %10s %10s %10s %10s\n", best ? "" : row.c->label, best ? "best" : "median", v,
                        p, figure(row.cli, 0).c_str(), v / p, row.cli.empty() ? "-" : QString::number(x / p, 'f', 2).toUtf8().constData(),
                        figure(row.peer, 0).c_str(), best ? "" : figure(row.byCp, 2).c_str(), best ? "" : figure(row.byPeer, 2).c_str());
        }
        std::fflush(stdout);
    }
    for (const Row& row : rows)
        if (!row.fresh.empty())
            std::printf("%s: fresh Restore Folder %.0f ms (median), over it / fresh %.2f (median of each run's ratio; target <= 1.5); "
                        "its cp -r column is `rm -rf` of the old restore alone\n",
                        row.c->label, Median(row.fresh), Median(row.byFresh));
    if (dialogs.errors) std::printf("%d unexpected messages: the figures above are not of whole restores\n", dialogs.errors);
    std::printf("(%d runs; cp and varnex-cli are whole processes, the viewer is the command alone; \"run\": the median of each "
                "run's ratio to what ran beside it; targets: viewer within 1.2x of cp, the 1 GiB entry within 1.1x, Restore Folder "
                "within 0.8x)\n", runs);
    return 0;
}
