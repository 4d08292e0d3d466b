// The entry list narrowed by name (Edit > Find's field), and its columns' first widths: over
// backups built in the test.
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTest>
#include <QTreeView>
#include <memory>

#include "browse/entry_list.h"
#include "browse/name_filter.h"
#include "browse/storage_tree.h"
#include "extract/entry_selection.h"
#include "tests/browse/list_queries.h"
#include "tests/support/panes.h"
#include "tests/support/viewer_fixture.h"

using namespace viewertest;

namespace {

// The names the table of filters is tried on, in the order they are listed.
const char16_t* const kNames[] = {u"Report.TXT", u"report-final.txt", u"Ärger.doc", u"a.b", u"photo 1.jpg",
                                  u"x?y", u"data", u"Résumé 2024.pdf"};

QStringList Sorted(QStringList l) {
    l.sort();
    return l;
}

// What the clipboard would be handed: the selection as it walks it, each item's entry name.
QStringList SelectionNames(CEntryList& list) {
    QStringList out;
    const std::shared_ptr<IEntrySelection> selection = list.SelectionSource().lock();
    for (int i = 0, index = -1; i < selection->SelectedCount(); ++i) {
        index = selection->NextSelected(index);
        IStream* entry = selection->ItemEntry(index);
        if (!entry) continue;
        STATSTG st{};
        entry->Stat(&st, STATFLAG_DEFAULT);
        out << QString::fromStdU16String(st.pwcsName);
        CoTaskMemFree(st.pwcsName);
    }
    return out;
}

}  // namespace

class FilterTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    void filterTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("empty: all") << "" << QStringList{"Report.TXT", "report-final.txt", "Ärger.doc", "a.b", "photo 1.jpg",
                                                          "x?y", "data", "Résumé 2024.pdf"};
        QTest::newRow("part, any case") << "REPORT" << QStringList{"Report.TXT", "report-final.txt"};
        QTest::newRow("part inside a name") << "final" << QStringList{"report-final.txt"};
        QTest::newRow("beyond ASCII, any case") << "är" << QStringList{"Ärger.doc"};
        QTest::newRow("accents are letters of their own") << "resume" << QStringList{};
        QTest::newRow("a blank is part of the name") << "o 1" << QStringList{"photo 1.jpg"};
        QTest::newRow("a lone blank") << " " << QStringList{"photo 1.jpg", "Résumé 2024.pdf"};
        QTest::newRow("pattern: the whole name") << "*.txt" << QStringList{"Report.TXT", "report-final.txt"};
        QTest::newRow("pattern with ? and *") << "rep?rt*" << QStringList{"Report.TXT", "report-final.txt"};
        QTest::newRow("pattern anchored at both ends") << "rep*" << QStringList{"Report.TXT", "report-final.txt"};
        QTest::newRow("pattern: ends only") << "*t" << QStringList{"Report.TXT", "report-final.txt"};
        QTest::newRow("question mark: one character") << "?.?" << QStringList{"a.b"};
        QTest::newRow("question mark needs one") << "dat?" << QStringList{"data"};
        QTest::newRow("question mark not zero") << "data?" << QStringList{};
        QTest::newRow("several stars") << "*e*t*" << QStringList{"Report.TXT", "report-final.txt"};
        QTest::newRow("star alone: all") << "*" << QStringList{"Report.TXT", "report-final.txt", "Ärger.doc", "a.b",
                                                               "photo 1.jpg", "x?y", "data", "Résumé 2024.pdf"};
        QTest::newRow("a literal ? in a name is matched by ?") << "x?y" << QStringList{"x?y"};
        QTest::newRow("no name holds it") << "zzz" << QStringList{};
    }
    // Each text leaves the rows whose names it matches, in their order; the filter stays across a
    // refill, and emptying it brings every row back in order.
    void filterTexts() {
        QFETCH(QString, text);
        QFETCH(QStringList, left);
        BackupFile b;
        for (const char16_t* name : kNames) b.EntryIn(0, name, Civil(2024, 1, 2), 3);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        const QStringList all = Column(p.list);
        p.list.SetFilter(text);
        QStringList expected;
        for (const QString& name : all)
            if (left.contains(name)) expected << name;
        QCOMPARE(Column(p.list), expected);
        QCOMPARE(p.list.TotalCount(), int(std::size(kNames)));
        p.list.Fill();
        QCOMPARE(Column(p.list), expected);
        p.list.SetFilter({});
        QCOMPARE(Column(p.list), all);
    }

    // Narrowing one key at a time and widening again gives what a fresh filter gives: the rows
    // tested again after a longer text are only those left, and none is lost on the way back.
    void typedKeyByKey() {
        BackupFile b;
        for (int i = 0; i < 60; ++i) b.EntryIn(0, u"File " + std::u16string(QString::number(i).toStdU16String()) + u".txt", Civil(2024, 1, 2), 1);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        const QString typed = QStringLiteral("file 1");
        for (qsizetype n = 0; n <= typed.size(); ++n) {
            p.list.SetFilter(typed.left(n));
            const QStringList stepped = Column(p.list);
            p.list.SetFilter(QStringLiteral("*"));
            p.list.SetFilter(typed.left(n));
            QCOMPARE(Column(p.list), stepped);
        }
        QCOMPARE(Sorted(Column(p.list)),
                 Sorted({"File 1.txt", "File 10.txt", "File 11.txt", "File 12.txt", "File 13.txt", "File 14.txt", "File 15.txt",
                         "File 16.txt", "File 17.txt", "File 18.txt", "File 19.txt"}));
        for (qsizetype n = typed.size(); n >= 0; --n) p.list.SetFilter(typed.left(n));
        QCOMPARE(p.list.ItemCount(), 60);
    }

    // Sorting, the selection and the clipboard's walk of it act on what is shown: a sort made
    // while filtered orders the rows left out too, the selection keeps the rows still shown and
    // loses those left out, and select-all takes only the rows shown.
    void sortSelectionAndCopyOnWhatIsShown() {
        BackupFile b;
        for (const char16_t* name : {u"b1.txt", u"a2.txt", u"c3.doc", u"d4.txt", u"e5.doc"}) b.EntryIn(0, name, Civil(2024, 1, 2), 7);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        p.list.SetFilter("*.txt");
        QCOMPARE(p.list.ItemCount(), 3);
        p.list.SortByColumn(0);
        QCOMPARE(Column(p.list), (QStringList{"a2.txt", "b1.txt", "d4.txt"}));
        p.list.SortByColumn(0);
        QCOMPARE(Column(p.list), (QStringList{"d4.txt", "b1.txt", "a2.txt"}));
        p.list.SetFilter({});
        QCOMPARE(Column(p.list), (QStringList{"e5.doc", "d4.txt", "c3.doc", "b1.txt", "a2.txt"}));

        p.list.SetFilter("*.txt");
        p.list.DetailsView()->selectAll();
        QCOMPARE(p.list.GetSelectedCount(), 3);
        QCOMPARE(SelectionNames(p.list), (QStringList{"d4.txt", "b1.txt", "a2.txt"}));
        QCOMPARE(p.list.GetSelectedBytes(), uint64_t{21});
        // Narrowed further: the row left out leaves the selection, the others stay selected
        // where they now stand, and the current item follows its row.
        p.list.Selection()->setCurrentIndex(p.list.Model()->index(2, 0), QItemSelectionModel::NoUpdate);
        p.list.SetFilter("*1*");
        QCOMPARE(Column(p.list), QStringList{"b1.txt"});
        QCOMPARE(SelectionNames(p.list), QStringList{"b1.txt"});
        p.list.SetFilter({});
        QCOMPARE(SelectionNames(p.list), QStringList{"b1.txt"});
        QCOMPARE(p.list.GetItemEntry(p.list.GetNextSelected(-1)) != nullptr, true);
        // The row that was current came back, no longer current: it was left out meanwhile.
        QVERIFY(!p.list.DetailsView()->currentIndex().isValid() ||
                p.list.ItemText(p.list.DetailsView()->currentIndex().row(), 0) != "a2.txt");
    }

    // Every row shown selected, then the filter changed: the selection stays those rows, not
    // the span from the first of them to the last (the selection model keeps a selection of the
    // whole table as one range). A table small enough to be kept row by row is the same.
    void wholeSelectionKeptAcrossAFilterChange_data() {
        QTest::addColumn<int>("txt");
        QTest::newRow("a whole large table") << 300;
        QTest::newRow("a small table") << 12;
    }
    void wholeSelectionKeptAcrossAFilterChange() {
        QFETCH(int, txt);
        BackupFile b;
        // Listed by length, then name: the .doc entries lie among the .txt ones.
        for (int i = 0; i < txt; ++i) b.EntryIn(0, QStringLiteral("f%1.txt").arg(i).toStdU16String(), Civil(2024, 1, 2), 2);
        for (int i = 0; i < 100; ++i) b.EntryIn(0, QStringLiteral("f%1.doc").arg(i).toStdU16String(), Civil(2024, 1, 2), 2);
        Panes p;
        QVERIFY(p.tree.OpenFile(b.Write()));
        p.list.SetFilter("*.txt");
        QCOMPARE(p.list.ItemCount(), txt);
        p.list.DetailsView()->selectAll();
        p.list.SetFilter({});
        QCOMPARE(p.list.ItemCount(), txt + 100);
        QCOMPARE(p.list.GetSelectedCount(), txt);
        for (int i = -1; (i = p.list.GetNextSelected(i)) >= 0;) QVERIFY(p.list.ItemText(i, 0).endsWith(".txt"));
        QCOMPARE(p.list.GetSelectedBytes(), uint64_t(2 * txt));
        // And back: all of them selected still, and nothing else.
        p.list.SetFilter("f");
        QCOMPARE(p.list.GetSelectedCount(), txt);
    }

    // One width per column at the start of each fill, in two locales: the column string's, or
    // enough for the longest text the column holds, never a text cut off; a folder of short
    // texts has the first widths back; a width the user set stays.
    void firstWidthsFitTheLongestText_data() {
        QTest::addColumn<QString>("locale");
        QTest::newRow("C") << "C";
        QTest::newRow("en_US") << "en_US";
    }
    void firstWidthsFitTheLongestText() {
        QFETCH(QString, locale);
        QLocale::setDefault(QLocale(locale));
        BackupFile b;
        const uint32_t wide = b.Folder(0, u"wide");
        const uint32_t narrow = b.Folder(0, u"narrow");
        b.EntryIn(wide, u"Quarterly figures, all.xlsx", Civil(2023, 12, 22, 15, 7), 123456789);
        b.EntryIn(wide, u"notes.odt", Civil(2020, 12, 13, 23, 59, 59), 1);
        b.EntryIn(narrow, u"a", Civil(2001, 1, 1), 1);
        Panes p;
        p.list.resize(900, 400);
        QVERIFY(p.tree.OpenFile(b.Write()));
        QTreeWidgetItem* top = p.tree.topLevelItem(0);
        QHeaderView* header = p.list.DetailsView()->header();
        const QFontMetrics metrics(p.list.DetailsView()->font());
        const int first[] = {CEntryList::ColumnPixels(120, metrics), CEntryList::ColumnPixels(100, metrics),
                             CEntryList::ColumnPixels(100, metrics), CEntryList::ColumnPixels(100, metrics)};

        p.tree.setCurrentItem(Child(top, "wide"));
        QCOMPARE(p.list.ItemCount(), 2);
        for (int c = 0; c < 4; ++c) {
            QVERIFY2(header->sectionSize(c) >= first[c], qPrintable(QString::number(c)));
            QVERIFY2(header->sectionSize(c) <= 3 * first[c], qPrintable(QString::number(c)));
            for (int r = 0; r < 2; ++r)
                QVERIFY2(!p.list.IsCellCutOff(r, c), qPrintable(p.list.ItemText(r, c)));
        }
        // The type of a spreadsheet and the name are longer than their first widths give room for.
        QVERIFY(header->sectionSize(0) > first[0]);
        QVERIFY(header->sectionSize(2) > first[2]);

        // Name, Size and Type back at their first widths; a time is wider than Modify's in some
        // locales whatever the folder.
        p.tree.setCurrentItem(Child(top, "narrow"));
        for (int c = 0; c < 3; ++c) QCOMPARE(header->sectionSize(c), first[c]);
        QVERIFY(header->sectionSize(3) >= first[3] && !p.list.IsCellCutOff(0, 3));

        header->resizeSection(2, first[2] / 2);
        p.tree.setCurrentItem(Child(top, "wide"));
        QCOMPARE(header->sectionSize(2), first[2] / 2);
        QVERIFY(header->sectionSize(3) >= first[3]);
        QVERIFY(!p.list.IsCellCutOff(0, 3) && !p.list.IsCellCutOff(1, 3));
    }
};

QTEST_MAIN(FilterTest)
#include "filter_test.moc"
