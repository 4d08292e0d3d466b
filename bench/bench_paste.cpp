// A paste as a file manager asks for it (the URI list), beside `cp` of the same files: how long the
// paste takes, and the longest stall of the event loop while it is written (the worst lateness of
// a 10 ms timer). Three backups: one entry of 1 GiB, 10,000 entries of 2 KiB (where the work
// before the copy is the larger part), and 20,000 entries of 4 to 64 KiB, each read from the
// backup file rather than read ahead, pasted with the descriptor limit of a desktop session
// (1,024) for the whole run. Runs alternate between the paste and cp; prints the median
// and the best of each and their ratio. The progress display and the window are the viewer's own.
//
//   varnex-bench-paste [--scratch DIR] [--runs N] [--mib N] [--entries N]
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/run.h"
#include "bench/bench_util.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "clipboard/mime_data.h"
#include "platform/filetime.h"
#include "res/resources.h"
#include "tools/cfb_writer.h"

namespace {

using bench::Best;
using bench::Exists;
using bench::Median;
using bench::Run;

// The size of entry `i` of a backup of entries of `bytes`, or of 4 to 64 KiB when `bytes` is 0.
uint64_t SizeOf(uint64_t bytes, int i) { return bytes ? bytes : (4u << 10) + (static_cast<uint64_t>(i) * 7919u) % (60u << 10); }

// `count` entries of `bytes` each (see SizeOf), at the top of the backup.
bool MakeBackup(const std::string& path, uint64_t bytes, int count) {
    tools::CfbWriter w;
    std::vector<std::u16string> names;  // by element id
    std::vector<uint64_t> sizes;
    for (int i = 0; i < count; ++i) {
        const std::string n = count == 1 ? "big.bin" : "f" + std::to_string(i) + ".dat";
        const std::u16string name(n.begin(), n.end());
        const uint32_t id = w.AddStream(tools::CfbWriter::kRoot, name, bench::EntrySize(name, SizeOf(bytes, i)));
        if (names.size() <= id) {
            names.resize(id + 1);
            sizes.resize(id + 1);
        }
        names[id] = name;
        sizes[id] = SizeOf(bytes, i);
    }
    std::string why;
    const bool ok = w.Write(path, [&](uint32_t id, uint64_t, tools::ByteSink& out) { bench::WriteEntry(out, names[id], sizes[id]); }, why);
    if (!ok) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), why.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scratch = "/tmp/varnex-bench-paste";
    int runs = 5, entries = 10000, many = 20000;
    uint64_t mib = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--scratch") scratch = v;
        else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
        else if (a == "--mib") mib = std::max(1, std::atoi(v.c_str()));
        else if (a == "--entries") entries = std::max(1, std::atoi(v.c_str()));
        else if (a == "--many") many = std::max(1, std::atoi(v.c_str()));
        else {
            std::fprintf(stderr, "usage: %s [--scratch DIR] [--runs N] [--mib N] [--entries N] [--many N]\n", argv[0]);
            return 2;
        }
    }
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    struct Case {
        std::string label, backup;
        uint64_t bytes;
        int count;
    };
    Run("mkdir -p '" + scratch + "'");
    const Case cases[] = {
        {"one entry of " + std::to_string(mib) + " MiB", scratch + "/paste-" + std::to_string(mib) + ".stg", mib << 20, 1},
        {std::to_string(entries) + " entries of 2 KiB", scratch + "/paste-" + std::to_string(entries) + "x2k.stg", 2048, entries},
        {std::to_string(many) + " of 4-64 KiB, -n 1024", scratch + "/paste-" + std::to_string(many) + "x4-64k.stg", 0, many},
    };
    // A desktop session's soft limit on descriptors, for every case: a paste of any size must fit.
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1024);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) std::perror("setrlimit");
    for (const Case& c : cases) {
        if (Exists(c.backup)) continue;
        std::printf("writing %s ...\n", c.backup.c_str());
        std::fflush(stdout);
        if (!MakeBackup(c.backup, c.bytes, c.count)) return 1;
    }

    CQtDialogs dialogs;
    CMainWindow w(dialogs);
    w.Create();
    w.show();
    clipboard::SetPasteUi(MakePasteUi(dialogs, &w));

    // The worst lateness of a 10 ms timer: how long the window could not answer.
    QElapsedTimer clock;
    clock.start();
    qint64 due = 0, worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - due);
        due = now + 10'000'000;
    });

    std::printf("%-26s %-7s %10s %10s %10s %16s\n", "", "", "paste ms", "cp ms", "paste/cp", "worst stall ms");
    for (const Case& c : cases) {
        bench::Settle(c.backup);
        if (!w.Tree()->OpenFile(QString::fromStdString(c.backup))) {
            std::fprintf(stderr, "cannot open %s\n", c.backup.c_str());
            return 1;
        }
        for (int i = 0; i < w.Tree()->topLevelItemCount(); ++i)
            if (w.Tree()->topLevelItem(i)->text(0) == QString::fromStdString(c.backup)) w.Tree()->setCurrentItem(w.Tree()->topLevelItem(i));
        QApplication::processEvents();
        if (w.List()->ItemCount() != c.count) {
            std::fprintf(stderr, "%s lists %d entries, not %d\n", c.backup.c_str(), w.List()->ItemCount(), c.count);
            return 1;
        }

        const std::string cpTarget = scratch + "/cp-copy";
        std::vector<double> paste, cp, stalls;
        for (int r = 0; r < runs; ++r) {
            // A fresh Copy each time, so that each paste writes its files.
            clipboard::ReleaseClipboard();
            Run("sync");
            w.List()->Selection()->select(QItemSelection(w.List()->Model()->index(0, 0),
                                                         w.List()->Model()->index(w.List()->ItemCount() - 1, 0)),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            w.OnCommand(res::ID_EDIT_COPY);
            due = clock.nsecsElapsed() + 10'000'000;
            worst = 0;
            tick.start();
            QElapsedTimer t;
            t.start();
            const QByteArray list = QApplication::clipboard()->mimeData()->data("text/uri-list");
            paste.push_back(double(t.nsecsElapsed()) / 1e6);
            tick.stop();
            stalls.push_back(double(worst) / 1e6);
            const QList<QByteArray> lines = list.trimmed().split('\n');
            if (static_cast<int>(lines.size()) != c.count) {
                std::fprintf(stderr, "the paste handed out %d of %d files\n", int(lines.size()), c.count);
                return 1;
            }
            // Every file there, whole.
            uint64_t want = 0, got = 0;
            for (int i = 0; i < c.count; ++i) want += SizeOf(c.bytes, i);
            for (const QByteArray& line : lines) {
                struct stat st {};
                if (::stat(QUrl::fromEncoded(line.trimmed()).toLocalFile().toLocal8Bit().constData(), &st) == 0) got += st.st_size;
            }
            if (got != want) {
                std::fprintf(stderr, "the pasted files hold %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)want);
                return 1;
            }
            // cp of the same files, into the same file system: the one file, or the paste's folder.
            const std::string first = QUrl::fromEncoded(lines.first().trimmed()).toLocalFile().toStdString();
            const std::string source = c.count == 1 ? first : first.substr(0, first.rfind('/', first.rfind('/') - 1));
            Run("rm -rf '" + cpTarget + "' && sync");
            // The paste's files cached as the backup is, for cp to read.
            bench::Settle(source);
            t.start();
            Run("cp -r '" + source + "' '" + cpTarget + "'");
            cp.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        Run("rm -rf '" + cpTarget + "'");
        clipboard::ReleaseClipboard();
        std::printf("%-26s %-7s %10.0f %10.0f %10.2f %16.1f\n", c.label.c_str(), "median", Median(paste), Median(cp),
                    Median(paste) / Median(cp), Median(stalls));
        std::printf("%-26s %-7s %10.0f %10.0f %10.2f %16.1f\n", "", "best", Best(paste), Best(cp), Best(paste) / Best(cp), Best(stalls));
        std::printf("%-26s %-7s %10s %10s %10s %16.1f\n", "", "worst", "", "", "", *std::max_element(stalls.begin(), stalls.end()));
        std::fflush(stdout);
    }
    std::printf("(%d runs each, alternating with cp; targets: the longest stall under 100 ms, the paste of the big entry "
                "within 1.1x of cp, the 4-64 KiB entries within 1.2x; cp is a whole process)\n", runs);
    return 0;
}
