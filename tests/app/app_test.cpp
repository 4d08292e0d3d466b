// The main window: its bars, menus and commands, the splitter, focus, the open dialog and the
// exit status, with the dialogs answered by the test.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/run.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "res/resources.h"
#include "tests/support/viewer_fixture.h"

using namespace viewertest;

namespace {

// Answers the open dialog with the paths it is given, one per call ("" cancels), and remembers
// how it was asked.
class ScriptedDialogs final : public IDialogs {
public:
    QStringList answers;
    QList<QStringList> filters;
    QStringList startFolders;
    QString GetOpenFileName(QWidget*, const QStringList& f, const QString& start) override {
        filters << f;
        startFolders << start;
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }
    QList<QWidget*> aboutOwners;
    void ShowAbout(QWidget* owner) override { aboutOwners << owner; }
};

// Makes the window, shows it and waits until it is the active one.
bool ShowActive(CMainWindow& w) {
    if (!w.Create()) return false;
    w.show();
    w.activateWindow();
    return QTest::qWaitForWindowActive(&w);
}

QStringList ActionTexts(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions) out << (a->isSeparator() ? QString("-") : a->text());
    return out;
}

}  // namespace

class AppTest : public QObject {
    Q_OBJECT

private slots:
    void barsMenusAndToolbar() {
        ScriptedDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(w.Create());
        QCOMPARE(w.windowTitle(), QString("Varnex"));
        QVERIFY(!w.windowIcon().isNull());
        QCOMPARE(ActionTexts(w.menuBar()->actions()), (QStringList{"&File", "&Edit", "&View", "&Help"}));
        const QList<QAction*> top = w.menuBar()->actions();
        QCOMPARE(ActionTexts(top[0]->menu()->actions()),
                 (QStringList{"&Open...\tCtrl+O", "&Close\tCtrl+O", "-", "Open &Entry\tEnter", "&Restore Selected Files...",
                              "Restore &Folder...", "-", "E&xit"}));
        QCOMPARE(ActionTexts(top[2]->menu()->actions()),
                 (QStringList{"&Toolbar", "&Status Bar", "-", "L&arge Icon", "S&mall Icon", "&List", "&Details", "-", "&Refresh\tF5"}));
        QCOMPARE(w.MenuAction(res::ID_FILE_OPEN)->statusTip(), QString("Open an existing document"));
        QCOMPARE(w.MenuAction(res::ID_FILE_CLOSE)->statusTip(), QString("Close the active document"));
        QVERIFY(w.MenuAction(res::ID_FILE_CLOSE)->isEnabled());

        // The toolbar in its order, separators between the groups, tooltips from the strings.
        QStringList tips;
        for (QAction* a : w.ToolBar()->actions()) tips << (a->isSeparator() ? QString("-") : a->toolTip());
        QCOMPARE(tips, (QStringList{"Open", "-", "Copy", "Restore files", "-", "To Parent Level", "-", "Details",
                                    "Simple List", "Small Icon", "Large Icon", "-", "About"}));
        for (QAction* a : w.ToolBar()->actions())
            QVERIFY(a->isSeparator() || (!a->icon().isNull() && !a->isCheckable()));

        // Status bar: "Ready"; checks: the bars and Details.
        QVERIFY(w.statusBar()->findChild<QLabel*>());
        QCOMPARE(w.statusBar()->findChild<QLabel*>()->text(), QString("Ready"));
        auto checked = [&] {
            QList<int> on;
            for (int id : {res::ID_VIEW_TOOLBAR, res::ID_VIEW_STATUS_BAR, res::ID_VIEW_LARGEICON, res::ID_VIEW_SMALLICON,
                           res::ID_VIEW_LIST, res::ID_VIEW_DETAILS})
                if (w.MenuAction(id)->isChecked()) on << id;
            return on;
        };
        QCOMPARE(checked(), (QList<int>{res::ID_VIEW_TOOLBAR, res::ID_VIEW_STATUS_BAR, res::ID_VIEW_DETAILS}));
        // Views: the check moves, also when the command comes from the toolbar; choosing it again changes nothing.
        w.ToolbarAction(res::ID_VIEW_SMALLICON)->trigger();
        QCOMPARE(checked(), (QList<int>{res::ID_VIEW_TOOLBAR, res::ID_VIEW_STATUS_BAR, res::ID_VIEW_SMALLICON}));
        QCOMPARE(w.List()->ViewCommand(), int(res::ID_VIEW_SMALLICON));
        w.MenuAction(res::ID_VIEW_SMALLICON)->trigger();
        QCOMPARE(checked(), (QList<int>{res::ID_VIEW_TOOLBAR, res::ID_VIEW_STATUS_BAR, res::ID_VIEW_SMALLICON}));
        // The bars go and come back with their checks.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.MenuAction(res::ID_VIEW_TOOLBAR)->trigger();
        w.MenuAction(res::ID_VIEW_STATUS_BAR)->trigger();
        QVERIFY(!w.ToolBar()->isVisible() && !w.statusBar()->isVisible());
        QCOMPARE(checked(), QList<int>{res::ID_VIEW_SMALLICON});
        w.MenuAction(res::ID_VIEW_TOOLBAR)->trigger();
        w.MenuAction(res::ID_VIEW_STATUS_BAR)->trigger();
        QVERIFY(w.ToolBar()->isVisible() && w.statusBar()->isVisible());
        // The context menu's view items carry no check marks.
        for (QAction* a : w.ContextMenu()->actions()) QVERIFY(!a->isCheckable());
        QCOMPARE(ActionTexts(w.ContextMenu()->actions()),
                 (QStringList{"&Open", "&Restore Files", "&Copy", "-", "L&arge Icon", "S&mall Icon", "&List", "&Details", "-",
                              "Arrange"}));
    }

