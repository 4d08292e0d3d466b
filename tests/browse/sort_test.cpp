// Sorting the entry list by a column: the order of two entries for each sort key, the toggle of
// the key across clicks and refills, header-less items, ties, and what follows the items when
// they move (selection, current item, persistent indexes).
#include <QApplication>
#include <QHeaderView>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <algorithm>
#include <climits>
#include <optional>

#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "platform/com_ptr.h"
#include "res/resources.h"
#include "storage/entry_stream.h"
#include "tests/browse/list_queries.h"
#include "tests/support/panes.h"
#include "tests/support/viewer_fixture.h"

using namespace viewertest;

namespace {

// One side of a comparison: an entry's statistics, or an item without an entry stream.
struct Side {
    std::optional<EntryStat> stat;
};

Side E(const char16_t* name, uint64_t size = 0, uint64_t mtime = 0) { return {EntryStat{name, size, mtime}}; }
Side None() { return {}; }

// The labels of a storage's streams in the order the list shows them after a refill: the
// reverse of the storage's enumeration.
QStringList FillOrder(IStorage* storage) {
    QStringList out = EnumeratedStreams(storage);
    std::reverse(out.begin(), out.end());
    return out;
}

// The labels of the selected items, by walking the selection the way the commands do.
QStringList SelectedLabels(const CEntryList& list) {
    QStringList out;
    int previous = -1;
    for (int i = list.GetNextSelected(-1); i >= 0; i = list.GetNextSelected(i)) {
        if (i <= previous) return {"selection not in index order"};
        out << list.ItemText(i, 0);
        previous = i;
    }
    return out;
}

}  // namespace

Q_DECLARE_METATYPE(Side)

