// The storage tree and the entry list, driven as the main window drives them, over backups built
// in the test.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QHeaderView>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <cmath>
#include <functional>
#include <QTreeView>

#include "browse/entry_list.h"
#include "browse/file_types.h"
#include "browse/storage_tree.h"
#include "platform/com_ptr.h"
#include "platform/text.h"
#include "res/resources.h"
#include "storage/entry_stream.h"
#include "tests/browse/list_queries.h"
#include "tests/support/panes.h"
#include "tests/support/viewer_fixture.h"

using namespace viewertest;

namespace {

QStringList ChildLabels(const QTreeWidgetItem* item) {
    QStringList out;
    for (int i = 0; i < item->childCount(); ++i) out << item->child(i)->text(0);
    return out;
}

// Qt's locale data may put a narrow no-break space before the day period; people read a blank.
QString Plain(QString s) { return s.replace(QChar(0x202F), QLatin1Char(' ')).replace(QChar(0xA0), QLatin1Char(' ')); }

}  // namespace

// Shows `list` on its own, at a size of its own, in the Large Icon view.
bool ShowLargeIcons(CEntryList& list) {
    list.resize(600, 300);
    list.show();
    if (!QTest::qWaitForWindowExposed(&list)) return false;
    list.SetViewMode(res::ID_VIEW_LARGEICON);
    return true;
}

class BrowseTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    void openShowsSortedFoldersFilledLazily() {
        BackupFile b;
        // Enumeration order (shorter names first) differs from the sorted order, and case is
        // not what sorts: "apple" stands before "Banana".
        const uint32_t gamma = b.Folder(0, u"gamma");
        const uint32_t alpha = b.Folder(0, u"Alpha");
        b.Folder(0, u"beta");
        b.Folder(0, u"Banana");
        b.Folder(0, u"apple");
        const uint32_t deep = b.Folder(alpha, u"deep");
        b.Folder(deep, u"deeper");
        b.Folder(gamma, u"g1");
        b.EntryIn(0, u"top.txt", Civil(2020, 1, 1), 3);
        const QString path = b.Write();

        Panes p;
        QVERIFY(p.tree.OpenFile(path));
        QCOMPARE(p.tree.topLevelItemCount(), 1);
        QTreeWidgetItem* top = p.tree.topLevelItem(0);
        QVERIFY(!top->text(0).isEmpty());
        QCOMPARE(p.tree.currentItem(), top);
        QVERIFY(top->isExpanded());
        QCOMPARE(ChildLabels(top), (QStringList{"Alpha", "apple", "Banana", "beta", "gamma"}));
        // The top item is expanded: its children are filled one level, no further.
        QTreeWidgetItem* a = Child(top, "Alpha");
        QCOMPARE(ChildLabels(a), QStringList{"deep"});
        QCOMPARE(Child(a, "deep")->childCount(), 0);
        QCOMPARE(Child(top, "beta")->childCount(), 0);
        // Every item holds its own storage.
        for (QTreeWidgetItem* item : {top, a, Child(a, "deep"), Child(top, "beta")}) QVERIFY(CStorageTree::ItemStorage(item));
        QVERIFY(CStorageTree::ItemStorage(top) != CStorageTree::ItemStorage(a));
        // The list shows the root's streams.
        QCOMPARE(Column(p.list, 0), QStringList{"top.txt"});
        // Images: the file's own for the top item, folders below; another picture while selected.
        const auto image = [](QTreeWidgetItem* item, QIcon::Mode mode) { return item->icon(0).pixmap(16, 16, mode).toImage(); };
        QVERIFY(!image(top, QIcon::Normal).isNull() && !image(a, QIcon::Normal).isNull());
        QVERIFY(image(top, QIcon::Normal) != image(a, QIcon::Normal));
        QVERIFY(image(top, QIcon::Normal) != image(top, QIcon::Selected));
        QVERIFY(image(a, QIcon::Normal) != image(a, QIcon::Selected));
        QCOMPARE(image(a, QIcon::Normal), image(Child(top, "beta"), QIcon::Normal));

        // Expanding a folder fills the level below its children.
        p.tree.expandItem(a);
        QCOMPARE(ChildLabels(Child(a, "deep")), QStringList{"deeper"});
        QCOMPARE(Child(Child(a, "deep"), "deeper")->childCount(), 0);

