// Copy in the viewer, pasted the way another program pastes: through Qt's clipboard, under the
// offscreen platform, as a file manager on Linux reads it (the URI list) and as a receiver of the
// data object's own formats reads those.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <cstring>
#include <map>
#include <sys/stat.h>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/run.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "extract/clipboard_mime.h"
#include "platform/file_descriptor.h"
#include "res/resources.h"
#include "tests/browse/viewer_fixture.h"

using namespace viewertest;

namespace {

class NoDialogs final : public IDialogs {
public:
    QString GetOpenFileName(QWidget*, const QStringList&, const QString&) override { return {}; }
    void ShowAbout(QWidget*) override {}
};

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// One folder "Docs" with entries worth pasting and some that are not.
struct Backup {
    BackupFile file;
    QString path;
    uint64_t time1 = Civil(2021, 3, 4, 5, 6, 7);
    uint64_t time2 = Civil(1999, 12, 31, 23, 59, 58);
    Backup() {
        const uint32_t docs = file.Folder(0, u"Docs");
        file.Stream(docs, u"e1", Entry(u"notes.txt", time1, Text("first file\n")));
        file.Stream(docs, u"e2", Entry(u"r\u00e9sum\u00e9 v2.doc", time2, Text("second"), 0x21));  // read-only
        file.Stream(docs, u"e3", Entry(u"empty", time1, {}));
        file.Stream(docs, u"e4", Entry(u"notes.txt", time2, Text("same name, other bytes")));
        file.Stream(docs, u"e5", Entry(u"..", time1, Text("refused")));
        // Names this file system would take, but that the restore rule refuses.
        file.Stream(docs, u"e6", Entry(u"x:y", time1, Text("refused")));
        file.Stream(docs, u"e7", Entry(u"x\\y", time1, Text("refused")));
        file.Stream(docs, u"raw", Text("no"));  // too short for a header: listed without an entry
        path = file.Write();
    }
};

struct Window {
    NoDialogs dialogs;
    std::unique_ptr<CMainWindow> w = std::make_unique<CMainWindow>(dialogs);
    explicit Window(const QString& path) {
        w->Create();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->Tree()->OpenFile(path);
        w->Tree()->setCurrentItem(w->Tree()->topLevelItem(0)->child(0));
    }
    int Row(const QString& element) const {
        for (int i = 0; i < w->List()->ItemCount(); ++i)
            if (w->List()->ItemText(i, 0) == element) return i;
        return -1;
    }
    void Select(const QStringList& elements) const {
        QItemSelectionModel* s = w->List()->Selection();
        s->clearSelection();
        for (const QString& e : elements)
            s->select(w->List()->Model()->index(Row(e), 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    void CtrlC() const { QTest::keyClick(w.get(), Qt::Key_C, Qt::ControlModifier); }
};

const QMimeData* Clip() { return QApplication::clipboard()->mimeData(); }

QList<QUrl> PastedUrls() {
    QList<QUrl> urls;
    for (const QByteArray& line : Clip()->data(clipboard::kUriList).split('\n'))
        if (!line.trimmed().isEmpty()) urls << QUrl::fromEncoded(line.trimmed());
    return urls;
}

QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct stat Stat(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

uint64_t FileTimeOf(const struct stat& st) {
    return (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ULL) * 10000000ULL +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

// The folder a pasted file was written into (the one made for its descriptor).
QString PasteFolderOf(const QUrl& url) { return QFileInfo(url.toLocalFile()).dir().absolutePath().section('/', 0, -2); }

}  // namespace

class ClipboardTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { clipboard::ReleaseClipboard(); }

    void pasteYieldsTheFilesAndTheDataObjectsFormats() {
        Backup b;
        Window win(b.path);
        QApplication::clipboard()->setText("before");
        win.Select({"e1", "e2", "e3", "e4", "e5", "e6", "e7", "raw"});
        win.CtrlC();
        // Nothing read at Copy time: no folder yet.
        QVERIFY(clipboard::PasteFolders().isEmpty());
        QCOMPARE(Clip()->formats(), (QStringList{"FileGroupDescriptor", "Preferred DropEffect", "text/uri-list",
                                                 "x-special/gnome-copied-files"}));

        // The group descriptor: the exact block of the data object, sized for all eight selected
        // items, seven records (the header-less stream gives none), in item order.
        const QByteArray fgd = Clip()->data("FileGroupDescriptor");
        QCOMPARE(fgd.size(), 4 + 332 * 8);
        UINT count = 0;
        std::memcpy(&count, fgd.constData(), 4);
        QCOMPARE(count, 7u);
        QCOMPARE(Clip()->data("Preferred DropEffect"), QByteArray("\x02\x00\x00\x00", 4));
        QVERIFY(Clip()->data("FileContents").isEmpty());

        // The files: one for each record whose name may name a file ("..", "x:y", "x\\y": left
        // out), each with its bytes, its time, its read-only bit, the two "notes.txt" both there.
        const QList<QUrl> urls = PastedUrls();
        QCOMPARE(urls.size(), 4);
        struct Want {
            QByteArray bytes;
            uint64_t time;
            bool readOnly;
        };
        std::multimap<QString, Want> want{{"notes.txt", {"first file\n", b.time1, false}},
                                          {"r\u00e9sum\u00e9 v2.doc", {"second", b.time2, true}},
                                          {"empty", {"", b.time1, false}},
                                          {"notes.txt", {"same name, other bytes", b.time2, false}}};
        for (const QUrl& url : urls) {
            QVERIFY(url.isLocalFile());
            const QString path = url.toLocalFile();
            const QString name = QFileInfo(path).fileName();
            const QByteArray bytes = Read(path);
            auto [first, last] = want.equal_range(name);
            auto hit = std::find_if(first, last, [&](const auto& kv) { return kv.second.bytes == bytes; });
            QVERIFY2(hit != last, qPrintable(path + " holds " + bytes));
            const struct stat st = Stat(path);
            QVERIFY(S_ISREG(st.st_mode));
            QCOMPARE(FileTimeOf(st), hit->second.time);
            QCOMPARE((st.st_mode & 0222) == 0, hit->second.readOnly);
            want.erase(hit);
        }
        QVERIFY(want.empty());

        // One private folder, under the temporary folder, readable by us alone.
        QCOMPARE(clipboard::PasteFolders().size(), 1);
        const QString folder = clipboard::PasteFolders().first();
        QCOMPARE(QFileInfo(folder).absolutePath(), QDir(QDir::tempPath()).absolutePath());
        QCOMPARE(Stat(folder).st_mode & 0777, 0700u);
        for (const QUrl& url : urls) QCOMPARE(PasteFolderOf(url), folder);

        // What file managers read: "copy", then the same files.
        QByteArray gnome = "copy";
        for (const QUrl& url : urls) gnome += '\n' + url.toEncoded();
        QCOMPARE(Clip()->data("x-special/gnome-copied-files"), gnome);
        // Qt's own reading of the list agrees.
        QCOMPARE(Clip()->urls(), urls);
    }

    void repeatedRequestsReuseTheFiles() {
        Backup b;
        Window win(b.path);
        win.Select({"e1", "e2"});
        win.CtrlC();
        const QList<QUrl> first = PastedUrls();
        QCOMPARE(first.size(), 2);
        const ino_t inode = Stat(first[0].toLocalFile()).st_ino;
        // Again, and through the other format: the same files, not written again.
        QCOMPARE(PastedUrls(), first);
        QVERIFY(Clip()->data("x-special/gnome-copied-files").endsWith(first[1].toEncoded()));
        QCOMPARE(Stat(first[0].toLocalFile()).st_ino, inode);
        QCOMPARE(clipboard::PasteFolders().size(), 1);

        // The selection read when asked, not at Copy time: another selection, other files.
        win.Select({"e3"});
        const QList<QUrl> other = PastedUrls();
        QCOMPARE(other.size(), 1);
        QCOMPARE(QFileInfo(other[0].toLocalFile()).fileName(), QString("empty"));
        QCOMPARE(clipboard::PasteFolders().size(), 2);
        // Back to the first selection: its files again.
        win.Select({"e1", "e2"});
        QCOMPARE(PastedUrls(), first);
        QCOMPARE(clipboard::PasteFolders().size(), 2);

        // A file removed since is not handed out missing: the selection is written again.
        const QByteArray removedBytes = Read(first[0].toLocalFile());
        QVERIFY(QFile::remove(first[0].toLocalFile()));
        const QList<QUrl> again = PastedUrls();
        QCOMPARE(again.size(), 2);
        QVERIFY(again != first);
        QCOMPARE(again[0].fileName(), first[0].fileName());
        QCOMPARE(Read(again[0].toLocalFile()), removedBytes);
        QCOMPARE(clipboard::PasteFolders().size(), 3);
        // So is one cut short.
        QFile::setPermissions(again[1].toLocalFile(), QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(QFile::resize(again[1].toLocalFile(), 1));
        const QList<QUrl> third = PastedUrls();
        QCOMPARE(third.size(), 2);
        QVERIFY(third != again);
        QCOMPARE(clipboard::PasteFolders().size(), 4);
    }

    void nothingWithAnEntryLeavesTheClipboardAsItWas() {
        Backup b;
        Window win(b.path);
        for (const QStringList& selection : {QStringList{}, QStringList{"raw"}}) {
            QApplication::clipboard()->setText("before");
            win.Select(selection);
            win.CtrlC();
            QCOMPARE(QApplication::clipboard()->text(), QString("before"));
            QVERIFY(!Clip()->hasFormat("FileGroupDescriptor"));
        }
        // The other ways to the command reach the same handler.
        win.Select({"e1"});
        QVERIFY(win.w->MenuAction(res::ID_EDIT_COPY));
        for (QAction* action : {win.w->MenuAction(res::ID_EDIT_COPY), win.w->ToolbarAction(res::ID_EDIT_COPY)}) {
            QApplication::clipboard()->setText("before");
            action->trigger();
            QVERIFY(Clip()->hasFormat("FileGroupDescriptor"));
        }
        QApplication::clipboard()->setText("before");
        QTest::keyClick(win.w.get(), Qt::Key_Insert, Qt::ControlModifier);
        QVERIFY(Clip()->hasFormat("FileGroupDescriptor"));
        QVERIFY(clipboard::PasteFolders().isEmpty());
    }

    void theListGoneGivesNoData() {
        Backup b;
        auto win = std::make_unique<Window>(b.path);
        win->Select({"e1"});
        win->CtrlC();
        win.reset();
        // The data stays on the clipboard, but there is no selection to describe.
        QVERIFY(Clip()->hasFormat("text/uri-list"));
        QVERIFY(Clip()->data("FileGroupDescriptor").isEmpty());
        QVERIFY(Clip()->data("text/uri-list").isEmpty());
        QVERIFY(Clip()->data("x-special/gnome-copied-files").isEmpty());
        QVERIFY(Clip()->urls().isEmpty());
        QVERIFY(clipboard::PasteFolders().isEmpty());
    }

    void theEndGivesUpTheClipboardAndRemovesTheFolders() {
        Backup b;
        QList<QUrl> urls;
        QTimer::singleShot(0, [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* w = qobject_cast<CMainWindow*>(top)) {
                    w->Tree()->OpenFile(b.path);
                    w->Tree()->setCurrentItem(w->Tree()->topLevelItem(0)->child(0));
                    for (int i = 0; i < w->List()->ItemCount(); ++i)
                        if (w->List()->ItemText(i, 0) == "e1")
                            w->List()->Selection()->select(w->List()->Model()->index(i, 0),
                                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
                    w->OnCommand(res::ID_EDIT_COPY);
                    urls = PastedUrls();
                    w->close();
                }
        });
        NoDialogs dialogs;
        const bool quitOnLast = QApplication::quitOnLastWindowClosed();
        QApplication::setQuitOnLastWindowClosed(false);
        QCOMPARE(RunMainWindow(dialogs), 1);
        QApplication::setQuitOnLastWindowClosed(quitOnLast);
        QCOMPARE(urls.size(), 1);
        QVERIFY(!QFileInfo::exists(urls[0].toLocalFile()));
        QVERIFY(!QFileInfo::exists(PasteFolderOf(urls[0])));
        QVERIFY(clipboard::PasteFolders().isEmpty());
        QVERIFY(!Clip() || !Clip()->hasFormat("FileGroupDescriptor"));
    }
};

QTEST_MAIN(ClipboardTest)
#include "clipboard_test.moc"