class SortTest : public QObject {
    Q_OBJECT

private slots:
    void compare_data() {
        QTest::addColumn<Side>("a");
        QTest::addColumn<Side>("b");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("expected");
        const uint64_t big = 1ull << 32, low = 0xFFFFFFFFull;

        QTest::newRow("name ascending") << E(u"a") << E(u"b") << 1 << -1;
        QTest::newRow("name descending") << E(u"a") << E(u"b") << -1 << 1;
        QTest::newRow("name: no case folding, B before a") << E(u"B") << E(u"a") << 1 << -1;
        QTest::newRow("name: a.TXT before b.txt") << E(u"a.TXT") << E(u"b.txt") << 1 << -1;
        QTest::newRow("name: a beginning first") << E(u"ab") << E(u"abc") << 1 << -1;
        QTest::newRow("name: equal") << E(u"same", 1, 1) << E(u"same", 2, 2) << 1 << 0;
        QTest::newRow("name: equal, descending") << E(u"same") << E(u"same") << -1 << 0;
        QTest::newRow("name: units unsigned") << E(u"\u00E9") << E(u"z") << 1 << 1;
        // U+1F600 is stored as D83D DE00, below U+FF01 unit by unit, above it by code point.
        QTest::newRow("name: units, not code points") << E(u"\U0001F600") << E(u"\uFF01") << 1 << -1;
        QTest::newRow("name: none given sorts as empty") << E(u"") << E(u"a") << 1 << -1;

        QTest::newRow("size ascending") << E(u"z", 9) << E(u"a", 10) << 2 << -1;
        QTest::newRow("size descending") << E(u"z", 9) << E(u"a", 10) << -2 << 1;
        QTest::newRow("size: all 64 bits") << E(u"a", big) << E(u"b", low) << 2 << 1;
        QTest::newRow("size: equal") << E(u"a", 7) << E(u"b", 7) << 2 << 0;
        QTest::newRow("size: equal, descending") << E(u"a", 7) << E(u"b", 7) << -2 << 0;

        QTest::newRow("type: .TXT before .txt") << E(u"b.TXT") << E(u"a.txt") << 3 << -1;
        QTest::newRow("type: .TXT before .txt, descending") << E(u"b.TXT") << E(u"a.txt") << -3 << 1;
        QTest::newRow("type: x.tar.gz by .gz") << E(u"x.tar.gz") << E(u"a.txt") << 3 << -1;
        QTest::newRow("type: x.tar.gz equals y.gz") << E(u"x.tar.gz") << E(u"y.gz") << 3 << 0;
        QTest::newRow("type: none and none equal") << E(u"README") << E(u"Makefile") << 3 << 0;
        QTest::newRow("type: none first") << E(u"README") << E(u"a.b") << 3 << -1;
        QTest::newRow("type: none last, descending") << E(u"README") << E(u"a.b") << -3 << 1;
        QTest::newRow("type: a lone dot is an extension") << E(u"file.") << E(u"z") << 3 << 1;
        QTest::newRow("type: a lone dot before .b") << E(u"file.") << E(u"a.b") << 3 << -1;
        QTest::newRow("type: a leading dot") << E(u".profile") << E(u"a.txt") << 3 << -1;
        QTest::newRow("type: sizes do not count") << E(u"a.txt", 1) << E(u"b.txt", 2) << 3 << 0;

        QTest::newRow("modify ascending") << E(u"z", 0, 100) << E(u"a", 0, 200) << 4 << -1;
        QTest::newRow("modify descending") << E(u"z", 0, 100) << E(u"a", 0, 200) << -4 << 1;
        QTest::newRow("modify: all 64 bits") << E(u"a", 0, big) << E(u"b", 0, low) << 4 << 1;
        QTest::newRow("modify: equal") << E(u"a", 1, 50) << E(u"b", 2, 50) << 4 << 0;

        for (int key : {1, -1, 2, -2, 3, -3, 4, -4}) {
            const QByteArray k = QByteArray::number(key);
            QTest::newRow(("header-less first, key " + k).constData()) << None() << E(u"") << key << -1;
            QTest::newRow(("entry after header-less, key " + k).constData()) << E(u"") << None() << key << 1;
            QTest::newRow(("header-less equal, key " + k).constData()) << None() << None() << key << 0;
        }
        QTest::newRow("no sort") << E(u"a", 1, 1) << E(u"b", 2, 2) << 0 << 0;
        QTest::newRow("no sort, header-less") << None() << E(u"b") << 0 << 0;
        QTest::newRow("no such column") << E(u"a", 1, 1) << E(u"b", 2, 2) << 5 << 0;
        QTest::newRow("no such column, descending") << E(u"a", 1, 1) << E(u"b", 2, 2) << -5 << 0;
    }
    void compare() {
        QFETCH(Side, a);
        QFETCH(Side, b);
        QFETCH(int, key);
        QFETCH(int, expected);
        const EntryStat* pa = a.stat ? &*a.stat : nullptr;
        const EntryStat* pb = b.stat ? &*b.stat : nullptr;
        QCOMPARE(CEntryList::CompareEntries(pa, pb, key), expected);
        // The same pair the other way round gives the opposite answer, so the order is one a
        // sort can rely on.
        QCOMPARE(CEntryList::CompareEntries(pb, pa, key), -expected);
    }

    void statisticsComeFromTheEntryHeader() {
        FakeStorage storage;
        storage.AddRef();
        // The header name holds a zero unit: the name ends there, as the entry's Stat gives it.
        FakeStream& s = storage.Add(u"label.txt", Entry(std::u16string(u"head\0tail.doc", 13), Civil(2001, 2, 3)),
                                    16 + 2 * 13 + 1234);
        ComPtr<IStream> entry;
        QCOMPARE(CEntryStream::Open(&s, entry.Put()), S_OK);
        const EntryStat st = CEntryList::ReadEntryStat(entry.Get());
        QVERIFY(st.name == u"head");
        QCOMPARE(st.size, uint64_t{1234});
        QCOMPARE(st.mtime, Civil(2001, 2, 3));
    }