        // Selecting an item expands it, also after the user collapsed it.
        p.tree.collapseItem(a);
        p.tree.setCurrentItem(a);
        QVERIFY(a->isExpanded());
        QCOMPARE(p.list.ItemCount(), 0);
        QCOMPARE(p.list.m_spStorage.Get(), CStorageTree::ItemStorage(a));
    }

    void secondFileAndFilesThatAreNotCompound() {
        BackupFile one, two;
        one.Folder(0, u"f1");
        two.Folder(0, u"f2");
        two.EntryIn(0, u"x.txt", Civil(2021, 5, 5), 1);
        const QString first = one.Write(), second = two.Write();

        Panes p;
        QVERIFY(p.tree.OpenFile(first));
        QTreeWidgetItem* firstTop = p.tree.topLevelItem(0);
        IStorage* firstRoot = CStorageTree::ItemStorage(firstTop);
        QVERIFY(p.tree.OpenFile(second));
        QCOMPARE(p.tree.topLevelItemCount(), 2);
        // Top items stand sorted by label; the new one is selected and listed.
        QVERIFY(QString::compare(p.tree.topLevelItem(0)->text(0), p.tree.topLevelItem(1)->text(0), Qt::CaseInsensitive) <= 0);
        QTreeWidgetItem* secondTop = p.tree.currentItem();
        QVERIFY(secondTop != firstTop);
        QCOMPARE(secondTop->text(0).endsWith(QFileInfo(second).fileName()), true);
        QCOMPARE(Column(p.list, 0), QStringList{"x.txt"});
        QCOMPARE(CStorageTree::ItemStorage(firstTop), firstRoot);
        QCOMPARE(ChildLabels(firstTop), QStringList{"f1"});

        // Neither a missing file, nor one that is not a compound file, nor a folder changes anything.
        QTemporaryFile junk;
        QVERIFY(junk.open());
        junk.write(QByteArray(4096, 'x'));
        junk.flush();
        for (const QString& bad : {junk.fileName(), QString("/nonexistent/file.stg"), QDir::tempPath(), QString()}) {
            QVERIFY(!p.tree.OpenFile(bad));
            QCOMPARE(p.tree.topLevelItemCount(), 2);
            QCOMPARE(p.tree.currentItem(), secondTop);
            QCOMPARE(Column(p.list, 0), QStringList{"x.txt"});
        }
    }

    void listOrderRefillAndParent() {
        BackupFile b;
        const uint32_t docs = b.Folder(0, u"Docs");
        for (const char16_t* name : {u"b.txt", u"a.txt", u"c.txt", u"long name.pdf", u"zz"})
            b.EntryIn(docs, name, Civil(2022, 3, 4, 5, 6, 7), 10);
        b.Folder(docs, u"Sub");  // not listed: the list shows streams only
        const QString path = b.Write();

        Panes p;
        QVERIFY(p.tree.OpenFile(path));
        QTreeWidgetItem* d = Child(p.tree.topLevelItem(0), "Docs");
        p.tree.setCurrentItem(d);
        QStringList expected = EnumeratedStreams(CStorageTree::ItemStorage(d));
        QCOMPARE(expected.size(), 5);
        std::reverse(expected.begin(), expected.end());
        QCOMPARE(Column(p.list, 0), expected);
        for (int i = 0; i < p.list.ItemCount(); ++i) QVERIFY(p.list.GetItemEntry(i));

        // The storage already shown is not listed again.
        QSignalSpy resets(p.list.Model(), &QAbstractItemModel::modelReset);
        p.list.ShowStorage(CStorageTree::ItemStorage(d));
        p.tree.setCurrentItem(d);
        QCOMPARE(resets.count(), 0);

        // To the parent level: from Docs to the top, then nothing more.
        QTreeWidgetItem* top = p.tree.topLevelItem(0);
        p.tree.SelectParent();
        QCOMPARE(p.tree.currentItem(), top);
        QCOMPARE(p.list.m_spStorage.Get(), CStorageTree::ItemStorage(top));
        QCOMPARE(p.list.ItemCount(), 0);
        QCOMPARE(resets.count(), 1);
        p.tree.SelectParent();
        QCOMPARE(p.tree.currentItem(), top);
        QCOMPARE(resets.count(), 1);

        // No storage: an empty list.
        p.list.ShowStorage(nullptr);
        QCOMPARE(p.list.ItemCount(), 0);
        QVERIFY(!p.list.m_spStorage);
    }

    void textsInTwoLocales_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("million");
        QTest::addColumn<QString>("time");
        QTest::newRow("en_US") << "en_US" << "1,000,000" << "1/1/01 12:34 PM";
        QTest::newRow("de_DE") << "de_DE" << "1.000.000" << "01.01.01 12:34";
    }
    void textsInTwoLocales() {
        QFETCH(QString, locale);
        QFETCH(QString, million);
        QFETCH(QString, time);
        QLocale::setDefault(QLocale(locale));

        BackupFile b;
        b.EntryIn(0, u"big.bin", Civil(2001, 1, 1, 12, 34, 56), 1000000);
        b.EntryIn(0, u"empty.txt", Civil(2001, 1, 1, 12, 34, 56), 0);
        // The header names another file: the list shows the element's name.
        b.EntryIn(0, u"shown.txt", Civil(2001, 1, 1, 12, 34, 56), 5, u"stored-elsewhere.txt");
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        QStringList names = Column(p.list, 0);
        const int big = static_cast<int>(names.indexOf("big.bin"));
        const int empty = static_cast<int>(names.indexOf("empty.txt"));
        QVERIFY(big >= 0 && empty >= 0 && names.contains("shown.txt"));
        QCOMPARE(p.list.ItemText(big, 1), million);
        QCOMPARE(p.list.ItemText(empty, 1), QString("0"));
        QCOMPARE(Plain(p.list.ItemText(big, 3)), time);

        // Sizes of 4 GiB and more in full.
        QCOMPARE(CEntryList::FormatSize(5ull << 30, QLocale(locale)),
                 locale == "en_US" ? QString("5,368,709,120") : QString("5.368.709.120"));
        QCOMPARE(CEntryList::FormatTime(0, QLocale(locale)), QString());
    }

    // The list makes each date and each time of day once: every item still shows the text its
    // own time gives, whichever items share its day, its minute or its month and day.
    void timesSharedAcrossItems() {
        QLocale::setDefault(QLocale("en_US"));
        const uint64_t times[] = {
            Civil(2021, 3, 4, 10, 20, 30), Civil(2021, 3, 4, 10, 21, 30),  // one day, two minutes
            Civil(2021, 3, 5, 10, 20, 30), Civil(2022, 3, 4, 10, 20, 30),  // one minute, other days
            Civil(2021, 3, 4, 22, 20, 30), Civil(2021, 3, 4, 10, 20, 59),  // 12 hours on; seconds only
            Civil(1999, 12, 31, 23, 59, 59), Civil(2021, 3, 4, 10, 20, 30),  // a last minute; a repeat
        };
        BackupFile b;
        for (std::size_t i = 0; i < std::size(times); ++i)
            b.EntryIn(0, u"t" + std::u16string(1, char16_t(u'a' + i)), times[i], 1);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        const QStringList names = Column(p.list, 0);
        QCOMPARE(names.size(), qsizetype(std::size(times)));
        for (std::size_t i = 0; i < std::size(times); ++i) {
            const int item = static_cast<int>(names.indexOf(QString("t") + QChar(char16_t(u'a' + i))));
            QCOMPARE(p.list.ItemText(item, 3), CEntryList::FormatTime(times[i], QLocale()));
        }
    }

    // Names are shown as written everywhere: half of a surrogate pair as "?", a whole pair kept.
    void labelsOfUnusualNames() {
        BackupFile b;
        b.EntryIn(0, u"lone\xD800.txt", Civil(2021, 1, 1), 1);
        b.EntryIn(0, u"pair\xD83D\xDE00.txt", Civil(2021, 1, 1), 1);
        b.EntryIn(0, u"caf\u00E9.txt", Civil(2021, 1, 1), 1);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        QStringList names = Column(p.list, 0);
        names.sort();
        QCOMPARE(names, (QStringList{QString::fromUtf8("caf\u00E9.txt"), "lone?.txt", QString::fromUtf8("pair\U0001F600.txt")}));
    }

    void elementsOfOneName() {
        QLocale::setDefault(QLocale("en_US"));
        // A damaged file: two streams named "s" and two folders named "F" in one folder.
        BackupFile b;
        const uint32_t s1 = b.Stream(0, u"s1", Entry(u"one.txt", Civil(2021, 1, 1), Bytes(3)));
        const uint32_t s2 = b.Stream(0, u"s2", Entry(u"two.txt", Civil(2022, 2, 2), Bytes(5000)));
        const uint32_t f1 = b.Folder(0, u"F1");
        b.EntryIn(f1, u"in-one", Civil(2021, 1, 1), 1);
        const uint32_t f2 = b.Folder(0, u"F2");
        b.EntryIn(f2, u"in-two", Civil(2021, 1, 1), 1);
        cfbtest::CfbImage image = b.builder.Build();
        image.SetStoredName(s1, u"s");
        image.SetStoredName(s2, u"s");
        image.SetStoredName(f1, u"F");
        image.SetStoredName(f2, u"F");

        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write(image)));
        // Two items, each with its own entry.
        QCOMPARE(Column(p.list, 0), (QStringList{"s", "s"}));
        QStringList sizes = Column(p.list, 1), names;
        sizes.sort();
        QCOMPARE(sizes, (QStringList{"3", "5,000"}));
        for (int i = 0; i < 2; ++i) {
            STATSTG st{};
            QVERIFY(p.list.GetItemEntry(i));
            QCOMPARE(p.list.GetItemEntry(i)->Stat(&st, STATFLAG_DEFAULT), S_OK);
            names << QString::fromStdU16String(st.pwcsName);
            CoTaskMemFree(st.pwcsName);
        }
        names.sort();
        QCOMPARE(names, (QStringList{"one.txt", "two.txt"}));
        // Both folders are in the tree, each showing what it holds.
        QTreeWidgetItem* top = p.tree.topLevelItem(0);
        QCOMPARE(ChildLabels(top), (QStringList{"F", "F"}));
        QStringList inside;
        for (int i = 0; i < 2; ++i) {
            p.tree.setCurrentItem(top->child(i));
            inside << Column(p.list, 0);
        }
        inside.sort();
        QCOMPARE(inside, (QStringList{"in-one", "in-two"}));
    }

    void entriesOverOurOwnStorage() {
        QLocale::setDefault(QLocale("en_US"));
        FakeStorage storage;
        storage.AddRef();
        const uint64_t elementTime = Civil(2019, 7, 8, 9, 10, 11);
        // Enumerated in this order.
        FakeStream& huge = storage.Add(u"huge.iso", Entry(u"huge.iso", Civil(2020, 2, 3, 4, 5, 6)),
                                       (5ull << 30) + 16 + 2 * 8);
        FakeStream& raw = storage.Add(u"raw", Bytes(10), 10, elementTime);  // no entry header
        FakeStream& rawNoTime = storage.Add(u"raw2", Bytes(3), 3, 0);
        FakeStream& held = storage.Add(u"held.txt", Entry(u"held.txt", Civil(2020, 1, 1)), 40, 0, /*refuse=*/true);

        {
            CEntryList list;
            list.ShowStorage(&storage);
            QCOMPARE(storage.Refs(), 2);
            // A stream that cannot be opened is not listed; the rest in reverse order.
            QCOMPARE(Column(list, 0), (QStringList{"raw2", "raw", "huge.iso"}));
            QCOMPARE(list.ItemText(2, 1), QString("5,368,709,120"));
            QVERIFY(list.GetItemEntry(2));
            // Without a header: the whole stream, the element's time, no entry.
            QCOMPARE(list.ItemText(1, 1), QString("10"));
            QCOMPARE(Plain(list.ItemText(1, 3)), QString("7/8/19 9:10 AM"));
            QVERIFY(!list.GetItemEntry(1));
            QCOMPARE(list.ItemText(0, 3), QString());
            QVERIFY(!list.GetItemEntry(0));
            // Each listed entry holds one reference to its stream; the list holds none of its own.
            QCOMPARE(huge.Refs(), 1);
            QCOMPARE(raw.Refs(), 0);
            QCOMPARE(rawNoTime.Refs(), 0);
            QCOMPARE(held.Refs(), 0);

            // An entry still held elsewhere outlives its item.
            IStream* kept = list.GetItemEntry(2);
            kept->AddRef();
            list.ShowStorage(nullptr);
            QCOMPARE(storage.Refs(), 1);
            QCOMPARE(huge.Refs(), 1);
            kept->Release();
            QCOMPARE(huge.Refs(), 0);

            list.ShowStorage(&storage);
            QCOMPARE(huge.Refs(), 1);
        }
        // The list's end gives back its items' entries and its storage.
        QCOMPARE(huge.Refs(), 0);
        QCOMPARE(storage.Refs(), 1);
    }

    void viewsShareItemsIconsAndSelection() {
        BackupFile b;
        for (const char16_t* name : {u"a.txt", u"b.png", u"c.qqqzzz", u"noextension", u"d.txt"})
            b.EntryIn(0, name, Civil(2023, 1, 1), 1);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        CEntryList& list = p.list;
        QCOMPARE(list.ItemCount(), 5);
        QItemSelectionModel* sel = list.Selection();
        sel->select(list.Model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        sel->select(list.Model()->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(list.IconView()->selectionModel(), sel);

        QSignalSpy resets(list.Model(), &QAbstractItemModel::modelReset);
        for (int view : {res::ID_VIEW_LARGEICON, res::ID_VIEW_SMALLICON, res::ID_VIEW_LIST, res::ID_VIEW_DETAILS}) {
            QVERIFY(list.SetViewMode(view));
            QCOMPARE(list.ViewCommand(), view);
            QCOMPARE(list.CurrentView(), view == res::ID_VIEW_DETAILS ? static_cast<QAbstractItemView*>(list.DetailsView())
                                                                       : list.IconView());
            QCOMPARE(list.ItemCount(), 5);
            QCOMPARE(list.GetSelectedCount(), 2);
            QCOMPARE(list.GetNextSelected(-1), 1);
            QCOMPARE(list.GetNextSelected(1), 3);
            QCOMPARE(list.GetNextSelected(3), -1);
            for (int i = 0; i < 5; ++i) {
                const QIcon icon = list.Model()->data(list.Model()->index(i, 0), Qt::DecorationRole).value<QIcon>();
                QVERIFY2(!icon.isNull() && !icon.pixmap(16, 16).isNull() && !icon.pixmap(32, 32).isNull(),
                         qPrintable(list.ItemText(i, 0)));
            }
        }
        QCOMPARE(list.SetViewMode(12345), true);
        QCOMPARE(list.ViewCommand(), int(res::ID_VIEW_DETAILS));
        QCOMPARE(resets.count(), 0);
        QCOMPARE(list.IconView()->movement(), QListView::Static);
        QVERIFY(!list.IconView()->dragEnabled() && !list.DetailsView()->dragEnabled());

        // The type text by extension; one icon per extension, kept.
        const QStringList names = Column(list, 0);
        QCOMPARE(list.ItemText(static_cast<int>(names.indexOf("c.qqqzzz")), 2), QString("QQQZZZ File"));
        QCOMPARE(list.ItemText(static_cast<int>(names.indexOf("noextension")), 2), QString("File"));
        QVERIFY(!list.ItemText(static_cast<int>(names.indexOf("a.txt")), 2).isEmpty());
        QCOMPARE(FileTypeFor("x.TXT").icon.cacheKey(), FileTypeFor("y.txt").icon.cacheKey());
        QCOMPARE(FileTypeFor("x.TXT").type, FileTypeFor("y.txt").type);
        QCOMPARE(FileExtension("archive.tar.gz"), QString("gz"));
        QCOMPARE(FileExtension("README"), QString());
    }

    // The selection as the commands walk it: the count, then next-selected from -1 to the end,
    // for selections of several shapes; the answers are asked for before and after each change,
    // so that an answer kept from before the change would show.
    void selectionWalks() {
        FakeStorage storage;
        storage.AddRef();
        // Enumerated e0..e8, listed e8..e0.
        for (int i = 0; i < 9; ++i) {
            const std::u16string name = u"e" + std::u16string(1, char16_t(u'0' + i));
            storage.Add(name, Entry(name, Civil(2020, 1, 1 + i)), 16 + 4 + i, 0);
        }
        CEntryList list;
        list.ShowStorage(&storage);
        QCOMPARE(Column(list, 0), (QStringList{"e8", "e7", "e6", "e5", "e4", "e3", "e2", "e1", "e0"}));
        QItemSelectionModel* sel = list.Selection();
        const auto rows = [&] {
            QList<int> out;
            const int count = list.GetSelectedCount();
            for (int i = 0, at = -1; i < count + 1; ++i) {
                at = list.GetNextSelected(at);
                if (at < 0) break;
                out << at;
            }
            // The count agrees with the walk, and the walk ends.
            if (out.size() != count) out << -100;
            return out;
        };
        const auto select = [&](std::initializer_list<int> picked) {
            sel->clearSelection();
            for (int row : picked) sel->select(list.Model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        };

        const struct {
            const char* shape;
            std::function<void()> make;
            QList<int> expected;
        } cases[] = {
            {"none", [&] { sel->clearSelection(); }, {}},
            {"all", [&] { list.CurrentView()->selectAll(); }, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
            {"one", [&] { select({4}); }, {4}},
            {"every other", [&] { select({0, 2, 4, 6, 8}); }, {0, 2, 4, 6, 8}},
            {"ranges out of order", [&] { select({7, 8, 1, 3, 2}); }, {1, 2, 3, 7, 8}},
            // One row through two of its cells counts once.
            {"cells of one row", [&] {
                 sel->clearSelection();
                 sel->select(list.Model()->index(5, 0), QItemSelectionModel::Select);
                 sel->select(list.Model()->index(5, 2), QItemSelectionModel::Select);
             }, {5}},
            // e8 e7 e6 selected, sorted by name: e0..e8, the selection follows its entries.
            {"after a sort", [&] {
                 select({0, 1, 2});
                 QCOMPARE(list.GetSelectedCount(), 3);
                 list.SortByColumn(0);
             }, {6, 7, 8}},
            // A refill drops the selection.
            {"after a refill", [&] {
                 select({1, 3});
                 QCOMPARE(list.GetNextSelected(-1), 1);
                 list.Fill();
             }, {}},
        };
        for (const auto& c : cases) {
            list.m_nSortKey = 0;
            list.Fill();
            QCOMPARE(rows(), QList<int>{});  // asked before the change
            c.make();
            QVERIFY2(rows() == c.expected, c.shape);
            QCOMPARE(rows(), c.expected);  // and again, from what was kept
        }
        QCOMPARE(list.GetNextSelected(8), -1);
        QCOMPARE(list.GetNextSelected(1000), -1);
    }

    // A folder of a few thousand sub-folders: sorted without regard to case ("apple" before
    // "Banana"), the case deciding only between equal names, all with one shared folder icon;
    // the level below is filled when the top is expanded, and no further.
    void manySubFoldersInOrderWithSharedImages() {
        BackupFile b;
        QStringList names{"apple", "Banana", "banana", "cherry", "Apple"};
        for (int i = 0; i < 3000; ++i)
            names << QString("%1older %2").arg(i % 3 ? 'f' : 'F').arg((i * 7919) % 3000, 4, 10, QChar('0'));
        for (const QString& name : names) b.Folder(0, name.toStdU16String());
        const uint32_t apple = 1;  // the first folder added, "apple"
        b.Folder(b.Folder(apple, u"inner"), u"deeper");
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        QTreeWidgetItem* top = p.tree.topLevelItem(0);

        QStringList expected = names;
        std::stable_sort(expected.begin(), expected.end(), [](const QString& x, const QString& y) {
            const int c = QString::compare(x, y, Qt::CaseInsensitive);
            return c != 0 ? c < 0 : QString::compare(x, y, Qt::CaseSensitive) < 0;
        });
        QCOMPARE(expected.mid(0, 5), (QStringList{"Apple", "apple", "Banana", "banana", "cherry"}));
        QCOMPARE(ChildLabels(top), expected);

        const qint64 folderIcon = top->child(0)->icon(0).cacheKey();
        for (int i = 0; i < top->childCount(); ++i) QCOMPARE(top->child(i)->icon(0).cacheKey(), folderIcon);
        QVERIFY(top->icon(0).cacheKey() != folderIcon);
        QVERIFY(top->icon(0).pixmap(16, 16).toImage() != top->child(0)->icon(0).pixmap(16, 16).toImage());

        QTreeWidgetItem* a = Child(top, "apple");
        QCOMPARE(ChildLabels(a), QStringList{"inner"});
        QCOMPARE(Child(a, "inner")->childCount(), 0);
        QCOMPARE(Child(top, "Apple")->childCount(), 0);
    }

    // A sub-folder that cannot be opened is left out; the ones after it are still listed, at
    // both levels a fill reaches, and a fill again adds nothing twice.
    void badSubFolderAmongGoodOnes() {
        FakeStorage root;
        root.AddFolder(u"one");
        root.AddFolder(u"two", /*refuse=*/true);
        FakeStorage& three = root.AddFolder(u"three");
        root.Add(u"entry.txt", Entry(u"entry.txt", Civil(2020, 1, 1)), 16 + 18);
        root.AddFolder(u"four");
        three.AddFolder(u"3a", /*refuse=*/true);
        three.AddFolder(u"3b");
        root.AddRef();
        {
            Panes p;
            QTreeWidgetItem* top = p.tree.AddRoot(&root, "backup");
            QCOMPARE(ChildLabels(top), (QStringList{"four", "one", "three"}));
            QCOMPARE(ChildLabels(Child(top, "three")), QStringList{"3b"});
            p.tree.collapseItem(top);
            p.tree.expandItem(top);
            QCOMPARE(ChildLabels(top), (QStringList{"four", "one", "three"}));
            QCOMPARE(Column(p.list, 0), QStringList{"entry.txt"});
            QCOMPARE(root.items[2].storage->Refs(), 1);  // "three", held by its item
        }
        // Every reference the tree and the list took is given back.
        QCOMPARE(root.Refs(), 0);
        QCOMPARE(root.items[2].storage->Refs(), 0);
    }

    // Neither a Ctrl+click on the selected folder nor a click beside the items leaves the tree
    // without a selection; a click on another folder selects it.
    void treeSelectionCannotBeCleared() {
        BackupFile b;
        b.Folder(0, u"Docs");
        b.Folder(0, u"Music");
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        p.tree.resize(300, 400);
        p.tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p.tree));
        QTreeWidgetItem* docs = Child(p.tree.topLevelItem(0), "Docs");
        p.tree.setCurrentItem(docs);
        QWidget* viewport = p.tree.viewport();
        // On an item's label, inside the viewport however wide the column is.
        const auto on = [&](QTreeWidgetItem* item) {
            const QRect r = p.tree.visualItemRect(item);
            return QPoint(std::min(r.left() + 40, viewport->width() / 2), r.center().y());
        };
        const QPoint onDocs = on(docs);
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, onDocs);
        QVERIFY(docs->isSelected());
        QCOMPARE(p.tree.currentItem(), docs);
        // Beside the items, inside the viewport (a long path as the top item's label brings a
        // scroll bar that takes the bottom of the tree).
        const QPoint beside(viewport->width() / 2, viewport->height() - 5);
        QVERIFY(!p.tree.itemAt(beside));
        QTest::mouseClick(viewport, Qt::LeftButton, {}, beside);
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, beside);
        QVERIFY(docs->isSelected());
        QCOMPARE(p.tree.selectedItems(), QList<QTreeWidgetItem*>{docs});
        QCOMPARE(p.list.m_spStorage.Get(), CStorageTree::ItemStorage(docs));
        QTreeWidgetItem* music = Child(p.tree.topLevelItem(0), "Music");
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, on(music));
        QCOMPARE(p.tree.selectedItems(), QList<QTreeWidgetItem*>{music});
        QCOMPARE(p.list.m_spStorage.Get(), CStorageTree::ItemStorage(music));
    }

    // The widths of the column strings are pixels of a font with 6-pixel characters: in another
    // font they scale with its average character width, rounded.
    void columnWidthsFollowTheFont() {
        CEntryList list;
        QHeaderView* header = list.DetailsView()->header();
        const int widths[] = {120, 100, 100, 100};
        QFont small = list.font(), large = list.font();
        small.setPixelSize(9);
        large.setPixelSize(22);
        QList<int> seen[2];
        int font = 0;
        for (const QFont& f : {small, large}) {
            list.setFont(f);
            const int average = QFontMetrics(list.DetailsView()->font()).averageCharWidth();
            for (int c = 0; c < 4; ++c) {
                QCOMPARE(header->sectionSize(c), int(std::lround(widths[c] * average / 6.0)));
                seen[font] << header->sectionSize(c);
            }
            ++font;
        }
        QVERIFY(seen[1][0] > seen[0][0]);
        QCOMPARE(CEntryList::ColumnPixels(100, QFontMetrics(small)),
                 int(std::lround(100 * QFontMetrics(small).averageCharWidth() / 6.0)));
        QCOMPARE(CEntryList::ColumnPixels(-5, QFontMetrics(small)), 0);
    }

    // A cell that shows only part of its text shows the whole of it as a tooltip; one that
    // shows all of it shows none. The icon views elide long labels in cells of one size.
    void cutOffTextAsTooltip() {
        BackupFile b;
        b.EntryIn(0, u"a rather long file name.txt", Civil(2022, 1, 1), 1);
        b.EntryIn(0, u"b.txt", Civil(2022, 1, 1), 1);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        CEntryList& list = p.list;
        list.resize(600, 300);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const QStringList names = Column(list, 0);
        const int longRow = int(names.indexOf("a rather long file name.txt")), shortRow = int(names.indexOf("b.txt"));
        const auto tip = [&](QAbstractItemView* view, int row) -> QString {
            QToolTip::hideText();
            if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); })) return QStringLiteral("<tooltip stays>");
            const QPoint at = view->visualRect(list.Model()->index(row, 0)).center();
            QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
            QApplication::sendEvent(view->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        list.DetailsView()->header()->resizeSection(0, 60);
        QCOMPARE(tip(list.DetailsView(), longRow), QString("a rather long file name.txt"));
        QCOMPARE(tip(list.DetailsView(), shortRow), QString());
        list.DetailsView()->header()->resizeSection(0, 400);
        QCOMPARE(tip(list.DetailsView(), longRow), QString());

        for (int view : {res::ID_VIEW_LIST, res::ID_VIEW_SMALLICON, res::ID_VIEW_LARGEICON}) {
            list.SetViewMode(view);
            QListView* icons = list.IconView();
            QVERIFY(icons->uniformItemSizes());
            // A cell holds its icon and a line of label (two, under a large icon), whatever the
            // first item's label is; every item takes its whole cell, less the delegate's margin.
            const QSize grid = icons->gridSize();
            const int lines = view == res::ID_VIEW_LARGEICON ? 2 : 1;
            const int labelTop = view == res::ID_VIEW_LARGEICON ? icons->iconSize().height() : 0;
            QVERIFY2(grid.height() >= labelTop + lines * icons->fontMetrics().height(), qPrintable(QString::number(grid.height())));
            QVERIFY(grid.width() >= icons->iconSize().width() + icons->fontMetrics().horizontalAdvance("b.txt"));
            for (int row = 0; row < list.ItemCount(); ++row) {
                const QSize cell = icons->visualRect(list.Model()->index(row, 0)).size();
                QVERIFY2(cell.width() >= grid.width() - 2 && cell.width() <= grid.width() &&
                             cell.height() >= grid.height() - 2 && cell.height() <= grid.height(),
                         qPrintable(QString("item %1: %2x%3 in a cell of %4x%5")
                                        .arg(row).arg(cell.width()).arg(cell.height()).arg(grid.width()).arg(grid.height())));
            }
            QCOMPARE(tip(icons, shortRow), QString());
        }
        // The List view's cells are as wide as the Name column: this name does not fit.
        list.SetViewMode(res::ID_VIEW_LIST);
        QCOMPARE(tip(list.IconView(), longRow), QString("a rather long file name.txt"));
    }

    // Under a large icon a label has two lines: a name too long for one line but not for two
    // shows whole, and no tooltip repeats it; on one line (small icons) it is cut, and does.
    void largeIconLabelsTakeTwoLines() {
        Panes p;
        CEntryList& list = p.list;
        QVERIFY(ShowLargeIcons(list));
        // Short words, about one and a half lines of the cell's width: two lines hold it.
        const int cell = list.IconView()->gridSize().width();
        const QFontMetrics metrics = list.IconView()->fontMetrics();
        QString name = "b";
        while (metrics.horizontalAdvance(name + " ab.txt") < cell * 3 / 2) name += " ab";
        name += " ab.txt";
        QVERIFY(metrics.horizontalAdvance(name) > cell);
        BackupFile b;
        // The first item's label is short: the cells are still the grid's.
        b.EntryIn(0, u"a.txt", Civil(2022, 1, 1), 1);
        b.EntryIn(0, name.toStdU16String(), Civil(2022, 1, 1), 1);
        QVERIFY(p.tree.OpenFile(b.Write()));
        const int row = int(Column(list, 0).indexOf(name));
        QVERIFY(row >= 0);
        const auto tip = [&](QAbstractItemView* view) -> QString {
            QToolTip::hideText();
            if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); })) return QStringLiteral("<tooltip stays>");
            const QPoint at = view->visualRect(list.Model()->index(row, 0)).center();
            QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
            QApplication::sendEvent(view->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        list.SetViewMode(res::ID_VIEW_LARGEICON);
        QCOMPARE(tip(list.IconView()), QString());
        list.SetViewMode(res::ID_VIEW_SMALLICON);
        QCOMPARE(tip(list.IconView()), name);
    }

    // A label that needs more lines than two still takes two: the second ends in "...", and not a
    // pixel of a third line shows below it (the tooltip gives the whole name).
    void largeIconLabelsNeverShowAThirdLine() {
        Panes p;
        CEntryList& list = p.list;
        QVERIFY(ShowLargeIcons(list));
        const int cell = list.IconView()->gridSize().width();
        const QFontMetrics metrics = list.IconView()->fontMetrics();
        // Short words of `word`, about `lines` lines of the cell's width, as long as an element's
        // name may be (31 units).
        auto words = [&](const QString& word, double lines) {
            QString name = word;
            while (name.size() + word.size() + 1 <= 31 && metrics.horizontalAdvance(name + " " + word) < cell * lines) name += " " + word;
            return name;
        };
        const QString two = words("ab", 1.6), many = words("WW", 4.5);
        QVERIFY2(metrics.horizontalAdvance(many) > cell * 5 / 2, "the long name needs three lines or more");
        BackupFile b;
        b.EntryIn(0, two.toStdU16String(), Civil(2022, 1, 1), 1);
        b.EntryIn(0, many.toStdU16String(), Civil(2022, 1, 1), 1);
        QVERIFY(p.tree.OpenFile(b.Write()));
        list.SetViewMode(res::ID_VIEW_LARGEICON);
        list.Selection()->clear();
        list.IconView()->setCurrentIndex(QModelIndex());
        QApplication::processEvents();
        const QImage shot = list.IconView()->viewport()->grab().toImage();
        const QColor background = shot.pixelColor(shot.width() - 1, shot.height() - 1);
        // The lowest row of the item's cell that holds anything but the background.
        auto lowestInk = [&](const QString& name) {
            const QRect r = list.IconView()->visualRect(list.Model()->index(int(Column(list, 0).indexOf(name)), 0));
            for (int y = std::min(r.bottom(), shot.height() - 1); y >= r.top(); --y)
                for (int x = r.left(); x <= r.right() && x < shot.width(); ++x)
                    if (shot.pixelColor(x, y) != background) return y - r.top();
            return -1;
        };
        const int twoBottom = lowestInk(two), manyBottom = lowestInk(many);
        QVERIFY(twoBottom > 0);
        QVERIFY2(manyBottom <= twoBottom + 1, qPrintable(QString("ink to row %1 of the cell, two lines end at %2").arg(manyBottom).arg(twoBottom)));
    }

    void columns_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("align");
        QTest::addColumn<int>("width");
        QTest::newRow("name") << "Name|0|120" << "Name" << 0 << 120;
        QTest::newRow("size") << "Size(Byte)|1|100" << "Size(Byte)" << 1 << 100;
        QTest::newRow("one bar") << "Title|80" << "Title" << 0 << 80;
        QTest::newRow("no bar") << "120" << "" << 0 << 120;
        QTest::newRow("no bar, text") << "Name" << "" << 0 << 0;
        QTest::newRow("three bars") << "T|1|2|30" << "T" << 1 << 30;
        QTest::newRow("blanks and signs") << "T|  2x|  +40px" << "T" << 2 << 40;
        QTest::newRow("negative") << "T|-1|-5" << "T" << -1 << -5;
        QTest::newRow("empty parts") << "||" << "" << 0 << 0;
    }
    void columns() {
        QFETCH(QString, text);
        QString title;
        int align = -99, width = -99;
        CEntryList::ParseColumnText(text, title, align, width);
        QTEST(title, "title");
        QTEST(align, "align");
        QTEST(width, "width");
    }

    void detailsColumnsKeepWidthsAndOrder() {
        CEntryList list;
        QHeaderView* header = list.DetailsView()->header();
        QCOMPARE(list.Model()->columnCount(), 4);
        const QStringList titles{"Name", "Size(Byte)", "Type", "Modify"};
        const int widths[] = {120, 100, 100, 100};
        for (int c = 0; c < 4; ++c) {
            QCOMPARE(list.Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), titles[c]);
            // Each column names itself to assistive tools by its title.
            QCOMPARE(list.Model()->headerData(c, Qt::Horizontal, Qt::AccessibleTextRole).toString(), titles[c]);
            QCOMPARE(header->sectionSize(c), CEntryList::ColumnPixels(widths[c], list.DetailsView()->fontMetrics()));
        }
        QVERIFY(!header->sectionsMovable());
        QVERIFY(!header->stretchLastSection());
        list.resize(900, 300);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QCOMPARE(header->sectionSize(3), CEntryList::ColumnPixels(100, list.DetailsView()->fontMetrics()));
        // Sizes line up on the right, in the header too.
        const auto align = [&](int role, int c) {
            return Qt::Alignment(role == 0 ? list.Model()->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole).toInt()
                                           : list.Model()->data(list.Model()->index(0, c), Qt::TextAlignmentRole).toInt());
        };
        QVERIFY(align(0, 1) & Qt::AlignRight);
        QVERIFY(align(0, 0) & Qt::AlignLeft);
        // A column string that is missing stops the columns there.
        QVERIFY(!list.CreateColumns(5000, 2));
        QCOMPARE(list.Model()->columnCount(), 4);
    }
};

QTEST_MAIN(BrowseTest)
#include "browse_test.moc"
