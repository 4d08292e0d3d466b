// The viewer's habits of a desktop file tool: Find in Backup over every folder, Open Entry through
// a stand-in for the desktop's opener, the parent and refresh keys, and a backup file dropped
// onto the window.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <sys/stat.h>

#include "app/dialogs.h"
#include "app/find_in_backup.h"
#include "app/main_window.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "clipboard/paste_folders.h"
#include "clipboard/paste_job.h"
#include "res/resources.h"
#include "tests/support/viewer_fixture.h"

using namespace viewertest;

namespace {

// Answers nothing but the folder dialog, which the Restore of results asks.
class FolderDialogs final : public IDialogs {
public:
    // Empty until a test sets it; only the Restore of found results needs it, and it must be set
    // before that command runs.
    QString folder;
    QString GetOpenFileName(QWidget*, const QStringList&, const QString&) override { return {}; }
    void ShowAbout(QWidget*) override {}
    QString GetExistingFolder(QWidget*) override { return folder; }
    restore::Answer AskOverwrite(const QString&, const QString&, const QString&, bool) override { return restore::Answer::No; }
    ErrorAnswer ShowError(const QString&, const QString&, const QString&, bool) override { return ErrorAnswer::Ok; }
    void ShowList(const QString&, const QString&, const QStringList&, bool) override {}
    void RaiseBoxes() override {}
    std::unique_ptr<restore::IJobProgress> ShowProgress(QWidget*) override { return nullptr; }
};

// Local times, as the find window's fields show them.
QDateTime Local(int y, int mo, int d) { return QDateTime(QDate(y, mo, d), QTime(12, 0)); }
// Counts 100 ns steps from 1601, as Windows file times do: 11644473600 is the seconds from 1601 to
// 1970, so 1970-01-01 00:00 UTC gives 116444736000000000. Fractions of a second are dropped, which
// loses nothing for the whole-second times of Local().
uint64_t FileTime(const QDateTime& t) { return (static_cast<uint64_t>(t.toSecsSinceEpoch()) + 11644473600ull) * 10000000ull; }

// notes.txt 100 B 2020-01-01, Report.TXT 5000 B 2021-06-01, plain (no entry header);
// Docs/a.txt 10 B 2019-03-01, Docs/b.doc 2048 B 2022-01-01; Docs/Deep/notes.txt 300 B 2023-05-05;
// Pics/x.jpg 70000 B 2021-01-01.
QString SmallTree(BackupFile& b) {
    b.EntryIn(0, u"notes.txt", FileTime(Local(2020, 1, 1)), 100);
    b.EntryIn(0, u"Report.TXT", FileTime(Local(2021, 6, 1)), 5000);
    // Three raw bytes in place of an entry. It has a name and a size but no time, so it counts in
    // name and size searches and drops out once a time bound is set.
    b.Stream(0, u"plain", {1, 2, 3});
    const uint32_t docs = b.Folder(0, u"Docs");
    // Real content instead of filler, because openEntry compares the written file byte for byte.
    // The six characters of "hello\n" and four control bytes make the 10 B.
    b.Stream(docs, u"a.txt", Entry(u"a.txt", FileTime(Local(2019, 3, 1)), {'h', 'e', 'l', 'l', 'o', '\n', 0x01, 0x02, 0x03, 0x04}));
    b.EntryIn(docs, u"b.doc", FileTime(Local(2022, 1, 1)), 2048);
    const uint32_t deep = b.Folder(docs, u"Deep");
    b.EntryIn(deep, u"notes.txt", FileTime(Local(2023, 5, 5)), 300);
    const uint32_t pics = b.Folder(0, u"Pics");
    b.EntryIn(pics, u"x.jpg", FileTime(Local(2021, 1, 1)), 70000);
    return b.Write();
}

// A main window with its dialogs and its opener played by the test. The opener's lambda holds
// `this`, so a Window has to stay where it was built and must not be copied or moved.
struct Window {
    FolderDialogs dialogs;
    // Built from `dialogs`, so it must stay declared after it: members are constructed in this
    // order and destroyed in reverse, and the dialogs then outlive the window.
    CMainWindow w{dialogs};
    QList<QUrl> opened;
    // What the opener answers. False plays a desktop with no program for the file; the URL is
    // still recorded in `opened`, so the count grows either way.
    bool openerTakes = true;
    explicit Window(const QString& backup) {
        w.Create();
        w.SetOpener([this](const QUrl& url) {
            opened << url;
            return openerTakes;
        });
        // An empty path leaves the tree without any top item, the state drop() starts from.
        if (!backup.isEmpty()) w.Tree()->OpenFile(backup);
    }
    // The folder reached by `names` from the first backup.
    void ShowFolder(const QStringList& names) {
        // An empty list selects the backup's top folder. A failed QVERIFY returns from this helper
        // only; the calling test runs on with the failure recorded.
        QVERIFY(w.Tree()->SelectPath(CStorageTree::ItemStorage(w.Tree()->topLevelItem(0)), names));
    }
    // Exact, case-sensitive match on the name column, first hit wins, -1 when there is none. Row
    // numbers belong to the folder and sort order now shown, so ask again after either changes.
    int Row(CEntryList* list, const QString& label) {
        for (int i = 0; i < list->ItemCount(); ++i)
            if (list->ItemText(i, 0) == label) return i;
        return -1;
    }
    void Select(CEntryList* list, int row) {
        list->Selection()->clearSelection();
        const QModelIndex index = list->Model()->index(row, 0);
        // Makes the row both current and selected. Qt keeps the two apart, and a key press in the
        // view goes by the current row while commands may go by the selection.
        list->Selection()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Goes through the Edit command instead of building the window directly, so the search
    // receives the open backup the way it does for a user.
    CFindInBackup* Find() {
        w.OnCommand(res::ID_EDIT_FIND_IN_BACKUP);
        return w.FindWindow();
    }
};

// "folder|name" of every result, sorted.
QStringList Found(CEntryList* list) {
    // Column 4 holds the folder and column 0 the name. The sort goes by character code, and
    // expected lists must be written in that order: "/Docs/Deep|" comes before "/Docs|" because
    // "/" is below "|", and "Report.TXT" before "notes.txt" because capitals come first.
    QStringList out;
    for (int i = 0; i < list->ItemCount(); ++i) out << list->ItemText(i, 4) + "|" + list->ItemText(i, 0);
    out.sort();
    return out;
}

}  // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot of the same name
// ending in _data. Each test builds its own backup or storage and its own window; the application
// and its clipboard are shared between them.
class FindOpenTest : public QObject {
    Q_OBJECT

private slots:
    void findInBackup_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("minSize");
        QTest::addColumn<QString>("maxSize");
        QTest::addColumn<QDateTime>("after");
        QTest::addColumn<QDateTime>("before");
        QTest::addColumn<QStringList>("found");
        // A default QDateTime is invalid, which the test reads as "leave this bound unchecked".
        const QDateTime none;
        // The seven streams of SmallTree. The folders Docs, Deep and Pics are searched but are not
        // results themselves.
        const QStringList all{"/Docs/Deep|notes.txt", "/Docs|a.txt", "/Docs|b.doc", "/Pics|x.jpg", "/|Report.TXT", "/|notes.txt", "/|plain"};
        QTest::newRow("everything") << "" << "" << "" << none << none << all;
        QTest::newRow("a part of the name, any case") << "TXT" << "" << "" << none << none
                                                      << QStringList{"/Docs/Deep|notes.txt", "/Docs|a.txt", "/|Report.TXT", "/|notes.txt"};
        QTest::newRow("a pattern, any case") << "*.txt" << "" << "" << none << none
                                             << QStringList{"/Docs/Deep|notes.txt", "/Docs|a.txt", "/|Report.TXT", "/|notes.txt"};
        // One character, a dot, then anything: a.txt, b.doc and x.jpg fit. If a match inside the
        // name were enough, the "s.txt" of notes.txt would bring that in as well.
        QTest::newRow("a pattern is the whole name") << "?.*" << "" << "" << none << none
                                                     << QStringList{"/Docs|a.txt", "/Docs|b.doc", "/Pics|x.jpg"};
        QTest::newRow("the same name in two folders") << "notes.txt" << "" << "" << none << none
                                                      << QStringList{"/Docs/Deep|notes.txt", "/|notes.txt"};
        QTest::newRow("nothing") << "*.pdf" << "" << "" << none << none << QStringList{};
        // b.doc has exactly 2048 bytes, so it is found only if the lower bound itself counts.
        QTest::newRow("at least 2k, bound counted in") << "" << "2k" << "" << none << none
                                                       << QStringList{"/Docs|b.doc", "/Pics|x.jpg", "/|Report.TXT"};
        // The upper bound counts too: the notes.txt in Deep has exactly 300 bytes.
        QTest::newRow("at most 300") << "" << "" << "300" << none << none
                                     << QStringList{"/Docs/Deep|notes.txt", "/Docs|a.txt", "/|notes.txt", "/|plain"};
        // Both bounds at once: 300 and 2048 lie inside, while 100 falls below 200 and 5000 above
        // 3000.
        QTest::newRow("between") << "" << "200" << "3000" << none << none << QStringList{"/Docs/Deep|notes.txt", "/Docs|b.doc"};
        // The bound equals Report.TXT's own time to the second, so it tests "on" as well as
        // "after".
        QTest::newRow("modified on or after") << "" << "" << "" << Local(2021, 6, 1) << none
                                              << QStringList{"/Docs/Deep|notes.txt", "/Docs|b.doc", "/|Report.TXT"};
        QTest::newRow("modified on or before") << "" << "" << "" << none << Local(2020, 1, 1)
                                               << QStringList{"/Docs|a.txt", "/|notes.txt"};
        // The criteria are joined by "and": the pattern alone gives four names, and the date drops
        // a.txt of 2019 and the top notes.txt of January 2020.
        QTest::newRow("name and time") << "*.TXT" << "" << "" << Local(2020, 6, 1) << none
                                       << QStringList{"/Docs/Deep|notes.txt", "/|Report.TXT"};
    }
    void findInBackup() {
        QFETCH(QString, name);
        QFETCH(QString, minSize);
        QFETCH(QString, maxSize);
        QFETCH(QDateTime, after);
        QFETCH(QDateTime, before);
        QFETCH(QStringList, found);
        BackupFile b;
        Window win(SmallTree(b));
        CFindInBackup* find = win.Find();
        QVERIFY(find && find->isVisible());
        find->NameField()->setText(name);
        find->MinSizeField()->setText(minSize);
        find->MaxSizeField()->setText(maxSize);
        // The check box decides whether a bound applies. The date field is filled only for a valid
        // time and otherwise keeps its own value, which must then not affect the search.
        find->AfterCheck()->setChecked(after.isValid());
        if (after.isValid()) find->AfterField()->setDateTime(after);
        find->BeforeCheck()->setChecked(before.isValid());
        if (before.isValid()) find->BeforeField()->setDateTime(before);
        // Return in the field starts the search, which has to be over when keyClick returns; the
        // next check holds it to that, and the results are read without waiting.
        QTest::keyClick(find->NameField(), Qt::Key_Return);
        QVERIFY(!find->Searching());
        QCOMPARE(Found(find->Results()), found);
        // Sorted both ways, each row keeps its folder.
        for (int column : {0, 0, 1}) {
            // Column 0 twice gives both directions, then column 1 once. Found() sorts its own
            // output, so this proves that names and folders stay paired, not that the rows stand
            // in a given order.
            find->Results()->SortByColumn(column);
            QCOMPARE(Found(find->Results()), found);
        }
        // Only the start is compared, since the status can go on after the count, as it does for
        // unreadable folders. Zero takes the plural: "0 entries found".
        QVERIFY2(find->StatusText().startsWith(QString::number(found.size()) + (found.size() == 1 ? " entry" : " entries") + " found"),
                 qPrintable(find->StatusText()));
        // The usual columns with the folder after them.
        QCOMPARE(find->Results()->Model()->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Folder"));
    }

    void badSizeSaysSoAndKeepsTheResults() {
        BackupFile b;
        Window win(SmallTree(b));
        CFindInBackup* find = win.Find();
        find->NameField()->setText("*.jpg");
        // A good search first, so that there is one result for the refused searches to leave in
        // place.
        find->Find();
        QCOMPARE(find->Results()->ItemCount(), 1);
        // A unit in words, a negative number, a suffix that is not taken, and a number above the
        // 64-bit maximum of 18446744073709551615, which must be refused and not wrapped to a small
        // size.
        for (const char* bad : {"12 bytes", "-5", "1T", "99999999999999999999"}) {
            find->MinSizeField()->setText(bad);
            find->Find();
            QVERIFY2(find->StatusText().contains("is not a size"), bad);
            QCOMPARE(find->Results()->ItemCount(), 1);
        }
    }

    // A folder that cannot be opened is said, and the rest is searched.
    void unreadableFolderIsSaid() {
        FakeStorage storage;
        // The test's own reference. The count must be back at this 1 once the find window is gone.
        storage.AddRef();
        storage.Add(u"kept.txt", Entry(u"kept.txt", 0), 20);
        // hidden.txt would match "*.txt", so its absence from the results shows that nothing was
        // taken from the refused folder.
        storage.AddFolder(u"locked", /*refuse=*/true).Add(u"hidden.txt", Entry(u"hidden.txt", 0), 20);
        storage.AddFolder(u"open").Add(u"deep.txt", Entry(u"deep.txt", 0), 20);
        {
            // Lives in a block of its own, so that it is destroyed, and has released the storage,
            // before the references are counted.
            CFindInBackup find;
            find.SetBackup(&storage, "own");
            find.NameField()->setText("*.txt");
            find.Find();
            QCOMPARE(Found(find.Results()), (QStringList{"/open|deep.txt", "/|kept.txt"}));
            QCOMPARE(find.StatusText(), QString("2 entries found; 1 folder could not be read"));
        }
        QCOMPARE(storage.Refs(), 1);
    }

    // Results shown while the search goes on, Stop ending it where it is; then the commands on
    // the results: Show Folder, Restore, Open.
    void stopShowFolderRestoreAndOpen() {
        BackupFile b;
        Window win(SmallTree(b));
        CFindInBackup* find = win.Find();
        // With no interval rows are shown as soon as they are found, so the first report says 1
        // and the handler can stop the search at 2 of the 7 entries.
        find->SetBatchInterval(0);
        QList<int> shown;
        connect(find, &CFindInBackup::RowsShown, find, [&](int rows) {
            shown << rows;
            // Called from inside Find(), which emits the signal while it is still searching; Stop
            // therefore has to work from within the running search.
            if (rows >= 2) find->Stop();
        });
        find->Find();
        QVERIFY(!find->Searching());
        QCOMPARE(find->Results()->ItemCount(), 2);
        QCOMPARE(shown.first(), 1);
        QVERIFY2(find->StatusText().contains("stopped before the end"), qPrintable(find->StatusText()));
        // A new search starts afresh and goes to the end.
        disconnect(find, &CFindInBackup::RowsShown, find, nullptr);
        // The handler had to be disconnected first: this search also has two results, and at the
        // second it would call Stop again.
        find->NameField()->setText("notes.txt");
        find->Find();
        QCOMPARE(find->Results()->ItemCount(), 2);
        QVERIFY(!find->StatusText().contains("stopped"));

        // Both results are called notes.txt, so the row is picked by its folder.
        int row = -1;
        for (int i = 0; i < find->Results()->ItemCount(); ++i)
            if (find->Results()->ItemText(i, 4) == "/Docs/Deep") row = i;
        win.Select(find->Results(), row);
        QCOMPARE(find->CurrentFolder(), (QStringList{"Docs", "Deep"}));
        // The signal is emitted directly in place of a button press; what is tested is the main
        // window's answer to it.
        emit find->ShowFolderRequested(find->Backup(), find->CurrentFolder());
        QCOMPARE(win.w.Tree()->currentItem()->text(0), QString("Deep"));
        QCOMPARE(win.w.Tree()->currentItem()->parent()->text(0), QString("Docs"));
        QCOMPARE(win.w.List()->ItemCount(), 1);

        QTemporaryDir out;
        win.dialogs.folder = out.path();
        emit find->RestoreRequested();
        // Runs the event loop until the file appears or the wait times out. The size then tells
        // Deep's notes.txt of 300 bytes from the top folder's of 100.
        QTRY_VERIFY(QFileInfo::exists(out.filePath("notes.txt")));
        QCOMPARE(QFileInfo(out.filePath("notes.txt")).size(), 300);

        // Copy offers the selected result; a receiver that asks for text gets its name.
        QTest::keyClick(find->Results()->DetailsView(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->mimeData()->text(), QString("notes.txt"));

        QTest::keyClick(find->Results()->DetailsView(), Qt::Key_Return);
        QCOMPARE(win.opened.size(), 1);
        QCOMPARE(QFileInfo(win.opened[0].toLocalFile()).size(), 300);
    }

    // Enter, a double click and the context menu write the entry as a paste does, read-only,
    // and hand its path to the opener; what cannot be opened is said, and nothing is handed.
    void openEntry() {
        BackupFile b;
        Window win(SmallTree(b));
        win.w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win.w));
        win.ShowFolder({"Docs"});
        CEntryList* list = win.w.List();
        // Kept to the end of the test and used again after the list has shown the top folder and
        // come back, which relies on Docs being listed in the same order each time.
        const int row = win.Row(list, "a.txt");
        QVERIFY(row >= 0);
        win.Select(list, row);
        QTreeView* view = list->DetailsView();
        view->setFocus();
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(win.opened.size(), 1);
        const QString path = win.opened[0].toLocalFile();
        QCOMPARE(QFileInfo(path).fileName(), QString("a.txt"));
        // The added "/" keeps a neighbouring folder whose name merely begins the same from
        // passing.
        QVERIFY(path.startsWith(clipboard::ProcessFolder() + "/"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The length is given because the data is binary. The file holds the entry's data alone,
        // without the header stored before it.
        QCOMPARE(file.readAll(), QByteArray("hello\n\x01\x02\x03\x04", 10));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // No write bit for owner, group or others. The mode is read because a trial write would
        // prove nothing when run as root.
        QCOMPARE(st.st_mode & 0222, 0u);

        // In viewport coordinates, which is why the mouse events below go to the viewport and not
        // to the view.
        const QRect cell = view->visualRect(list->Model()->index(row, 0));
        // The second press of a double click, as the window system delivers it after the first click.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(cell.center()), view->viewport()->mapToGlobal(QPointF(cell.center())),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &twice);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        // One more than before: the whole double click opens the entry once, and its first click
        // alone opens nothing.
        QVERIFY2(win.opened.size() == 2, qPrintable(win.w.StatusText()));
        win.w.ContextAction(res::ID_FILE_OPEN_ENTRY)->trigger();
        QCOMPARE(win.opened.size(), 3);
        for (const QUrl& url : win.opened) QVERIFY(QFileInfo::exists(url.toLocalFile()));

        // Opened copies are kept apart from the clipboard's: opening entries after a paste of
        // b.doc leaves the pasted file where the receiver was told it is.
        win.Select(list, win.Row(list, "b.doc"));
        win.w.OnCommand(res::ID_EDIT_COPY);
        // Asking the clipboard for URLs is what a pasting file manager does, and it yields the
        // path of the written b.doc.
        const QList<QUrl> pasted = QGuiApplication::clipboard()->mimeData()->urls();
        QCOMPARE(pasted.size(), 1);
        win.Select(list, row);
        win.w.OnCommand(res::ID_FILE_OPEN_ENTRY);
        win.ShowFolder({});
        for (const char* name : {"notes.txt", "Report.TXT"}) {
            win.Select(list, win.Row(list, name));
            win.w.OnCommand(res::ID_FILE_OPEN_ENTRY);
        }
        // Three opens of a.txt before the copy, one after it, then notes.txt and Report.TXT.
        QCOMPARE(win.opened.size(), 6);
        QVERIFY(QFileInfo::exists(pasted[0].toLocalFile()));
        // Still the one folder of the paste: opening entries adds none to this list.
        QCOMPARE(clipboard::PasteFolders().size(), 1);
        for (const QUrl& url : win.opened) QVERIFY(QFileInfo::exists(url.toLocalFile()));
        win.ShowFolder({"Docs"});
        win.Select(list, row);

        // No program for it: said in the status bar.
        win.openerTakes = false;
        win.w.MenuAction(res::ID_FILE_OPEN_ENTRY)->trigger();
        // The refused URL is recorded as well, so the file had been written and offered before the
        // message.
        QCOMPARE(win.opened.size(), 7);
        QVERIFY2(win.w.StatusText().contains("no program"), qPrintable(win.w.StatusText()));

        // A stream that is no backup entry is not written or handed over.
        win.ShowFolder({});
        win.Select(list, win.Row(list, "plain"));
        win.w.OnCommand(res::ID_FILE_OPEN_ENTRY);
        QCOMPARE(win.opened.size(), 7);
        QVERIFY2(win.w.StatusText().startsWith("plain cannot be opened"), qPrintable(win.w.StatusText()));
        // Nothing selected: nothing happens.
        list->Selection()->clearSelection();
        // clearSelection leaves the current index on "plain"; an invalid index takes that away
        // too, so the command finds neither a selected nor a current row.
        list->Selection()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        win.w.OnCommand(res::ID_FILE_OPEN_ENTRY);
        QCOMPARE(win.opened.size(), 7);
    }

    void parentKeysAndRefresh() {
        BackupFile b;
        Window win(SmallTree(b));
        win.w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win.w));
        QTreeWidget* tree = win.w.Tree();
        QTreeWidgetItem* top = tree->topLevelItem(0);
        // Two levels down, so that two steps reach the top item and the third has nowhere to go.
        win.ShowFolder({"Docs", "Deep"});
        // Backspace from the list, Alt+Up from the tree; at the top, nothing changes.
        win.w.List()->DetailsView()->setFocus();
        QTest::keyClick(win.w.List()->DetailsView(), Qt::Key_Backspace);
        QCOMPARE(tree->currentItem()->text(0), QString("Docs"));
        tree->setFocus();
        QTest::keyClick(tree, Qt::Key_Up, Qt::AltModifier);
        QCOMPARE(tree->currentItem(), top);
        QTest::keyClick(tree, Qt::Key_Backspace);
        QCOMPARE(tree->currentItem(), top);

        // F5 reads the folder again: a storage of our own that gains an entry meanwhile.
        FakeStorage storage;
        storage.AddRef();
        storage.Add(u"one.txt", Entry(u"one.txt", 0), 20);
        tree->clearSelection();
        win.w.Tree()->AddRoot(&storage, "own");
        QCOMPARE(win.w.List()->ItemCount(), 1);
        storage.Add(u"two.txt", Entry(u"two.txt", 0), 20);
        // The list does not follow the storage by itself; this makes the F5 below the cause of the
        // second row.
        QCOMPARE(win.w.List()->ItemCount(), 1);
        QTest::keyClick(&win.w, Qt::Key_F5);
        QCOMPARE(win.w.List()->ItemCount(), 2);
        // `storage` is declared after `win` and so is destroyed before it. The tree has to let go
        // of it here, while it still exists.
        tree->clear();
    }