    // Clicks on the columns of a folder whose entries' headers name other files than their
    // labels, with sizes and times whose texts sort otherwise than their values.
    void clicksToggleByHeaderValuesAndSurviveRefills() {
        BackupFile b;
        const uint32_t one = b.Folder(0, u"One");
        b.EntryIn(one, u"1.txt", Civil(2021, 1, 1), 100, u"c.doc");
        b.EntryIn(one, u"2.txt", Civil(2020, 12, 31), 9, u"a.zip");
        b.EntryIn(one, u"3.txt", Civil(2019, 6, 6), 10, u"b.txt");
        const uint32_t two = b.Folder(0, u"Two");
        b.EntryIn(two, u"p", Civil(2018, 1, 1), 1);
        b.EntryIn(two, u"q", Civil(2018, 1, 2), 2);
        b.EntryIn(two, u"r", Civil(2018, 1, 3), 3);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        QTreeWidgetItem* top = p.tree.topLevelItem(0);
        QTreeWidgetItem *first = Child(top, "One"), *second = Child(top, "Two");
        IStorage* firstStorage = CStorageTree::ItemStorage(first);
        IStorage* secondStorage = CStorageTree::ItemStorage(second);
        p.tree.setCurrentItem(first);
        CEntryList& list = p.list;
        QCOMPARE(list.m_nSortKey, 0);
        QCOMPARE(Column(list), FillOrder(firstStorage));

        const struct {
            int column;
            QStringList labels;
            int keyAfter;
        } clicks[] = {
            {0, {"2.txt", "3.txt", "1.txt"}, 1},  // a.zip, b.txt, c.doc
            {0, {"1.txt", "3.txt", "2.txt"}, 0},  // descending
            {0, {"2.txt", "3.txt", "1.txt"}, 1},  // ascending again
            {2, {"1.txt", "3.txt", "2.txt"}, 3},  // .doc, .txt, .zip: the shown types are all alike
            {1, {"2.txt", "3.txt", "1.txt"}, 2},  // 9, 10, 100
            {1, {"1.txt", "3.txt", "2.txt"}, 0},
            {3, {"3.txt", "2.txt", "1.txt"}, 4},  // 2019, 2020, 2021
            {0, {"2.txt", "3.txt", "1.txt"}, 1},  // another column: ascending
        };
        for (const auto& click : clicks) {
            QVERIFY(list.SortByColumn(click.column));
            QCOMPARE(Column(list), click.labels);
            QCOMPARE(list.m_nSortKey, click.keyAfter);
        }
        // Texts and entries travel with their items.
        QCOMPARE(Column(list, 1), (QStringList{"9", "10", "100"}));
        for (int i = 0; i < list.ItemCount(); ++i) {
            STATSTG st{};
            QCOMPARE(list.GetItemEntry(i)->Stat(&st, STATFLAG_NONAME), S_OK);
            QCOMPARE(list.ItemText(i, 1), QString::number(st.cbSize.QuadPart));
        }

        // Another folder is listed unsorted; the toggle kept its state, so the same column now
        // sorts descending.
        p.tree.setCurrentItem(second);
        QCOMPARE(Column(list), FillOrder(secondStorage));
        QCOMPARE(list.m_nSortKey, 1);
        QVERIFY(list.SortByColumn(0));
        QCOMPARE(Column(list), (QStringList{"r", "q", "p"}));
        QCOMPARE(list.m_nSortKey, 0);
        // Back to the first folder: refilled in fill order, not sorted again.
        p.tree.setCurrentItem(first);
        QCOMPARE(Column(list), FillOrder(firstStorage));
        QCOMPARE(list.m_nSortKey, 0);
        // A column index that names no column changes neither the order nor the toggle.
        QVERIFY(list.SortByColumn(3));
        const QStringList sorted = Column(list);
        for (int bad : {-1, 4, INT_MAX}) {
            QVERIFY(list.SortByColumn(bad));
            QCOMPARE(Column(list), sorted);
            QCOMPARE(list.m_nSortKey, 4);
        }
    }

