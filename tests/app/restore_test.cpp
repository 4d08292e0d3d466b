// The viewer's Restore commands through the main window, with the folder dialog, the question,
// the messages and the progress display answered by the test.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <cerrno>
#include <csignal>
#include <functional>
#include <vector>
#include <sys/resource.h>

#include "app/dialogs.h"
#include "app/filter_bar.h"
#include "app/list_status.h"
#include "app/main_window.h"
#include "app/restore_command.h"
#include "app/run.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "extract/new_file.h"
#include "res/resources.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/viewer_fixture.h"

using namespace viewertest;

namespace {

// A data column of the threads that write a folder's files: one, and several at once.
void ThreadsColumn() {
    QTest::addColumn<unsigned>("threads");
    QTest::newRow("one thread") << 1u;
    QTest::newRow("four threads") << 4u;
}

class ScriptedDialogs final : public IDialogs {
public:
    QString folder;           // what the folder dialog answers ("" cancels)
    int folderAsked = 0;
    QList<restore::Answer> answers;  // for each question, in turn; No when none is left
    QStringList questions;    // "text|caption"
    QStringList messages;     // "text|caption"
    QStringList details;      // what each question and message said under its text, in turn
    QList<bool> offeredMore;  // whether each box offered the ways to stop (entries to follow)
    QList<ErrorAnswer> errorAnswers;  // for each error message, in turn; OK when none is left
    QStringList lists;        // "text|caption" of each message that lists entries (the end of a restore)
    QList<QStringList> listLines;
    int raised = 0;           // how often the boxes that are up were brought to the front
    std::function<void()> onAsk;  // run while a question or message is up
    int cancelAtUpdate = -1;  // the progress display's Cancel is pressed at this update
    int updates = 0;
    // What each update showed: entries done of all, bytes done of all.
    struct Shown {
        uint64_t entriesDone, entries, bytesDone, bytes;
    };
    std::vector<Shown> shown;
    bool progressShown = false;
    std::function<void()> onUpdate;  // run at each progress update

    QString GetOpenFileName(QWidget*, const QStringList&, const QString&) override { return QString(); }
    void ShowAbout(QWidget*) override {}
    QString GetExistingFolder(QWidget*) override {
        ++folderAsked;
        return folder;
    }
    restore::Answer AskOverwrite(const QString& text, const QString& caption, const QString& detail, bool more) override {
        questions << text + "|" + caption;
        details << detail;
        offeredMore << more;
        if (onAsk) onAsk();
        return answers.isEmpty() ? restore::Answer::No : answers.takeFirst();
    }
    ErrorAnswer ShowError(const QString& text, const QString& caption, const QString& detail, bool more) override {
        messages << text + "|" + caption;
        details << detail;
        offeredMore << more;
        if (onAsk) onAsk();
        return errorAnswers.isEmpty() ? ErrorAnswer::Ok : errorAnswers.takeFirst();
    }
    void ShowList(const QString& text, const QString& caption, const QStringList& lines, bool) override {
        lists << text + "|" + caption;
        listLines << lines;
    }
    void RaiseBoxes() override { ++raised; }
    std::unique_ptr<restore::IJobProgress> ShowProgress(QWidget*) override {
        progressShown = true;
        return std::make_unique<Progress>(*this);
    }

private:
    class Progress final : public restore::IJobProgress {
    public:
        explicit Progress(ScriptedDialogs& d) : m_d(d) {}
        void Update(uint64_t entriesDone, uint64_t entries, uint64_t bytesDone, uint64_t bytes) override {
            ++m_d.updates;
            m_d.shown.push_back({entriesDone, entries, bytesDone, bytes});
            if (m_d.onUpdate) m_d.onUpdate();
        }
        bool Cancelled() override { return m_d.cancelAtUpdate >= 0 && m_d.updates >= m_d.cancelAtUpdate; }

    private:
        ScriptedDialogs& m_d;
    };
};

const QString kCreate = "Create file error|Error";
const QString kCopy = "Copy file error|Error";
const QString kQuestion = "A same name file already exists, overwrite?|Confirm Overwrite";

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}
QStringList Files(const QString& dir) { return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name); }

// The window with one backup open and the folder `folder` of its top item selected.
struct Window {
    ScriptedDialogs dialogs;
    CMainWindow w{dialogs};
    explicit Window(const QString& backup) {
        w.Create();
        w.Restore()->SetPumpInterval(0);
        w.Tree()->OpenFile(backup);
    }
    void ShowFolder(const QString& label) {
        QTreeWidgetItem* top = w.Tree()->topLevelItem(0);
        for (int i = 0; i < top->childCount(); ++i)
            if (top->child(i)->text(0) == label) w.Tree()->setCurrentItem(top->child(i));
    }
    // Selects the items whose labels are given (all of them when none is).
    void Select(const QStringList& labels = {}) {
        QItemSelectionModel* sel = w.List()->Selection();
        sel->clearSelection();
        for (int i = 0; i < w.List()->ItemCount(); ++i)
            if (labels.isEmpty() || labels.contains(w.List()->ItemText(i, 0)))
                sel->select(w.List()->Model()->index(i, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
};

// Three entries a.txt, b.txt, c.txt, each already in the folder with other bytes.
struct ThreeExisting {
    BackupFile b;
    QTemporaryDir out;
    std::unique_ptr<Window> win;
    QStringList order;  // the names in the order the restore takes them
    ThreeExisting() {
        for (const char16_t* n : {u"a", u"b", u"c"}) b.EntryIn(0, n, Civil(2024, 1, 2), 20, std::u16string(n) + u".txt");
        win = std::make_unique<Window>(b.Write());
        for (const char* n : {"a", "b", "c"}) WriteFile(out.filePath(QString(n) + ".txt"), QByteArray("old ") + n);
        win->Select();
        win->dialogs.folder = out.path();
        for (int i = 0; i < win->w.List()->ItemCount(); ++i) order << win->w.List()->ItemText(i, 0) + ".txt";
    }
    // "new" for a replaced file, "old" for one kept.
    QString State(const QString& name) const {
        const QByteArray bytes = ReadFile(out.filePath(name));
        return bytes == QByteArray(20, 0x5A) ? "new" : bytes.startsWith("old ") ? "old" : "other: " + bytes;
    }
    QStringList States() const {
        QStringList states;
        for (const QString& name : order) states << State(name);
        return states;
    }
};

// The toolkit's own boxes, with the folder dialog answered by the test.
class RealBoxes final : public IDialogs {
public:
    QString folder;
    CQtDialogs qt;
    QString GetOpenFileName(QWidget*, const QStringList&, const QString&) override { return QString(); }
    void ShowAbout(QWidget*) override {}
    QString GetExistingFolder(QWidget*) override { return folder; }
    restore::Answer AskOverwrite(const QString& t, const QString& c, const QString& d, bool more) override { return qt.AskOverwrite(t, c, d, more); }
    ErrorAnswer ShowError(const QString& t, const QString& c, const QString& d, bool more) override { return qt.ShowError(t, c, d, more); }
    void ShowList(const QString& t, const QString& c, const QStringList& lines, bool warning) override { qt.ShowList(t, c, lines, warning); }
    void DismissBoxes() override { qt.DismissBoxes(); }
    void RaiseBoxes() override { qt.RaiseBoxes(); }
};

// A window closed in an earlier test ended the program's loop (QCoreApplication::exit), which
// in the program ends every event loop, a box's too; the application's loop is run once, so that
// loops run again.
void AfterAnEarlierClose() {
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

// Answers each message box that comes up, as a user would, and keeps what it showed.
struct BoxWatcher {
    struct Seen {
        QString text, informative, detailed;
        QStringList buttons;
        QSize size;
    };
    QList<Seen> seen;
    std::function<void(QMessageBox*)> answer;
    QTimer timer;
    explicit BoxWatcher(std::function<void(QMessageBox*)> a) : answer(std::move(a)) {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(top);
                if (!box || !box->isVisible() || box->property("seen").toBool()) continue;
                box->setProperty("seen", true);
                Seen s{box->text(), box->informativeText(), box->detailedText(), {}, box->size()};
                for (QAbstractButton* b : box->buttons()) s.buttons << b->text().remove('&');
                seen << s;
                answer(box);
            }
        });
        timer.start();
    }
};

}  // namespace

