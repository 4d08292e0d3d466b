// varnex-bench-list-floor: the least Qt itself takes to fill a list of N entries and paint it, as a
// yardstick for the entry list's row in varnex-bench-viewer. A details view set up as the entry
// list's is (the same window size, uniform rows, small icons, no root decoration) over a model
// that only keeps a text for each of the four columns and one shared icon; filling it makes those
// texts from numbers, one row after the other, in one model reset. No backup, no entry streams,
// no locale formatting, no icons by type. Not a viewer: a measure of the toolkit and the machine.
//
//   varnex-bench-list-floor [--entries N] [--runs R]
//
// Prints "entries N first_s F best_s B": the first fill and the best of R, each from the start of
// the fill until the view has handled its first paint.
#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QIcon>
#include <QStyle>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/paint_watch.h"

namespace {

struct Row {
    QString name, size, type, modify;
};

class TrivialModel final : public QAbstractTableModel {
public:
    explicit TrivialModel(QIcon icon) : m_icon(std::move(icon)) {}

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 4; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (index.row() < 0 || index.row() >= int(m_rows.size())) return {};
        const Row& r = m_rows[std::size_t(index.row())];
        if (role == Qt::DecorationRole) return index.column() == 0 ? QVariant(m_icon) : QVariant();
        if (role != Qt::DisplayRole) return {};
        switch (index.column()) {
        case 0: return r.name;
        case 1: return r.size;
        case 2: return r.type;
        case 3: return r.modify;
        default: return {};
        }
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        static const char* const kTitles[] = {"Name", "Size(Byte)", "Type", "Modify"};
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 3) return {};
        return QString::fromLatin1(kTitles[section]);
    }

    void Fill(int count) {
        static const char* const kExtensions[] = {".txt", ".jpg", ".pdf", ".docx", ".xlsx", ".png", ".mp3", ".zip"};
        beginResetModel();
        m_rows.clear();
        m_rows.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            const char* ext = kExtensions[i % 8];
            m_rows.push_back(Row{QStringLiteral("File ") + QString::number(i) + QLatin1String(ext), QString::number(100),
                                 QLatin1String(ext + 1) + QStringLiteral(" File"),
                                 QStringLiteral("2019-04-") + QString::number(10 + i % 20) + QStringLiteral(" 10:") +
                                     QString::number(10 + i % 50)});
        }
        endResetModel();
    }
    void Clear() {
        beginResetModel();
        m_rows.clear();
        m_rows.shrink_to_fit();
        endResetModel();
    }

private:
    QIcon m_icon;
    std::vector<Row> m_rows;
};

using bench::PaintWatch;

}  // namespace

int main(int argc, char** argv) {
    int count = 100000, runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--entries") && i + 1 < argc) count = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: varnex-bench-list-floor [--entries N] [--runs R]\n");
            return 2;
        }
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TrivialModel model(QApplication::style()->standardIcon(QStyle::SP_FileIcon));
    QTreeView view;
    view.setRootIsDecorated(false);
    view.setItemsExpandable(false);
    view.setUniformRowHeights(true);
    view.setAllColumnsShowFocus(true);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setIconSize(QSize(16, 16));
    view.setModel(&model);
    view.header()->setStretchLastSection(false);
    view.resize(1000, 700);
    view.show();
    QApplication::processEvents();
    PaintWatch watch;
    view.viewport()->installEventFilter(&watch);

    double first = 0, best = 1e9;
    for (int r = 0; r < runs; ++r) {
        model.Clear();
        QApplication::processEvents();
        watch.painted = false;
        QElapsedTimer t;
        t.start();
        model.Fill(count);
        while (!watch.painted && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 10);
        const double s = double(t.nsecsElapsed()) / 1e9;
        if (model.rowCount() != count) return 1;
        if (r == 0) first = s;
        best = std::min(best, s);
    }
    std::printf("entries %d first_s %.4f best_s %.4f\n", count, first, best);
    return 0;
}