    // Items without an entry lead in both directions; items that compare equal keep the order
    // they had before the click, in either direction.
    void headerLessLeadAndTiesKeepTheirOrder() {
        FakeStorage storage;
        storage.AddRef();
        const uint64_t t0 = Civil(2020, 1, 1), t1 = Civil(2021, 1, 1);
        const auto entry = [&](const char16_t* name, uint64_t size, uint64_t mtime) {
            const std::u16string n(name);
            storage.Add(n, Entry(n, mtime), 16 + 2 * n.size() + size);
        };
        storage.Add(u"raw1", Bytes(50), 50);  // no entry header: 50 bytes of the same letter
        entry(u"m.txt", 5, t1);
        entry(u"k.txt", 5, t1);
        storage.Add(u"raw2", Bytes(1), 1);
        entry(u"a.bin", 1, t0);
        entry(u"README", 9, t0);
        CEntryList list;
        list.ShowStorage(&storage);
        QCOMPARE(Column(list), (QStringList{"README", "a.bin", "raw2", "k.txt", "m.txt", "raw1"}));

        const struct {
            int column;
            QStringList labels;
        } clicks[] = {
            {0, {"raw2", "raw1", "README", "a.bin", "k.txt", "m.txt"}},  // header-less: as they stood
            {0, {"raw2", "raw1", "m.txt", "k.txt", "a.bin", "README"}},  // still first when descending
            {1, {"raw2", "raw1", "a.bin", "m.txt", "k.txt", "README"}},  // 5 and 5: m.txt stays before k.txt
            {1, {"raw2", "raw1", "README", "m.txt", "k.txt", "a.bin"}},  // and does when descending too
            {2, {"raw2", "raw1", "README", "a.bin", "m.txt", "k.txt"}},  // no extension, .bin, .txt
            {2, {"raw2", "raw1", "m.txt", "k.txt", "a.bin", "README"}},
            {3, {"raw2", "raw1", "a.bin", "README", "m.txt", "k.txt"}},
            {3, {"raw2", "raw1", "m.txt", "k.txt", "a.bin", "README"}},
        };
        for (const auto& click : clicks) {
            list.SortByColumn(click.column);
            QCOMPARE(Column(list), click.labels);
        }
        QVERIFY(!list.GetItemEntry(0) && !list.GetItemEntry(1));
        for (int i = 2; i < list.ItemCount(); ++i) QVERIFY(list.GetItemEntry(i));
        // The header-less items keep their own sizes (the whole stream) as they move.
        QCOMPARE(list.ItemText(0, 1), QString("1"));
        QCOMPARE(list.ItemText(1, 1), QString("50"));
    }