class RestoreTest : public QObject {
    Q_OBJECT

private slots:
    void nothingSelectedOrCancelledDoesNothing() {
        BackupFile b;
        b.EntryIn(0, u"a", Civil(2024, 1, 2), 10, u"a.txt");
        Window win(b.Write());
        QTemporaryDir out;
        win.dialogs.folder = out.path();
        QVERIFY(win.w.OnCommand(res::ID_FILE_RESTORE));
        QCOMPARE(win.dialogs.folderAsked, 0);
        win.Select();
        win.dialogs.folder.clear();
        win.w.MenuAction(res::ID_FILE_RESTORE)->trigger();
        QCOMPARE(win.dialogs.folderAsked, 1);
        QVERIFY(Files(out.path()).isEmpty());
        // Ctrl+S and the context menu's item do the same.
        win.dialogs.folder = out.path();
        win.w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win.w));
        QTest::keyClick(&win.w, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(win.dialogs.folderAsked, 2);
        QCOMPARE(Files(out.path()), QStringList{"a.txt"});
        QCOMPARE(win.w.ContextAction(res::ID_FILE_RESTORE)->text(), QString("&Restore Files"));
        QFile::remove(out.filePath("a.txt"));
        win.w.ContextAction(res::ID_FILE_RESTORE)->trigger();
        QCOMPARE(Files(out.path()), QStringList{"a.txt"});
        QVERIFY(win.dialogs.messages.isEmpty() && win.dialogs.questions.isEmpty());
        // A folder path that ends with its separator names the same folder.
        QFile::remove(out.filePath("a.txt"));
        win.dialogs.folder = out.path() + "/";
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(Files(out.path()), QStringList{"a.txt"});
    }

    // Edit > Find narrows the list, and what Restore and the status bar take is what is shown:
    // select-all takes the rows left, Escape empties and hides the field and brings every row
    // back with the selection as it was.
    void findNarrowsWhatRestoreTakes() {
        BackupFile b;
        for (const char16_t* n : {u"a.txt", u"b.doc", u"c.TXT", u"notes.txt.bak"}) b.EntryIn(0, n, Civil(2024, 1, 2), 10);
        Window win(b.Write());
        QTemporaryDir out;
        win.dialogs.folder = out.path();
        win.w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win.w));
        QTRY_COMPARE(win.w.ListStatus()->text(), QString("4 entries"));
        QVERIFY(!win.w.FilterBar()->isVisible());
        QTest::keyClick(&win.w, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(win.w.FilterBar()->isVisible());
        QTRY_VERIFY(win.w.FilterBar()->Field()->hasFocus());
        QTest::keyClicks(win.w.FilterBar()->Field(), "*.txt");
        QCOMPARE(win.w.List()->ItemCount(), 2);
        QTRY_COMPARE(win.w.ListStatus()->text(), QString("2 of 4 entries shown"));
        win.w.List()->CurrentView()->selectAll();
        QTRY_COMPARE(win.w.ListStatus()->text(), QString("2 of 2 selected, 20 bytes"));
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(Files(out.path()), (QStringList{"a.txt", "c.TXT"}));
        QTest::keyClick(win.w.FilterBar()->Field(), Qt::Key_Escape);
        QVERIFY(!win.w.FilterBar()->isVisible());
        QVERIFY(win.w.FilterBar()->Field()->text().isEmpty());
        QCOMPARE(win.w.List()->ItemCount(), 4);
        QTRY_COMPARE(win.w.ListStatus()->text(), QString("2 of 4 selected, 20 bytes"));
        // Ctrl+F again finds the field empty; a folder with nothing selected says its count.
        win.w.OnCommand(res::ID_EDIT_FIND);
        QVERIFY(win.w.FilterBar()->isVisible() && win.w.FilterBar()->Field()->text().isEmpty());
        win.w.List()->Selection()->clearSelection();
        QTRY_COMPARE(win.w.ListStatus()->text(), QString("4 entries"));
    }

    // An item without an entry stream is passed over without a word, also when it is the only
    // one selected (the folder dialog is still shown).
    void itemWithoutEntryAlone() {
        BackupFile b;
        b.Stream(0, u"noheader", {1, 2, 3});
        Window win(b.Write());
        QTemporaryDir out;
        win.dialogs.folder = out.path();
        win.Select();
        QCOMPARE(win.w.List()->GetSelectedCount(), 1);
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(win.dialogs.folderAsked, 1);
        QVERIFY(Files(out.path()).isEmpty());
        QVERIFY(win.dialogs.messages.isEmpty());
    }

    // Every row of the failure table, side by side in one selection: each entry is handled on
    // its own, and nothing is said at the end.
    void eachEntryOnItsOwn() {
        BackupFile b;
        b.EntryIn(0, u"e0", Civil(2024, 1, 2), 0, u"empty.txt");
        b.EntryIn(0, u"e1", Civil(2024, 1, 2), 1024, u"k1.bin");
        b.EntryIn(0, u"e2", Civil(2024, 1, 2), 3072, u"k3.bin");
        char16_t tag = u'0';
        for (std::u16string bad : {u"..", u".", u"x:y", u"a/b", u"a\\b"}) b.EntryIn(0, std::u16string(u"bad") + tag++, Civil(2024, 1, 2), 5, bad);
        b.Stream(0, u"noheader", {1, 2, 3});
        b.EntryIn(0, u"n", Civil(2024, 1, 2), 7, u"no.txt");
        b.EntryIn(0, u"y", Civil(2024, 1, 2), 8, u"yes.txt");
        b.Stream(0, u"r", Entry(u"ro.txt", Civil(2024, 1, 2), Bytes(9), 0x21));
        b.EntryIn(0, u"d", Civil(2024, 1, 2), 5, u"dir");
        Window win(b.Write());
        QTemporaryDir out;
        WriteFile(out.filePath("no.txt"), "old no");
        WriteFile(out.filePath("yes.txt"), "old yes");
        QDir(out.path()).mkdir("dir");
        win.Select();
        win.dialogs.folder = out.path();
        // In item order: y, r, n, ... (items stand in the reverse of the file's order).
        QStringList order;
        for (int i = 0; i < win.w.List()->ItemCount(); ++i) order << win.w.List()->ItemText(i, 0);
        QCOMPARE(order.indexOf("y") < order.indexOf("n"), true);
        win.dialogs.answers = {restore::Answer::Yes, restore::Answer::No};  // yes.txt: Yes; no.txt: No
        win.w.OnCommand(res::ID_FILE_RESTORE);

        QCOMPARE(win.dialogs.questions, (QStringList{kQuestion, kQuestion}));
        // Five bad names and the folder in the way; nothing else is said.
        QCOMPARE(win.dialogs.messages, QStringList(6, kCreate));
        QCOMPARE(Files(out.path()), (QStringList{"dir", "empty.txt", "k1.bin", "k3.bin", "no.txt", "ro.txt", "yes.txt"}));
        QCOMPARE(ReadFile(out.filePath("empty.txt")), QByteArray());
        QCOMPARE(ReadFile(out.filePath("k1.bin")), QByteArray(1024, 0x5A));
        QCOMPARE(ReadFile(out.filePath("k3.bin")), QByteArray(3072, 0x5A));
        QCOMPARE(ReadFile(out.filePath("no.txt")), QByteArray("old no"));
        QCOMPARE(ReadFile(out.filePath("yes.txt")), QByteArray(8, 0x5A));
        // The read-only attribute: no write permission; no other bit shows.
        QCOMPARE(QFileInfo(out.filePath("ro.txt")).permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        QCOMPARE(QFileInfo(out.filePath("k1.bin")).permissions() & QFile::WriteOwner, QFile::WriteOwner);
        // The file's time is the file system's, not the entry's.
        QVERIFY(QFileInfo(out.filePath("k1.bin")).lastModified().date().year() > 2024);
        QVERIFY(QDir(out.filePath("dir")).isEmpty());

        // Again, ro.txt alone, over a read-only file with other bytes: asked, then Yes keeps the
        // file as it was, and says so.
        const QString ro = out.filePath("ro.txt");
        QVERIFY(QFile::setPermissions(ro, QFile::ReadOwner | QFile::WriteOwner));
        WriteFile(ro, "old read-only");
        QVERIFY(QFile::setPermissions(ro, QFile::ReadOwner));
        win.Select({"r"});
        win.dialogs.questions.clear();
        win.dialogs.messages.clear();
        win.dialogs.answers = {restore::Answer::Yes};
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(win.dialogs.questions, QStringList{kQuestion});
        QCOMPARE(win.dialogs.messages, QStringList{kCreate});
        QCOMPARE(win.dialogs.details.last(),
                 "File: ro.txt\nFolder: " + QFileInfo(out.path()).canonicalFilePath() + "\nCause: The file is read-only");
        QCOMPARE(ReadFile(ro), QByteArray("old read-only"));
        QCOMPARE(Files(out.path()).size(), 7);
    }

    // A write that fails (here the file size limit) is "Copy file error"; after a confirmed
    // overwrite the old file stays, and no partial file is left either way.
    void copyErrorKeepsTheOldFile() {
        BackupFile b;
        b.EntryIn(0, u"big", Civil(2024, 1, 2), 300000, u"big.bin");
        b.EntryIn(0, u"old", Civil(2024, 1, 2), 300000, u"old.bin");
        b.EntryIn(0, u"small", Civil(2024, 1, 2), 10, u"small.bin");
        Window win(b.Write());
        QTemporaryDir out;
        WriteFile(out.filePath("old.bin"), "the old content");
        win.Select();
        win.dialogs.folder = out.path();
        win.dialogs.answers = {restore::Answer::Yes};
        varnex_test::WithFileSizeLimit(100000, [&] { win.w.OnCommand(res::ID_FILE_RESTORE); });
        QCOMPARE(win.dialogs.messages, (QStringList{kCopy, kCopy}));
        QCOMPARE(Files(out.path()), (QStringList{"old.bin", "small.bin"}));
        QCOMPARE(ReadFile(out.filePath("old.bin")), QByteArray("the old content"));
    }

    // Two entries whose chains cross (a damaged file): the later one is "Copy file error", and
    // no file of it is left, rather than the other entry's data under its name.
    void crossLinkedEntryIsCopyError() {
        BackupFile b;
        const uint32_t first = b.Stream(0, u"a", Entry(u"a.bin", Civil(2024, 1, 2), cfbtest::Pattern(6000, 1)));
        const uint32_t second = b.Stream(0, u"b", Entry(u"b.bin", Civil(2024, 1, 2), cfbtest::Pattern(6000, 2)));
        cfbtest::CfbImage image = b.builder.Build();
        // The second chain runs into the first after its fourth sector.
        image.SetFat(image.ChainOf(second)[3], image.ChainOf(first)[4]);
        Window win(b.Write(image));
        QTemporaryDir out;
        win.Select();
        QCOMPARE(win.w.List()->ItemCount(), 2);
        win.dialogs.folder = out.path();
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(win.dialogs.messages, QStringList{kCopy});
        QCOMPARE(Files(out.path()), QStringList{"a.bin"});
        const std::vector<uint8_t> a = cfbtest::Pattern(6000, 1);
        QCOMPARE(ReadFile(out.filePath("a.bin")), QByteArray(reinterpret_cast<const char*>(a.data()), 6000));
    }

    // A backup cut short inside an entry: the viewer does not list an entry whose data runs past
    // the end of the file, and one listed before the file was cut is "Copy file error", with no
    // file of it left (the bytes that exist are varnex-cli's salvage, never the viewer's).
    void entryTheBackupEndsInsideIsCopyError() {
        BackupFile b;
        b.Stream(0, u"a", Entry(u"a.bin", Civil(2024, 1, 2), cfbtest::Pattern(6000, 1)));
        b.Stream(0, u"b", Entry(u"b.bin", Civil(2024, 1, 2), cfbtest::Pattern(6000, 2)));
        cfbtest::CfbImage image = b.builder.Build();
        const QString path = b.Write(image);
        // The streams come after the tables, "b" last: the cut goes through its data.
        const qint64 cut = static_cast<qint64>(image.bytes.size()) - 2000;
        {
            cfbtest::CfbImage shorter = image;
            shorter.Truncate(static_cast<uint64_t>(cut));
            BackupFile again;
            Window win(again.Write(shorter));
            win.Select();
            QCOMPARE(win.w.List()->ItemCount(), 1);
        }
        Window win(path);
        win.Select();
        QCOMPARE(win.w.List()->ItemCount(), 2);
        QVERIFY(QFile::resize(path, cut));
        QTemporaryDir out;
        win.dialogs.folder = out.path();
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(win.dialogs.messages, QStringList{kCopy});
        QCOMPARE(Files(out.path()), QStringList{"a.bin"});
    }

    // An entry named like the backup, restored beside it: even a confirmed overwrite leaves the
    // backup as it is (and says nothing, as for any file that cannot be replaced).
    void theBackupItselfIsNeverReplaced() {
        // A temporary backup first, for its name; then the backup to read is written over it, with
        // an entry that carries that name.
        BackupFile b;
        b.EntryIn(0, u"other", Civil(2024, 1, 2), 10, u"other.txt");
        const QString path = b.Write();
        const QFileInfo backup(path);
        BackupFile named;
        named.EntryIn(0, u"self", Civil(2024, 1, 2), 100, backup.fileName().toStdU16String());
        named.EntryIn(0, u"other", Civil(2024, 1, 2), 10, u"other.txt");
        const std::vector<uint8_t> bytes = named.builder.Build().bytes;
        WriteFile(path, QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        const QByteArray before = ReadFile(path);

        Window win(path);
        win.Select();
        win.dialogs.folder = backup.absolutePath();
        win.dialogs.answers = {restore::Answer::Yes};
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(win.dialogs.questions, (QStringList{kQuestion}));
        QCOMPARE(win.dialogs.messages, QStringList());
        QCOMPARE(ReadFile(path), before);
        QCOMPARE(ReadFile(backup.absoluteDir().filePath("other.txt")).size(), qsizetype(10));
        QFile::remove(backup.absoluteDir().filePath("other.txt"));
    }

    // Cancel in the middle of a big entry: its partial copy goes, and no entry after it is begun.
    void cancelStopsAndLeavesNoPartialFile() {
        BackupFile b;
        b.EntryIn(0, u"a", Civil(2024, 1, 2), 64 << 20, u"big.bin");
        b.EntryIn(0, u"b", Civil(2024, 1, 2), 10, u"after.txt");
        Window win(b.Write());
        QTemporaryDir out;
        win.w.Restore()->SetProgressDelay(0);
        win.Select();
        win.dialogs.folder = out.path();
        // Updates: after.txt's bytes, after.txt done, then the big entry's steps of at most 4 MiB.
        win.dialogs.cancelAtUpdate = 4;
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QVERIFY(win.dialogs.progressShown);
        QVERIFY2(win.dialogs.updates < 8, "stopped inside the big entry");
        QVERIFY(!win.w.Restore()->Running());
        // Two entries, 64 MiB and 10 bytes, in every update; after.txt done first, then the big
        // entry's bytes coming in.
        QCOMPARE(win.dialogs.shown.size(), std::size_t(win.dialogs.updates));
        for (const ScriptedDialogs::Shown& s : win.dialogs.shown) {
            QCOMPARE(s.entries, uint64_t{2});
            QCOMPARE(s.bytes, uint64_t{(64 << 20) + 10});
        }
        QCOMPARE(win.dialogs.shown[1].entriesDone, uint64_t{1});
        QCOMPARE(win.dialogs.shown[1].bytesDone, uint64_t{10});
        QVERIFY(win.dialogs.shown.back().bytesDone > 10);
        QCOMPARE(win.dialogs.shown.back().entriesDone, uint64_t{1});
        // "b" stands first in the list, so it was done before the big one was cancelled.
        QCOMPARE(Files(out.path()), QStringList{"after.txt"});
        QVERIFY(win.dialogs.messages.isEmpty());
        // What the stopped restore left, in one box.
        QCOMPARE(win.dialogs.lists, QStringList{"The restore was stopped: 1 of 2 files were restored in " +
                                                QFileInfo(out.path()).canonicalFilePath() + ".|Restore"});
        // A short restore shows no progress display.
        ScriptedDialogs& d = win.dialogs;
        d.progressShown = false;
        d.cancelAtUpdate = -1;
        win.w.Restore()->SetProgressDelay(1000);
        win.Select({"b"});
        d.answers = {restore::Answer::Yes};
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QVERIFY(!d.progressShown);

        // Closing the window stops a running restore the same way.
        QFile::remove(out.filePath("after.txt"));
        win.w.Restore()->SetProgressDelay(0);
        win.Select({"a"});
        d.updates = 0;
        d.onUpdate = [&win, &d] {
            if (d.updates == 2) win.w.close();
        };
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QVERIFY2(d.updates < 6, "stopped inside the big entry");
        QVERIFY(Files(out.path()).isEmpty());
        // The window is gone: nothing more is said.
        QCOMPARE(d.lists.size(), 1);
    }

    // The question names the file and, with more entries to follow, offers the ways to answer
    // for all of them or to stop; each answer does what it says for this and the later entries.
    void overwriteQuestionAnswers() {
        using A = restore::Answer;
        struct Case {
            const char* name;
            QList<A> answers;
            int asked;
            QStringList states;  // of the files in restore order
        } cases[] = {
            {"yes, no, yes", {A::Yes, A::No, A::Yes}, 3, {"new", "old", "new"}},
            {"yes to all", {A::YesToAll}, 1, {"new", "new", "new"}},
            {"no, then yes to all", {A::No, A::YesToAll}, 2, {"old", "new", "new"}},
            {"no to all", {A::NoToAll}, 1, {"old", "old", "old"}},
            {"yes, then cancel", {A::Yes, A::Cancel}, 2, {"new", "old", "old"}},
            {"cancel at once", {A::Cancel}, 1, {"old", "old", "old"}},
        };
        for (const Case& c : cases) {
            ThreeExisting t;
            t.win->dialogs.answers = c.answers;
            t.win->w.OnCommand(res::ID_FILE_RESTORE);
            QVERIFY2(t.win->dialogs.questions == QStringList(c.asked, kQuestion), c.name);
            QVERIFY2(t.States() == c.states, qPrintable(QString(c.name) + ": " + t.States().join(',')));
            // More entries follow each question but the last entry's.
            for (int i = 0; i < c.asked; ++i) QCOMPARE(t.win->dialogs.offeredMore[i], i + 1 < 3);
            // Under the text: the entry's name and the folder.
            QCOMPARE(t.win->dialogs.details[0], "File: " + t.order[0] + "\nFolder: " + QFileInfo(t.out.path()).canonicalFilePath());
            QVERIFY(t.win->dialogs.messages.isEmpty());
            QCOMPARE(Files(t.out.path()), (QStringList{"a.txt", "b.txt", "c.txt"}));
            QVERIFY(!t.win->w.Restore()->Running());
        }
        // A single entry: the question with Yes and No alone.
        ThreeExisting one;
        one.win->Select({"b"});
        one.win->dialogs.answers = {A::Yes};
        one.win->w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(one.win->dialogs.offeredMore, QList<bool>{false});
        QCOMPARE(one.State("b.txt"), QString("new"));
    }

    // Replaced files wait for one flush of the file system before their renames; when that
    // flush fails, each old file stays as it was, nothing of the new ones is left, and the user
    // is told of each, after the restore had counted them as done.
    void aReplacementThatFailsAtItsFlushIsSaid() {
        ThreeExisting t;
        restore::SetFlush(nullptr, [](int) {
            errno = EIO;
            return -1;
        });
        t.win->dialogs.answers = {restore::Answer::YesToAll};
        t.win->w.OnCommand(res::ID_FILE_RESTORE);
        restore::SetFlush(nullptr, nullptr);
        QCOMPARE(t.States(), (QStringList{"old", "old", "old"}));
        QCOMPARE(Files(t.out.path()), (QStringList{"a.txt", "b.txt", "c.txt"}));
        QCOMPARE(t.win->dialogs.messages, QStringList(3, kCopy));
        for (const QString& d : t.win->dialogs.details.mid(1)) QVERIFY2(d.endsWith("\nCause: Write failed: Input/output error"), qPrintable(d));
        // The same with the flush working: all three replaced, nothing said.
        ThreeExisting again;
        again.win->dialogs.answers = {restore::Answer::YesToAll};
        again.win->w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(again.States(), (QStringList{"new", "new", "new"}));
        QVERIFY(again.win->dialogs.messages.isEmpty());
    }

    // Closing the main window while the question is up stops the restore, whatever the box
    // answers, and nothing of the entry is written.
    void closingTheWindowDuringTheQuestion() {
        ThreeExisting t;
        int closes = 0;
        t.win->dialogs.onAsk = [&] {
            ++closes;
            t.win->w.close();
        };
        t.win->dialogs.answers = {restore::Answer::Yes, restore::Answer::Yes, restore::Answer::Yes};
        t.win->w.show();
        t.win->w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(closes, 1);
        QCOMPARE(t.States(), (QStringList{"old", "old", "old"}));
        QVERIFY(!t.win->w.isVisible());
        QVERIFY(!t.win->w.Restore()->Running());
    }

    // The error boxes name the file and the cause; with more entries to follow they offer Cancel,
    // which stops the restore there.
    void errorBoxesNameTheFileAndCanStop() {
        BackupFile b;
        b.EntryIn(0, u"bad", Civil(2024, 1, 2), 5, u"x:y");
        b.EntryIn(0, u"p", Civil(2024, 1, 2), 5, u"p.txt");
        b.EntryIn(0, u"q", Civil(2024, 1, 2), 5, u"q.txt");
        Window win(b.Write());
        QTemporaryDir out;
        win.dialogs.folder = out.path();
        QStringList order;
        for (int i = 0; i < win.w.List()->ItemCount(); ++i) order << win.w.List()->ItemText(i, 0);
        // The bad name first, then one more: its box offers Cancel, and Cancel stops the rest.
        const QString other = order.indexOf("bad") < order.indexOf("p") ? "p" : "q";
        win.Select({"bad", other});
        win.dialogs.errorAnswers = {ErrorAnswer::Cancel};
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(win.dialogs.messages, QStringList{kCreate});
        QCOMPARE(win.dialogs.offeredMore, QList<bool>{order.indexOf("bad") < order.indexOf(other)});
        QCOMPARE(win.dialogs.details[0], "File: x:y\nFolder: " + QFileInfo(out.path()).canonicalFilePath() +
                                             "\nCause: The name holds a \":\"");
        if (order.indexOf("bad") < order.indexOf(other)) QVERIFY(Files(out.path()).isEmpty());
        // Alone, the same entry gives the box with OK only.
        win.Select({"bad"});
        win.dialogs.messages.clear();
        win.dialogs.offeredMore.clear();
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(win.dialogs.messages, QStringList{kCreate});
        QCOMPARE(win.dialogs.offeredMore, QList<bool>{false});
    }

    // Yes to All over an earlier restore in which one file is read-only: that file is not
    // replaced, and the user is told which and why; the others are replaced.
    void yesToAllKeepsAReadOnlyFileAndSaysSo() {
        BackupFile b;
        const uint32_t docs = b.Folder(0, u"Docs");
        for (const char16_t* n : {u"a", u"b", u"c"}) b.EntryIn(docs, n, Civil(2024, 1, 2), 20, std::u16string(n) + u".txt");
        Window win(b.Write());
        QTemporaryDir out;
        QDir(out.path()).mkpath("Docs");
        for (const char* n : {"a", "b", "c"}) WriteFile(out.filePath(QString("Docs/") + n + ".txt"), "OLD CONTENT");
        QVERIFY(QFile::setPermissions(out.filePath("Docs/b.txt"), QFile::ReadOwner | QFile::ReadGroup));
        win.dialogs.folder = out.path();
        win.dialogs.answers = {restore::Answer::YesToAll};
        win.ShowFolder("Docs");
        win.w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
        QCOMPARE(win.dialogs.questions, QStringList{kQuestion});
        QCOMPARE(win.dialogs.messages, QStringList{kCreate});
        const QString docsPath = QFileInfo(out.path()).canonicalFilePath() + "/Docs";
        QCOMPARE(win.dialogs.details.last(), "File: b.txt\nFolder: " + docsPath + "\nCause: The file is read-only");
        QCOMPARE(ReadFile(out.filePath("Docs/b.txt")), QByteArray("OLD CONTENT"));
        QCOMPARE(ReadFile(out.filePath("Docs/a.txt")), QByteArray(20, 0x5A));
        QCOMPARE(ReadFile(out.filePath("Docs/c.txt")), QByteArray(20, 0x5A));
        QCOMPARE(Files(out.filePath("Docs")), (QStringList{"a.txt", "b.txt", "c.txt"}));
        // A restore that went to its end with its errors said one by one says nothing more.
        QVERIFY(win.dialogs.lists.isEmpty());
    }

    // Errors at scale in a new folder (restored under a hidden name until complete): each box
    // names the folder the user will find, a folder that cannot be made is named as the folder,
    // Skip All keeps the later errors for one box at the end, and a stopped restore says how
    // many of how many files it restored, and where.
    void skipAllAndWhatAStoppedRestoreLeft_data() { ThreadsColumn(); }
    void skipAllAndWhatAStoppedRestoreLeft() {
        BackupFile b;
        const uint32_t docs = b.Folder(0, u"Docs");
        b.EntryIn(docs, u"g1", Civil(2024, 1, 2), 10, u"good1.txt");
        b.EntryIn(docs, u"g2", Civil(2024, 1, 2), 10, u"good2.txt");
        char16_t tag = u'0';
        for (std::u16string bad : {u"..", u"x:y", u"a/b", u"a\\b"}) b.EntryIn(docs, std::u16string(u"bad") + tag++, Civil(2024, 1, 2), 5, bad);
        const uint32_t refused = b.Folder(docs, u"p:q");
        b.EntryIn(refused, u"lost", Civil(2024, 1, 2), 5, u"lost.txt");
        const QString backup = b.Write();
        using E = ErrorAnswer;
        struct Case {
            const char* what;
            QList<E> answers;
            int boxes;       // error boxes shown
            bool stopped;
            int listed;      // errors in the box at the end (-1: no such box)
        } cases[] = {
            {"OK to each", {}, 5, false, -1},
            {"Skip All at the first", {E::SkipAll}, 1, false, 4},
            {"OK, then Skip All", {E::Ok, E::SkipAll}, 2, false, 3},
            {"Cancel at the first", {E::Cancel}, 1, true, 0},
        };
        QFETCH(unsigned, threads);
        for (const Case& c : cases) {
            Window win(backup);
            win.w.Restore()->SetThreads(threads);
            QTemporaryDir out;
            const QString docsPath = QFileInfo(out.path()).canonicalFilePath() + "/Docs";
            win.dialogs.folder = out.path();
            win.dialogs.errorAnswers = c.answers;
            win.ShowFolder("Docs");
            win.w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
            QVERIFY2(win.dialogs.messages == QStringList(c.boxes, kCreate), c.what);
            for (int i = 0; i < c.boxes; ++i) {
                const QString& d = win.dialogs.details[i];
                QVERIFY2(!d.contains(".varnex-"), qPrintable(d));
                // An entry: its file and the folder; the refused folder: the folder alone.
                const bool folder = d.startsWith("Folder: " + docsPath + "/p:q\nCause: ");
                QVERIFY2(folder || (d.startsWith("File: ") && d.contains("\nFolder: " + docsPath + "\nCause: ")), qPrintable(d));
                // More follow each box but maybe the last (the last entry's).
                QVERIFY2(i + 1 == c.boxes || win.dialogs.offeredMore[i], c.what);
            }
            const qsizetype restored = Files(out.filePath("Docs")).size();
            QVERIFY2(c.stopped ? restored <= 2 : restored == 2, c.what);
            // A stopped restore leaves its folder under its name, with the files complete so far.
            QVERIFY2(QFileInfo(out.filePath("Docs")).isDir(), c.what);
            if (c.listed < 0) {
                QVERIFY2(win.dialogs.lists.isEmpty(), c.what);
                continue;
            }
            QCOMPARE(win.dialogs.lists.size(), 1);
            const QString counts = QString("%1 of 7 files were restored in %2.").arg(restored).arg(docsPath);
            const QString expected = c.stopped ? "The restore was stopped: " + counts : counts + " These could not be restored:";
            QCOMPARE(win.dialogs.lists[0], expected + "|Restore");
            QCOMPARE(win.dialogs.listLines[0].size(), c.listed);
            for (const QString& line : win.dialogs.listLines[0]) QVERIFY2(line.startsWith(docsPath + "/"), qPrintable(line));
        }
    }

    // Cancel while many files of a new folder are written at once: every file there is whole,
    // no hidden name is left, and the end says as many files as there are.
    void cancelWithManyFilesInFlight_data() { ThreadsColumn(); }
    void cancelWithManyFilesInFlight() {
        BackupFile b;
        const uint32_t docs = b.Folder(0, u"Docs");
        constexpr int kEntries = 600;
        for (int i = 0; i < kEntries; ++i) {
            const std::u16string n = u"e" + QString::number(i).toStdU16String();
            b.EntryIn(docs, n, Civil(2024, 1, 2), (i % 50 == 0 ? 256 << 10 : 3000) + i, n + u".bin");
        }
        Window win(b.Write());
        QFETCH(unsigned, threads);
        win.w.Restore()->SetThreads(threads);
        QTemporaryDir out;
        win.w.Restore()->SetProgressDelay(0);
        win.w.Restore()->SetPumpInterval(0);
        win.dialogs.folder = out.path();
        win.dialogs.cancelAtUpdate = 40;
        win.ShowFolder("Docs");
        win.w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
        QStringList all;
        QDirIterator it(out.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) all << it.next();
        for (const QString& p : all) QVERIFY2(!QFileInfo(p).fileName().startsWith(".varnex-"), qPrintable(p));
        const QStringList files = Files(out.filePath("Docs"));
        QVERIFY2(files.size() > 0 && files.size() < kEntries, qPrintable(QString::number(files.size())));
        for (const QString& f : files) {
            const int i = f.mid(1, f.indexOf('.') - 1).toInt();
            QCOMPARE(QFileInfo(out.filePath("Docs/" + f)).size(), qint64((i % 50 == 0 ? 256 << 10 : 3000) + i));
        }
        QCOMPARE(win.dialogs.lists.size(), 1);
        const QString docsPath = QFileInfo(out.path()).canonicalFilePath() + "/Docs";
        QCOMPARE(win.dialogs.lists[0],
                 QString("The restore was stopped: %1 of %2 files were restored in %3.|Restore").arg(files.size()).arg(kEntries).arg(docsPath));
    }

    // A second Restore while the first waits on its question starts nothing: the waiting box
    // comes to the front.
    void secondRestoreWhileAQuestionWaits() {
        ThreeExisting t;
        t.win->dialogs.onAsk = [&] {
            t.win->w.OnCommand(res::ID_FILE_RESTORE);
            t.win->w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
        };
        t.win->w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(t.win->dialogs.folderAsked, 1);
        QCOMPARE(t.win->dialogs.questions.size(), 3);
        QCOMPARE(t.win->dialogs.raised, 6);
    }

    // The toolkit's error boxes: Escape and the close box mean OK (the restore goes on, and each
    // bad entry is said), with Skip All and Cancel as buttons of their own while more follow.
    void escapeOrCloseOnAnErrorBoxIsOk() {
        BackupFile b;
        b.EntryIn(0, u"bad1", Civil(2024, 1, 2), 5, u"x:y");
        b.EntryIn(0, u"bad2", Civil(2024, 1, 2), 5, u"..");
        b.EntryIn(0, u"good", Civil(2024, 1, 2), 5, u"good.txt");
        const QString backup = b.Write();
        AfterAnEarlierClose();
        for (const bool escape : {true, false}) {
            RealBoxes dialogs;
            CMainWindow w(dialogs);
            w.Create();
            w.Tree()->OpenFile(backup);
            QItemSelectionModel* sel = w.List()->Selection();
            for (int i = 0; i < w.List()->ItemCount(); ++i)
                sel->select(w.List()->Model()->index(i, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
            QTemporaryDir out;
            dialogs.folder = out.path();
            BoxWatcher watcher([escape](QMessageBox* box) {
                if (escape) QTest::keyClick(box, Qt::Key_Escape);
                else box->close();
            });
            w.OnCommand(res::ID_FILE_RESTORE);
            QCOMPARE(watcher.seen.size(), 2);
            for (const BoxWatcher::Seen& seen : watcher.seen) QCOMPARE(seen.text, QString("Create file error"));
            // The first of the two has more to follow, whatever the order.
            QCOMPARE(watcher.seen[0].buttons, (QStringList{"OK", "Skip All", "Cancel"}));
            QCOMPARE(Files(out.path()), QStringList{"good.txt"});
        }
    }

    // A box about many entries names a few and counts the rest, keeps all of them in its detail
    // area, and fits the screen.
    void aLongListFitsTheScreen() {
        QStringList lines;
        for (int i = 0; i < 20000; ++i) lines << QString("Folder %1/file %2.txt: cannot make its folder: Bad file descriptor").arg(i / 40).arg(i);
        CQtDialogs dialogs;
        AfterAnEarlierClose();
        BoxWatcher watcher([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
        dialogs.ShowList("Some of the files could not be pasted:", "Paste", lines, false);
        QCOMPARE(watcher.seen.size(), 1);
        const BoxWatcher::Seen& seen = watcher.seen[0];
        const QRect screen = QApplication::primaryScreen()->availableGeometry();
        QVERIFY2(seen.size.height() <= screen.height() && seen.size.width() <= screen.width(),
                 qPrintable(QString("%1 x %2").arg(seen.size.width()).arg(seen.size.height())));
        const QStringList shown = seen.informative.split('\n');
        QCOMPARE(shown.size(), 6);
        QVERIFY2(shown.last().startsWith("and ") && shown.last().endsWith(" more"), qPrintable(shown.last()));
        QCOMPARE(seen.detailed.split('\n'), lines);
        QCOMPARE(seen.buttons.first(), QString("OK"));
    }

    // A box's paths break between folders only: no break at a space inside a name, a break
    // allowed after each "/" but a leading one; the other words of a line are left as they are.
    void pathsBreakBetweenFolders() {
        const QString nb(QChar(0x00A0)), zw(QChar(0x200B));
        const struct {
            QString in, out;
        } cases[] = {
            {"Folder: /a b/Folder 47", "Folder: /a" + nb + "b/" + zw + "Folder" + nb + "47"},
            {"File: File 3.png", "File: File" + nb + "3.png"},
            {"Cause: No space left on device", "Cause: No space left on device"},
            {"Cause: The name holds a \"/\"", "Cause: The name holds a \"/\""},
            {"/x/my file.txt: write failed: No space", "/x/" + zw + "my" + nb + "file.txt: write failed: No space"},
        };
        for (const auto& c : cases) QCOMPARE(BreakablePaths(c.in), c.out);
        QCOMPARE(BreakablePaths("File: a b\nFolder: /c d\nCause: e f"), "File: a" + nb + "b\nFolder: /c" + nb + "d\nCause: e f");
    }

    // SIGTERM while a message box waits for its answer ends the viewer at once, the box with it.
    void aSignalEndsTheViewerWhileABoxIsUp() {
        RealBoxes dialogs;
        bool answeredByGuard = false;
        BoxWatcher watcher([&](QMessageBox*) {
            // The signal comes while the box is up; the guard only keeps a failing test from hanging.
            ::raise(SIGTERM);
            QTimer::singleShot(5000, [&] {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                        answeredByGuard = true;
                        box->done(0);
                    }
            });
        });
        QTimer::singleShot(0, [&] { dialogs.ShowList("Some of the files could not be pasted:", "Paste", {"a: why"}, false); });
        const bool quitOnLast = QApplication::quitOnLastWindowClosed();
        QApplication::setQuitOnLastWindowClosed(false);
        QElapsedTimer took;
        took.start();
        QCOMPARE(RunMainWindow(dialogs), 1);
        QApplication::setQuitOnLastWindowClosed(quitOnLast);
        QCOMPARE(watcher.seen.size(), 1);
        QVERIFY2(!answeredByGuard && took.elapsed() < 4000, "the box had to be answered before the viewer ended");
    }

    // Under a file size limit (ulimit -f) the viewer is not ended by SIGXFSZ: the write fails and
    // the user is told "Copy file error" with the cause. Run through the program's own start.
    void fileSizeLimitIsACopyError() {
        BackupFile b;
        b.EntryIn(0, u"big", Civil(2024, 1, 2), 300000, u"big.bin");
        const QString backup = b.Write();
        QTemporaryDir out;
        ScriptedDialogs dialogs;
        dialogs.folder = out.path();
        // As the process starts: the signal's default action ends it.
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        QTimer::singleShot(0, [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* w = qobject_cast<CMainWindow*>(top)) {
                    w->Tree()->OpenFile(backup);
                    w->List()->Selection()->select(w->List()->Model()->index(0, 0),
                                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
                    struct rlimit limit = old;
                    limit.rlim_cur = 100000;
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                    w->OnCommand(res::ID_FILE_RESTORE);
                    ::setrlimit(RLIMIT_FSIZE, &old);
                    w->close();
                }
        });
        const bool quitOnLast = QApplication::quitOnLastWindowClosed();
        QApplication::setQuitOnLastWindowClosed(false);
        QCOMPARE(RunMainWindow(dialogs), 1);
        QApplication::setQuitOnLastWindowClosed(quitOnLast);
        QCOMPARE(dialogs.messages, QStringList{kCopy});
        QVERIFY2(dialogs.details[0].contains("Cause: Write failed: File too large"), qPrintable(dialogs.details[0]));
        QVERIFY(Files(out.path()).isEmpty());
    }

    // Cancel in the middle of a confirmed overwrite: the old file stays as it was, and nothing of
    // the new one is left beside it.
    void cancelDuringAnOverwriteKeepsTheOldFile() {
        BackupFile b;
        b.EntryIn(0, u"a", Civil(2024, 1, 2), 64 << 20, u"big.bin");
        Window win(b.Write());
        QTemporaryDir out;
        WriteFile(out.filePath("big.bin"), "the old content");
        win.w.Restore()->SetProgressDelay(0);
        win.Select();
        win.dialogs.folder = out.path();
        win.dialogs.answers = {restore::Answer::Yes};
        win.dialogs.cancelAtUpdate = 2;
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(win.dialogs.questions, QStringList{kQuestion});
        QVERIFY2(win.dialogs.updates < 6, "stopped inside the entry");
        QCOMPARE(Files(out.path()), QStringList{"big.bin"});
        QCOMPARE(ReadFile(out.filePath("big.bin")), QByteArray("the old content"));
        QVERIFY(win.dialogs.messages.isEmpty());
    }

    // Restore Folder: the folder the tree has selected and expanded, while the tree and the
    // list hold open objects of it, into an existing directory of the same name.
    void restoreFolderOfNestedFolders() {
        BackupFile b;
        const uint32_t docs = b.Folder(0, u"Docs");
        b.EntryIn(docs, u"a", Civil(2024, 1, 2), 100, u"a.txt");
        const uint32_t sub = b.Folder(docs, u"Sub");
        b.EntryIn(sub, u"b", Civil(2024, 1, 2), 2048, u"b.txt");
        const uint32_t deep = b.Folder(sub, u"Deep");
        b.EntryIn(deep, u"c", Civil(2024, 1, 2), 0, u"c.txt");
        b.EntryIn(deep, u"bad", Civil(2024, 1, 2), 1, u"..");
        b.Folder(docs, u"x:y");
        const QString backup = b.Write();
        Window win(backup);
        win.ShowFolder("Docs");
        QTreeWidgetItem* docsItem = win.w.Tree()->currentItem();
        QVERIFY(docsItem && docsItem->text(0) == "Docs");
        win.w.Tree()->expandItem(docsItem);
        for (int i = 0; i < docsItem->childCount(); ++i) win.w.Tree()->expandItem(docsItem->child(i));
        QCOMPARE(win.w.List()->ItemCount(), 1);

        QTemporaryDir out;
        QDir(out.path()).mkpath("Docs/Sub");
        WriteFile(out.filePath("Docs/Sub/b.txt"), "old b");
        win.dialogs.folder = out.path();
        win.dialogs.answers = {restore::Answer::No};
        win.w.MenuAction(res::ID_FILE_RESTORE_FOLDER)->trigger();
        QCOMPARE(win.dialogs.folderAsked, 1);
        QCOMPARE(win.dialogs.questions, QStringList{kQuestion});
        // The bad entry name and the bad folder name.
        QCOMPARE(win.dialogs.messages, (QStringList{kCreate, kCreate}));
        QCOMPARE(Files(out.filePath("Docs")), (QStringList{"Sub", "a.txt"}));
        QCOMPARE(Files(out.filePath("Docs/Sub")), (QStringList{"Deep", "b.txt"}));
        QCOMPARE(Files(out.filePath("Docs/Sub/Deep")), QStringList{"c.txt"});
        QCOMPARE(ReadFile(out.filePath("Docs/Sub/b.txt")), QByteArray("old b"));
        QCOMPARE(ReadFile(out.filePath("Docs/a.txt")), QByteArray(100, 0x5A));
        // The panes still work on what they hold.
        QCOMPARE(win.w.List()->ItemCount(), 1);
        QVERIFY(win.w.List()->GetItemEntry(0));

        // The file's top item: a folder named after the backup file without its last extension
        // (the same backup as b.2024.stg gives b.2024).
        QTemporaryDir named;
        const QString dotted = named.filePath("b.2024.stg");
        QVERIFY(QFile::copy(backup, dotted));
        Window top(dotted);
        top.w.Tree()->setCurrentItem(top.w.Tree()->topLevelItem(0));
        QTemporaryDir whole;
        top.dialogs.folder = whole.path();
        top.dialogs.answers = {restore::Answer::No};
        top.w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
        QCOMPARE(Files(whole.path()), QStringList{"b.2024"});
        QCOMPARE(Files(whole.filePath("b.2024/Docs/Sub/Deep")), QStringList{"c.txt"});
        // Cancelled folder dialog: nothing.
        win.dialogs.folder.clear();
        QTemporaryDir none;
        win.w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
        QVERIFY(Files(none.path()).isEmpty());
    }

    // A name longer than the file system takes is refused before anything is written, and two
    // entries of one name in a folder give one file: the second is not asked about and does not
    // replace the first.
    void tooLongNameAndTwoEntriesOfOneName() {
        BackupFile b;
        const uint32_t docs = b.Folder(0, u"Docs");
        b.EntryIn(docs, u"d1", Civil(2024, 1, 2), 100, u"dup.txt");
        b.EntryIn(docs, u"d2", Civil(2024, 1, 2), 200, u"dup.txt");
        // 200 characters, 400 bytes on disk: over the 255 that file systems take.
        b.EntryIn(docs, u"long", Civil(2024, 1, 2), 5 << 20, std::u16string(200, u'\u00e9'));
        Window win(b.Write());
        QTemporaryDir out;
        win.dialogs.folder = out.path();
        win.dialogs.answers = {restore::Answer::Yes, restore::Answer::Yes};
        win.ShowFolder("Docs");
        win.w.OnCommand(res::ID_FILE_RESTORE_FOLDER);
        QVERIFY(win.dialogs.questions.isEmpty());
        QCOMPARE(win.dialogs.messages, (QStringList{kCreate, kCreate}));
        QCOMPARE(Files(out.filePath("Docs")), QStringList{"dup.txt"});
        const qint64 size = QFileInfo(out.filePath("Docs/dup.txt")).size();
        QVERIFY2(size == 100 || size == 200, QByteArray::number(size));

        // The long one on its own: the message, and no file, also no hidden one.
        QTemporaryDir alone;
        win.dialogs.folder = alone.path();
        win.dialogs.messages.clear();
        win.Select({"long"});
        QCOMPARE(win.w.List()->GetSelectedCount(), 1);
        win.w.OnCommand(res::ID_FILE_RESTORE);
        QCOMPARE(win.dialogs.messages, QStringList{kCreate});
        QVERIFY(Files(alone.path()).isEmpty());
    }
};

QTEST_MAIN(RestoreTest)
#include "restore_test.moc"