    void drop_data() {
        QTest::addColumn<bool>("backup");
        QTest::newRow("a backup file") << true;
        QTest::newRow("a file that is none") << false;
    }
    void drop() {
        QFETCH(bool, backup);
        BackupFile b;
        QString path = SmallTree(b);
        QTemporaryDir dir;
        if (!backup) {
            // Carries the backup's extension, so the refusal must come from the content. The file
            // is closed at the end of this block, which puts the text on disk before the drop.
            path = dir.filePath("note.stg");
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not a compound file at all, just text\n");
        }
        Window win({});
        win.w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win.w));
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        const QPointF at = win.w.rect().center();
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&win.w, &enter);
        // Holds for both rows: any local file is accepted while dragged, and whether it is a
        // backup shows only at the drop.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&win.w, &drop);
        QCOMPARE(win.w.Tree()->topLevelItemCount(), backup ? 1 : 0);
        if (backup) {
            QCOMPARE(win.w.Tree()->topLevelItem(0)->text(0), path);
            // The dropped backup is also made current, so its top folder is the one shown.
            QCOMPARE(win.w.Tree()->currentItem(), win.w.Tree()->topLevelItem(0));
        } else {
            QVERIFY2(win.w.StatusText().contains("cannot be opened"), qPrintable(win.w.StatusText()));
        }
        // Text alone (no file) is not taken.
        QMimeData text;
        text.setText("hello");
        QDragEnterEvent other(at.toPoint(), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&win.w, &other);
        QVERIFY(!other.isAccepted());
    }
};

// Creates the QApplication the widgets need and runs the slots. The moc output is included after
// it because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(FindOpenTest)
#include "find_open_test.moc"