    void openCommandAndParentLevel() {
        BackupFile b;
        const uint32_t docs = b.Folder(0, u"Docs");
        b.EntryIn(docs, u"a.txt", Civil(2024, 1, 2, 3, 4, 5), 7);
        const QString path = b.Write();

        ScriptedDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(w.Create());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Cancelled: nothing changes.
        w.MenuAction(res::ID_FILE_OPEN)->trigger();
        QCOMPARE(w.Tree()->topLevelItemCount(), 0);
        // Ctrl+O opens the dialog too.
        dialogs.answers << path;
        QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(dialogs.filters.size(), 2);
        QCOMPARE(w.Tree()->topLevelItemCount(), 1);
        // Every time the same filters, the .stg one first, and the same start folder.
        for (const QStringList& f : dialogs.filters)
            QCOMPARE(f, (QStringList{"Structured Storage File (*.stg)", "All Files (*.*)"}));
        QCOMPARE(dialogs.startFolders[0], dialogs.startFolders[1]);
        QCOMPARE(dialogs.startFolders[0], w.StartFolder());

        QTreeWidgetItem* top = w.Tree()->topLevelItem(0);
        QTreeWidgetItem* d = top->child(0);
        w.Tree()->setCurrentItem(d);
        QCOMPARE(w.List()->ItemCount(), 1);
        QCOMPARE(w.List()->ItemText(0, 0), QString("a.txt"));
        QVERIFY(w.OnCommand(res::ID_PARENT_LEVEL));
        QCOMPARE(w.Tree()->currentItem(), top);
        QCOMPARE(w.List()->ItemCount(), 0);
        w.ToolbarAction(res::ID_PARENT_LEVEL)->trigger();
        QCOMPARE(w.Tree()->currentItem(), top);
        // Keys of the accelerator table are the window's, also while a pane has the focus: the
        // list's own copy of the current item's text never runs.
        w.Tree()->setCurrentItem(d);
        QApplication::clipboard()->setText("before");
        w.List()->DetailsView()->setFocus();
        w.List()->DetailsView()->setCurrentIndex(w.List()->Model()->index(0, 0));
        QTRY_VERIFY(w.List()->DetailsView()->hasFocus());
        QTest::keyClick(w.List()->DetailsView(), Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(w.List()->DetailsView(), Qt::Key_Insert, Qt::ControlModifier);
        // Copy ran instead: the entries are on the clipboard (their names as its text), not the
        // item's text alone.
        QVERIFY(QApplication::clipboard()->mimeData()->hasFormat("FileGroupDescriptor"));
        QCOMPARE(QApplication::clipboard()->text(), QString("a.txt"));
        dialogs.answers << "";
        QTest::keyClick(w.List()->DetailsView(), Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(dialogs.filters.size(), 3);
        // Commands without an action do nothing.
        for (int id : {int(res::ID_FILE_CLOSE), int(res::ID_FILE_NEW), 4242}) QVERIFY(!w.OnCommand(id));
        QCOMPARE(w.Tree()->topLevelItemCount(), 1);
    }

    // Damage is said in the status bar, without a box: a file that cannot be opened, by its path
    // and the reason; a folder whose list of elements is damaged, by its name and how many
    // entries its sound part shows. The line stays until another folder is shown, also through
    // a use of the menus.
    void damageIsSaidInTheStatusBar() {
        // A folder of 40 entries chained in name order, the chain cut after the 33rd.
        BackupFile damaged;
        const uint32_t folder = damaged.Folder(0, u"Folder 149");
        damaged.EntryIn(0, u"sound.txt", Civil(2022, 1, 1), 10);
        std::vector<uint32_t> ids;
        for (int i = 0; i < 40; ++i)
            ids.push_back(damaged.EntryIn(folder, u"f" + QString::number(i).rightJustified(2, '0').toStdU16String(), Civil(2022, 1, 1), 10));
        cfbtest::CfbImage image = damaged.builder.Build();
        image.SetEntry32(ids[32], cfbtest::ent::kRight, 9999);
        const QString damagedPath = damaged.Write(image);

        BackupFile cut;
        cut.EntryIn(0, u"a.txt", Civil(2022, 1, 1), 100000);
        cfbtest::CfbImage cutImage = cut.builder.Build();
        // Cut before its tables: nothing of it can be read.
        cutImage.Truncate(1024);
        const QString cutPath = cut.Write(cutImage);
        BackupFile text;
        cfbtest::CfbImage notCompound;
        notCompound.bytes.assign(4096, 'x');
        const QString textPath = text.Write(notCompound);

        ScriptedDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(w.Create());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.StatusText(), QString("Ready"));
        const struct {
            QString path;
            QString reason;
        } unopened[] = {
            {cutPath, "compound file is damaged: "},
            {textPath, "not a compound file"},
            {cutPath + ".missing", "no such file or directory"},
        };
        for (const auto& u : unopened) {
            dialogs.answers << u.path;
            w.OnCommand(res::ID_FILE_OPEN);
            QCOMPARE(w.Tree()->topLevelItemCount(), 0);
            QVERIFY2(w.StatusText().startsWith(u.path + " cannot be opened: ") && w.StatusText().contains(u.reason),
                     qPrintable(w.StatusText()));
        }

        dialogs.answers << damagedPath;
        w.OnCommand(res::ID_FILE_OPEN);
        QCOMPARE(w.Tree()->topLevelItemCount(), 1);
        // The backup's top folder is sound.
        QCOMPARE(w.StatusText(), QString("Ready"));
        QTreeWidgetItem* top = w.Tree()->topLevelItem(0);
        QCOMPARE(top->childCount(), 1);
        w.Tree()->setCurrentItem(top->child(0));
        QCOMPARE(w.List()->ItemCount(), 33);
        const QString line = "Folder 149: the list of elements is damaged; 33 entries shown";
        QCOMPARE(w.StatusText(), line);
        // The menus show their prompts, then the line again.
        QMenu* file = w.MenuAction(res::ID_FILE_OPEN)->associatedObjects().isEmpty()
                          ? nullptr
                          : qobject_cast<QMenu*>(w.MenuAction(res::ID_FILE_OPEN)->associatedObjects().first());
        QVERIFY(file);
        file->popup(w.mapToGlobal(QPoint(10, 10)));
        QVERIFY(QTest::qWaitForWindowExposed(file));
        file->setActiveAction(w.MenuAction(res::ID_FILE_OPEN));
        QCOMPARE(w.StatusText(), QString("Open an existing document"));
        file->hide();
        QTRY_COMPARE(w.StatusText(), line);
        w.Tree()->setCurrentItem(top);
        QCOMPARE(w.StatusText(), QString("Ready"));
    }

    // After File > Open the tree has the keyboard, on the new item: the arrow keys browse at once.
    // Left on a folder without sub-folders goes to its parent with one press; on one with them
    // that is open, it closes it first, as trees do.
    void keysReachTheTreeAfterOpenAndLeftGoesUp() {
        BackupFile b;
        const uint32_t docs = b.Folder(0, u"Docs");
        const uint32_t inner = b.Folder(docs, u"Inner");
        b.EntryIn(inner, u"a.txt", Civil(2022, 1, 1), 1);
        const QString path = b.Write();
        ScriptedDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(ShowActive(w));
        dialogs.answers << path;
        QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.Tree()));
        QTreeWidgetItem* top = w.Tree()->topLevelItem(0);
        QCOMPARE(w.Tree()->currentItem(), top);
        QCOMPARE(w.Splitter()->MarkedPane(), static_cast<QWidget*>(w.Tree()));
        QTest::keyClick(w.Tree(), Qt::Key_Down);
        QTreeWidgetItem* docsItem = top->child(0);
        QCOMPARE(w.Tree()->currentItem(), docsItem);
        QTest::keyClick(w.Tree(), Qt::Key_Down);
        QTreeWidgetItem* innerItem = docsItem->child(0);
        QCOMPARE(w.Tree()->currentItem(), innerItem);
        QCOMPARE(innerItem->childCount(), 0);
        const struct {
            const char* what;
            QTreeWidgetItem* after;
            bool docsOpen;
        } steps[] = {
            {"a leaf: to its parent", docsItem, true},
            {"an open folder: closed", docsItem, false},
            {"a closed folder: to its parent", top, false},
        };
        for (const auto& step : steps) {
            QTest::keyClick(w.Tree(), Qt::Key_Left);
            QVERIFY2(w.Tree()->currentItem() == step.after, step.what);
            QVERIFY2(docsItem->isExpanded() == step.docsOpen, step.what);
        }
    }

    // The Menu key and Shift+F10 open the list's context menu at its current item, wherever the
    // pointer is; in the tree, which has no menu, they open none.
    void menuKeyOpensTheContextMenuAtTheCurrentItem() {
        BackupFile b;
        for (int i = 0; i < 6; ++i) b.EntryIn(0, u"e" + QString::number(i).toStdU16String(), Civil(2022, 1, 1), 1);
        const QString path = b.Write();
        ScriptedDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(ShowActive(w));
        dialogs.answers << path;
        w.OnCommand(res::ID_FILE_OPEN);
        QCOMPARE(w.List()->ItemCount(), 6);
        QMenu* menu = w.ContextMenu();
        const std::function<void(QWidget*)> keys[] = {
            // What the window system sends the focused widget for the Menu key.
            [](QWidget* to) {
                QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(0, 0), to->mapToGlobal(QPoint(0, 0)));
                QApplication::sendEvent(to, &e);
            },
            [](QWidget* to) { QTest::keyClick(to, Qt::Key_F10, Qt::ShiftModifier); },
        };
        for (int view : {res::ID_VIEW_DETAILS, res::ID_VIEW_LARGEICON}) {
            w.OnCommand(view);
            QAbstractItemView* v = w.List()->CurrentView();
            v->setFocus();
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(v));
            v->setCurrentIndex(w.List()->Model()->index(4, 0));
            const QRect item(v->viewport()->mapToGlobal(v->visualRect(v->currentIndex()).topLeft()), v->visualRect(v->currentIndex()).size());
            for (const auto& key : keys) {
                key(v);
                QTRY_VERIFY(menu->isVisible());
                // Its corner on the item (the menu is where the keyboard is, not the pointer).
                QVERIFY2(item.adjusted(0, 0, 0, 1).contains(menu->pos()),
                         qPrintable(QString("menu at %1,%2, item %3,%4 %5x%6").arg(menu->pos().x()).arg(menu->pos().y())
                                        .arg(item.x()).arg(item.y()).arg(item.width()).arg(item.height())));
                menu->hide();
            }
        }
        w.Tree()->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.Tree()));
        for (const auto& key : keys) {
            key(w.Tree());
            QTest::qWait(50);
            QVERIFY(!menu->isVisible());
        }
    }

    // Tab and Shift+Tab move the keyboard between the tree and the list, whichever view the
    // list shows, and the pane that has it is ringed; panes and toolbar buttons have names.
    void tabMovesBetweenThePanes() {
        ScriptedDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(w.Create());
        w.resize(900, 600);
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QVERIFY(!w.Splitter()->MarkedPane());
        QWidget* details = w.List()->DetailsView();
        const auto press = [&](Qt::Key key, Qt::KeyboardModifiers mods = {}) {
            QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : &w;
            QTest::keyClick(to, key, mods);
        };
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers mods;
            QWidget* focus;
            QWidget* framed;
        } steps[] = {
            {Qt::Key_Tab, {}, w.Tree(), w.Tree()},
            {Qt::Key_Tab, {}, details, w.List()},
            {Qt::Key_Tab, {}, w.Tree(), w.Tree()},
            {Qt::Key_Backtab, Qt::ShiftModifier, details, w.List()},
            {Qt::Key_Backtab, Qt::ShiftModifier, w.Tree(), w.Tree()},
        };
        for (const auto& step : steps) {
            press(step.key, step.mods);
            QTRY_COMPARE(QApplication::focusWidget(), step.focus);
            QCOMPARE(w.Splitter()->MarkedPane(), step.framed);
        }
        // In an icon view the list's other view takes the keyboard.
        w.OnCommand(res::ID_VIEW_LIST);
        press(Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.List()->IconView()));
        press(Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.Tree()));

        QVERIFY(!w.Tree()->accessibleName().isEmpty());
        QVERIFY(!w.List()->DetailsView()->accessibleName().isEmpty());
        QVERIFY(!w.List()->IconView()->accessibleName().isEmpty());
        for (int id : res::ToolbarButtons(res::IDR_MAINFRAME)) {
            if (id == 0) continue;
            QCOMPARE(w.ToolBar()->widgetForAction(w.ToolbarAction(id))->accessibleName(), res::Tooltip(id));
        }
    }

    void splitterKeepsItsProportionAndFocusFollowsClicks() {
        ScriptedDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(w.Create());
        w.resize(1000, 600);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        CPaneSplitter* s = w.Splitter();
        auto treeShare = [&] { return double(s->sizes()[0]) / s->width(); };
        QVERIFY2(std::abs(treeShare() - 0.25) < 0.01, qPrintable(QString::number(treeShare())));
        w.resize(1400, 600);
        QTRY_VERIFY2(std::abs(treeShare() - 0.25) < 0.01, qPrintable(QString::number(treeShare())));

        // A drag of the bar sets the proportion that later resizes keep.
        QSplitterHandle* handle = s->handle(1);
        const QPoint grab = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, {}, grab);
        QMouseEvent move(QEvent::MouseMove, QPointF(grab.x() + s->width() / 4, grab.y()),
                         handle->mapToGlobal(QPointF(grab.x() + s->width() / 4, grab.y())), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &move);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(grab.x() + s->width() / 4, grab.y()));
        const double dragged = treeShare();
        QVERIFY2(dragged > 0.4 && dragged < 0.6, qPrintable(QString::number(dragged)));
        w.resize(900, 600);
        QTRY_VERIFY2(std::abs(treeShare() - dragged) < 0.01, qPrintable(QString::number(treeShare())));

        // A double-click on the bar centres it.
        s->SetProportion(2000);
        QTest::mouseDClick(s->handle(1), Qt::LeftButton, {}, s->handle(1)->rect().center());
        QVERIFY2(std::abs(treeShare() - 0.5) < 0.01, qPrintable(QString::number(treeShare())));

        // No pane has the focus before the first click; then the one clicked last has it.
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus != w.Tree() && !w.List()->isAncestorOf(focus));
        QVERIFY(!s->LastClickedPane());
        QTest::mouseClick(w.List()->DetailsView()->viewport(), Qt::LeftButton, {}, QPoint(50, 50));
        QCOMPARE(s->LastClickedPane(), static_cast<QWidget*>(w.List()));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.List()->DetailsView()));
        QTest::mouseClick(w.Tree()->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
        QCOMPARE(s->LastClickedPane(), static_cast<QWidget*>(w.Tree()));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.Tree()));
    }

    void closingEndsWithStatusOne_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("Exit command") << 0;
        QTest::newRow("close box") << 1;
    }
    void closingEndsWithStatusOne() {
        QFETCH(int, how);
        ScriptedDialogs dialogs;
        QTimer::singleShot(0, [how] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* w = qobject_cast<CMainWindow*>(top)) {
                    if (how == 0) w->MenuAction(res::ID_APP_EXIT)->trigger();
                    else w->close();
                }
        });
        const bool quitOnLast = QApplication::quitOnLastWindowClosed();
        QApplication::setQuitOnLastWindowClosed(false);
        QCOMPARE(RunMainWindow(dialogs), 1);
        QApplication::setQuitOnLastWindowClosed(quitOnLast);
    }
};

QTEST_MAIN(AppTest)
#include "app_test.moc"