    void selectionAndCurrentItemFollowTheirEntries() {
        FakeStorage storage;
        storage.AddRef();
        for (const char16_t* name : {u"e", u"b", u"f", u"a", u"d", u"c"}) {
            const std::u16string n(name);
            storage.Add(n, Entry(n, Civil(2020, 1, 1)), 16 + 2 * n.size() + 1);
        }
        CEntryList list;
        list.resize(600, 300);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.ShowStorage(&storage);
        QCOMPARE(Column(list), (QStringList{"c", "d", "a", "f", "b", "e"}));
        QItemSelectionModel* sel = list.Selection();
        CEntryModel* model = list.Model();
        for (int row : {0, 1, 3})  // c, d, f
            sel->select(model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        sel->setCurrentIndex(model->index(2, 0), QItemSelectionModel::NoUpdate);  // a
        const QPersistentModelIndex kept(model->index(4, 2));                    // b, Type column
        QSignalSpy layouts(model, &QAbstractItemModel::layoutChanged);
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);

        const struct {
            int view;
            int column;
            QStringList labels;
        } steps[] = {
            {res::ID_VIEW_DETAILS, 0, {"a", "b", "c", "d", "e", "f"}},
            {res::ID_VIEW_DETAILS, 0, {"f", "e", "d", "c", "b", "a"}},
            {res::ID_VIEW_LARGEICON, 0, {"a", "b", "c", "d", "e", "f"}},
            {res::ID_VIEW_LIST, 0, {"f", "e", "d", "c", "b", "a"}},
        };
        int sorts = 0;
        for (const auto& step : steps) {
            list.SetViewMode(step.view);
            list.SortByColumn(step.column);
            QApplication::processEvents();
            ++sorts;
            QCOMPARE(Column(list), step.labels);
            QCOMPARE(list.GetSelectedCount(), 3);
            QStringList selected = SelectedLabels(list);
            QStringList expected{"c", "d", "f"};
            if (step.labels.first() == "f") std::reverse(expected.begin(), expected.end());
            QCOMPARE(selected, expected);
            // Whole rows stay selected, every column of them.
            for (int row = 0; row < list.ItemCount(); ++row)
                for (int c = 0; c < model->columnCount(); ++c)
                    QCOMPARE(sel->isSelected(model->index(row, c)), expected.contains(list.ItemText(row, 0)));
            QCOMPARE(list.ItemText(sel->currentIndex().row(), 0), QString("a"));
            QCOMPARE(list.CurrentView()->currentIndex(), sel->currentIndex());
            QVERIFY(kept.isValid());
            QCOMPARE(kept.column(), 2);
            QCOMPARE(list.ItemText(kept.row(), 0), QString("b"));
            QCOMPARE(layouts.count(), sorts);
        }
        QCOMPARE(resets.count(), 0);
        // An order that is no permutation of the rows would lose or repeat entries: refused.
        const QStringList now = Column(list);
        for (const std::vector<int>& bad : std::vector<std::vector<int>>{{0, 0, 1, 2, 3, 4}, {5, 4, 3, 2, 1, 6}, {1, 0}, {-1, 0, 1, 2, 3, 4}}) {
            model->Reorder(bad);
            QCOMPARE(Column(list), now);
        }
        QCOMPARE(layouts.count(), sorts);
        // A click that leaves every item where it is moves nothing, and says nothing either.
        list.ShowStorage(nullptr);
        storage.items.resize(1);
        list.ShowStorage(&storage);
        list.SortByColumn(1);
        QCOMPARE(layouts.count(), sorts);
    }

    // A click on the header sorts; the header shows no arrow, before or after.
    void headerClickSortsWithoutAnArrow() {
        QLocale::setDefault(QLocale::c());
        BackupFile b;
        b.EntryIn(0, u"big", Civil(2020, 1, 1), 300);
        b.EntryIn(0, u"small", Civil(2020, 1, 1), 2);
        b.EntryIn(0, u"middle", Civil(2020, 1, 1), 40);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        CEntryList& list = p.list;
        list.resize(600, 300);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QHeaderView* header = list.DetailsView()->header();
        QVERIFY(!header->isSortIndicatorShown());
        QVERIFY(!list.DetailsView()->isSortingEnabled());
        const QImage before = header->grab().toImage();

        QSignalSpy clicked(&list, &CEntryList::ColumnClicked);
        const auto click = [&](int column) {
            const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
            QApplication::processEvents();
        };
        click(1);
        QCOMPARE(Column(list), (QStringList{"small", "middle", "big"}));
        QCOMPARE(list.m_nSortKey, 2);
        click(1);
        QCOMPARE(Column(list), (QStringList{"big", "middle", "small"}));
        QCOMPARE(list.m_nSortKey, 0);
        QCOMPARE(clicked.count(), 2);
        QVERIFY(!header->isSortIndicatorShown());
        QCOMPARE(header->grab().toImage(), before);
    }
};

QTEST_MAIN(SortTest)
#include "sort_test.moc"
