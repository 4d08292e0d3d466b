// The main window: its bars, menus and commands, the splitter, focus, the open dialog and the
// exit status, with the dialogs answered by the test.
#include <QAction>
#include <QApplication>
#include <QClipboard>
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
                 (QStringList{"&Open...\tCtrl+O", "&Close\tCtrl+O", "-", "&Restore Selected Files...",
                              "Restore &Folder...", "-", "E&xit"}));
        QCOMPARE(ActionTexts(top[2]->menu()->actions()),
                 (QStringList{"&Toolbar", "&Status Bar", "-", "L&arge Icon", "S&mall Icon", "&List", "&Details"}));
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
                 (QStringList{"&Restore Files", "&Copy", "-", "L&arge Icon", "S&mall Icon", "&List", "&Details", "-",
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
        // Copy ran instead: the entries are on the clipboard, not the item's text.
        QVERIFY(QApplication::clipboard()->text() != QString("a.txt"));
        QVERIFY(QApplication::clipboard()->mimeData()->hasFormat("FileGroupDescriptor"));
        dialogs.answers << "";
        QTest::keyClick(w.List()->DetailsView(), Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(dialogs.filters.size(), 3);
        // Commands without an action do nothing.
        for (int id : {int(res::ID_FILE_CLOSE), int(res::ID_FILE_NEW), 4242}) QVERIFY(!w.OnCommand(id));
        QCOMPARE(w.Tree()->topLevelItemCount(), 1);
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
