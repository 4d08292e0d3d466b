// Every command of the main window from every source: the command table's texts and keys, the
// routing to the handlers, the check marks, the keys taken from the panes, the status-bar
// prompts, the menu bar from the keyboard, and the About box.
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include "app/about_box.h"
#include "app/commands.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "res/resources.h"
#include "tests/support/viewer_fixture.h"

using namespace viewertest;

namespace {

class ScriptedDialogs final : public IDialogs {
public:
    QStringList answers;
    int openCalls = 0;
    QList<QWidget*> aboutOwners;
    QString GetOpenFileName(QWidget*, const QStringList&, const QString&) override {
        ++openCalls;
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }
    void ShowAbout(QWidget* owner) override { aboutOwners << owner; }
};

// The ids that reached OnCommand, in order.
struct Routed {
    QList<int> ids;
    explicit Routed(CMainWindow& w) {
        QObject::connect(&w, &CMainWindow::CommandRouted, &w, [this](int id, bool) { ids << id; });
    }
    QList<int> Take() { return std::exchange(ids, {}); }
};

// Counts the key presses, other than modifiers, that a widget receives.
class KeySpy final : public QObject {
public:
    int presses = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        // The modifier keys themselves pass; what must not arrive is the key they modify.
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(e)->key();
            if (key != Qt::Key_Control && key != Qt::Key_Shift && key != Qt::Key_Alt && key != Qt::Key_Meta) ++presses;
        }
        return false;
    }
};

QList<int> Checked(const CMainWindow& w) {
    QList<int> on;
    for (int id : {res::ID_VIEW_TOOLBAR, res::ID_VIEW_STATUS_BAR, res::ID_VIEW_LARGEICON, res::ID_VIEW_SMALLICON,
                   res::ID_VIEW_LIST, res::ID_VIEW_DETAILS}) {
        // The table and the menu item must agree.
        if (w.MenuAction(id)->isChecked() != w.UiState().IsChecked(id)) return {-1};
        if (w.MenuAction(id)->isChecked()) on << id;
    }
    return on;
}

std::unique_ptr<CMainWindow> Shown(ScriptedDialogs& dialogs) {
    auto w = std::make_unique<CMainWindow>(dialogs);
    if (!w->Create()) return nullptr;
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get())) return nullptr;
    w->activateWindow();
    if (!QTest::qWaitForWindowActive(w.get())) return nullptr;
    return w;
}

// A shown window with a backup open whose folder Docs, selected, holds the given entries.
struct OnDocs {
    BackupFile backup;
    ScriptedDialogs dialogs;
    std::unique_ptr<CMainWindow> w;

    bool Open(std::initializer_list<const char16_t*> names = {u"a.txt"}) {
        const uint32_t docs = backup.Folder(0, u"Docs");
        for (const char16_t* name : names) backup.EntryIn(docs, name, Civil(2024, 1, 2, 3, 4, 5), 7);
        const QString path = backup.Write();
        w = Shown(dialogs);
        if (!w || !w->Tree()->OpenFile(path)) return false;
        w->Tree()->setCurrentItem(w->Tree()->topLevelItem(0)->child(0));
        return true;
    }
};

}  // namespace

class CommandsTest : public QObject {
    Q_OBJECT

private slots:
    // Each id: its main-menu and context-menu texts, toolbar button (1-based, 0 for none),
    // keys, prompt and tooltip, and whether it has an action.
    void commandTable_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QString>("context");
        QTest::addColumn<int>("button");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<bool>("action");
        using namespace res;
        auto row = [](int id, const char* menu, const char* context, int button, QStringList keys, const char* prompt,
                      const char* tooltip, bool action) {
            QTest::addRow("%d", id) << id << QString(menu) << QString(context) << button << keys << QString(prompt)
                                    << QString(tooltip) << action;
        };
        row(ID_FILE_OPEN, "&Open...\tCtrl+O", "", 1, {"Ctrl+O"}, "Open an existing document", "Open", true);
        row(ID_FILE_CLOSE, "&Close\tCtrl+O", "", 0, {}, "Close the active document", "", false);
        row(ID_FILE_RESTORE, "&Restore Selected Files...", "&Restore Files", 3, {}, "Restore selected files",
            "Restore files", true);
        row(ID_FILE_RESTORE_FOLDER, "Restore &Folder...", "", 0, {}, "Restore selected folder", "Restore folder", true);
        row(ID_APP_EXIT, "E&xit", "", 0, {}, "Quit the application; prompts to save documents", "", true);
        row(ID_EDIT_COPY, "&Copy\tCtrl+C", "&Copy", 2, {"Ctrl+C", "Ctrl+Ins"},
            "Copy the selection and put it on the Clipboard", "Copy", true);
        row(ID_VIEW_TOOLBAR, "&Toolbar", "", 0, {}, "Show or hide the toolbar", "", true);
        row(ID_VIEW_STATUS_BAR, "&Status Bar", "", 0, {}, "Show or hide the status bar", "", true);
        row(ID_VIEW_LARGEICON, "L&arge Icon", "L&arge Icon", 8, {}, "Large Icon List", "Large Icon", true);
        row(ID_VIEW_SMALLICON, "S&mall Icon", "S&mall Icon", 7, {}, "Small Icon List", "Small Icon", true);
        row(ID_VIEW_LIST, "&List", "&List", 6, {}, "Simple List", "Simple List", true);
        row(ID_VIEW_DETAILS, "&Details", "&Details", 5, {}, "Detailed Report List", "Details", true);
        row(ID_APP_ABOUT, "&About Varnex...", "", 9, {},
            "Display program information, version number and copyright", "About", true);
        row(ID_ARRANGE, "", "Arrange", 0, {}, "", "", true);
        row(ID_PARENT_LEVEL, "", "", 4, {"Backspace", "Alt+Up"}, "", "To Parent Level", true);
        row(ID_EDIT_FIND_IN_BACKUP, "Find in &Backup...\tCtrl+Shift+F", "", 0, {"Ctrl+Shift+F"},
            "Find entries in every folder of the selected backup", "Find in Backup", true);
        row(ID_FILE_OPEN_ENTRY, "Open &Entry\tEnter", "&Open", 0, {}, "Open the selected entry in its program", "Open Entry", true);
        row(ID_VIEW_REFRESH, "&Refresh\tF5", "", 0, {"F5"}, "Read the selected folder again", "Refresh", true);
        row(ID_FILE_NEW, "", "", 0, {"Ctrl+N"}, "", "", false);
        row(ID_FILE_SAVE, "", "", 0, {"Ctrl+S"}, "Restore selected files", "Restore files", true);
        row(ID_FILE_PRINT, "", "", 0, {"Ctrl+P"}, "", "", false);
        row(ID_EDIT_UNDO, "", "", 0, {"Ctrl+Z", "Alt+Backspace"}, "", "", false);
        row(ID_EDIT_CUT, "", "", 0, {"Ctrl+X", "Shift+Del"}, "", "", false);
        row(ID_EDIT_PASTE, "", "", 0, {"Ctrl+V", "Shift+Ins"}, "", "", false);
        row(ID_NEXT_PANE, "", "", 0, {"F6"}, "", "", false);
        row(ID_PREV_PANE, "", "", 0, {"Shift+F6"}, "", "", false);
    }
    void commandTable() {
        QFETCH(int, id);
        QFETCH(QString, menu);
        QFETCH(QString, context);
        QFETCH(int, button);
        QFETCH(QStringList, keys);
        QFETCH(QString, prompt);
        QFETCH(QString, tooltip);
        QFETCH(bool, action);
        ScriptedDialogs dialogs;
        auto w = Shown(dialogs);
        QVERIFY(w);
        Routed routed(*w);

        QCOMPARE(w->MenuAction(id) ? w->MenuAction(id)->text() : QString(), menu);
        QCOMPARE(w->ContextAction(id) ? w->ContextAction(id)->text() : QString(), context);
        int position = 0, n = 0;
        for (QAction* a : w->ToolBar()->actions())
            if (!a->isSeparator() && (++n, a == w->ToolbarAction(id))) position = n;
        QCOMPARE(position, button);
        QCOMPARE(res::Prompt(id), prompt);
        QCOMPARE(res::Tooltip(id), tooltip);
        if (QAction* a = w->MenuAction(id)) {
            QCOMPARE(a->statusTip(), prompt);
            // The image of the command's toolbar button, where it has one.
            QCOMPARE(!a->icon().isNull(), button > 0);
            // The text after the tab is shown only: no key belongs to a menu item.
            QVERIFY(a->shortcut().isEmpty());
            QVERIFY(a->isEnabled());
        }
        if (QAction* a = w->ContextAction(id)) QVERIFY(a->icon().isNull() || !a->isIconVisibleInMenu());
        if (QAction* a = w->ToolbarAction(id)) {
            QCOMPARE(w->ToolBar()->widgetForAction(a)->toolTip(), tooltip);
            QVERIFY(a->isEnabled());
        }
        QCOMPARE(FindCommandHandler(id) != nullptr, action);

        // The keys, and no other key of the accelerator table, send this id.
        QList<QKeySequence> table;
        for (const res::Accelerator& acc : res::Accelerators(res::IDR_MAINFRAME))
            if (acc.id == id) table << acc.key;
        QCOMPARE(table.size(), keys.size());
        for (const QString& key : keys) {
            const QKeySequence seq = QKeySequence::fromString(key, QKeySequence::PortableText);
            QVERIFY2(table.contains(seq), qPrintable(key));
            QTest::keyClick(w.get(), Qt::Key(seq[0].key()), seq[0].keyboardModifiers());
            QCOMPARE(routed.Take(), QList<int>{id});
        }
    }

    void tableCoversEveryCommandOnce() {
        QSet<int> fromResources;
        std::function<void(const QList<res::MenuItem>&)> walk = [&](const QList<res::MenuItem>& items) {
            for (const res::MenuItem& i : items) {
                if (i.id) fromResources << i.id;
                walk(i.items);
            }
        };
        walk(res::Menu(res::IDR_MAINFRAME));
        walk(res::Menu(res::IDR_CONTEXT));
        for (int id : res::ToolbarButtons(res::IDR_MAINFRAME))
            if (id) fromResources << id;
        for (const res::Accelerator& acc : res::Accelerators(res::IDR_MAINFRAME)) fromResources << acc.id;
        QSet<int> inTable;
        for (const CommandSpec& c : CommandTable()) {
            QVERIFY2(!inTable.contains(c.id), qPrintable(QString::number(c.id)));
            inTable << c.id;
        }
        QCOMPARE(inTable, fromResources);
        // The handlers that other work fills in are the ones named for it.
        QVERIFY(FindCommandHandler(res::ID_EDIT_COPY) == &CMainWindow::OnCopy);
        QVERIFY(FindCommandHandler(res::ID_FILE_RESTORE) == &CMainWindow::OnRestore);
        QVERIFY(FindCommandHandler(res::ID_FILE_RESTORE_FOLDER) == &CMainWindow::OnRestoreFolder);
        QVERIFY(FindCommandHandler(res::ID_FILE_SAVE) == &CMainWindow::OnFileSave);
        QVERIFY(FindCommandHandler(4242) == nullptr);
    }

    // Every menu item, context menu item and button sends its own id and nothing else; the
    // handlers with something to show show it.
    void everyActionReachesItsHandler() {
        OnDocs d;
        QVERIFY(d.Open());
        auto& w = d.w;
        auto& dialogs = d.dialogs;
        Routed routed(*w);

        QList<QAction*> all;
        for (QAction* a : w->findChildren<QAction*>())
            if (!a->isSeparator() && !a->menu() && a->data().isValid()) all << a;
        QCOMPARE(all.size(), 16 + 8 + 9);  // menu 128, menu 207, toolbar 128
        for (QAction* a : all) {
            const int id = a->data().toInt();
            if (id == res::ID_APP_EXIT) continue;  // below, last
            a->trigger();
            QCOMPARE(routed.Take(), QList<int>{id});
        }
        QCOMPARE(dialogs.openCalls, 2);                                      // menu and button
        QCOMPARE(dialogs.aboutOwners.size(), 2);                             // menu and button
        QVERIFY(dialogs.aboutOwners[0] == w.get() || !dialogs.aboutOwners[0] || dialogs.aboutOwners[0]->isWindow());
        // Parent level from the toolbar; the bars toggled once each, from the View menu.
        QCOMPARE(w->Tree()->currentItem(), w->Tree()->topLevelItem(0));
        QVERIFY(!w->ToolBar()->isVisible() && !w->statusBar()->isVisible());
        w->MenuAction(res::ID_APP_EXIT)->trigger();
        QCOMPARE(routed.Take(), QList<int>{res::ID_APP_EXIT});
        QVERIFY(!w->isVisible());
    }

    void checkMarks() {
        ScriptedDialogs dialogs;
        auto w = Shown(dialogs);
        QVERIFY(w);
        using namespace res;
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_DETAILS}));
        // Small Icon twice, from the menu (whose click would toggle a plain checkable item).
        w->MenuAction(ID_VIEW_SMALLICON)->trigger();
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_SMALLICON}));
        QCOMPARE(w->List()->ViewCommand(), int(ID_VIEW_SMALLICON));
        w->MenuAction(ID_VIEW_SMALLICON)->trigger();
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_SMALLICON}));
        // From the context menu and the toolbar: the menu's check follows, theirs never shows.
        w->ContextAction(ID_VIEW_LIST)->trigger();
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_LIST}));
        w->ToolbarAction(ID_VIEW_LARGEICON)->trigger();
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_LARGEICON}));
        for (QAction* a : w->ContextMenu()->actions()) QVERIFY(!a->isCheckable() && !a->isChecked());
        for (QAction* a : w->ToolBar()->actions()) {
            QVERIFY(!a->isCheckable() && !a->isChecked());
            if (auto* b = qobject_cast<QToolButton*>(w->ToolBar()->widgetForAction(a))) QVERIFY(!b->isDown() && !b->isChecked());
        }
        // Arrange in the icon views and in Details changes neither the view nor the checks.
        w->ContextAction(ID_ARRANGE)->trigger();
        w->MenuAction(ID_VIEW_DETAILS)->trigger();
        w->ContextAction(ID_ARRANGE)->trigger();
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_DETAILS}));

        // Toolbar off: the row goes, the panes move up, the check goes; on: all back.
        const QRect panes = w->Splitter()->geometry();
        w->MenuAction(ID_VIEW_TOOLBAR)->trigger();
        QVERIFY(!w->ToolBar()->isVisible());
        QTRY_VERIFY(w->Splitter()->geometry().top() < panes.top());
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_STATUS_BAR, ID_VIEW_DETAILS}));
        w->MenuAction(ID_VIEW_TOOLBAR)->trigger();
        QVERIFY(w->ToolBar()->isVisible());
        QTRY_COMPARE(w->Splitter()->geometry(), panes);
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_DETAILS}));
        // Status bar off: its height goes to the panes.
        w->MenuAction(ID_VIEW_STATUS_BAR)->trigger();
        QVERIFY(!w->statusBar()->isVisible());
        QTRY_VERIFY(w->Splitter()->geometry().bottom() > panes.bottom());
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_TOOLBAR, ID_VIEW_DETAILS}));
        w->MenuAction(ID_VIEW_STATUS_BAR)->trigger();
        QTRY_COMPARE(w->Splitter()->geometry(), panes);
        QCOMPARE(Checked(*w), (QList<int>{ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_DETAILS}));

        // Nothing else hides the bars: no menu of the window's own, a toolbar that stays put.
        QVERIFY(!w->createPopupMenu());
        QVERIFY(!w->ToolBar()->isMovable() && !w->ToolBar()->isFloatable());
        QVERIFY(!w->ToolBar()->toggleViewAction()->isVisible());
        QContextMenuEvent onBar(QContextMenuEvent::Mouse, QPoint(5, 5), w->ToolBar()->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(w->ToolBar(), &onBar);
        QVERIFY(!QApplication::activePopupWidget());
    }

    // A right click anywhere in the list, its empty area included, in either kind of view:
    // the context menu at the cursor.
    void contextMenuAtTheCursor_data() {
        QTest::addColumn<int>("view");
        QTest::newRow("details") << int(res::ID_VIEW_DETAILS);
        QTest::newRow("large icons") << int(res::ID_VIEW_LARGEICON);
    }
    void contextMenuAtTheCursor() {
        QFETCH(int, view);
        OnDocs d;
        QVERIFY(d.Open());
        auto& w = d.w;
        w->OnCommand(view);
        QWidget* viewport = w->List()->CurrentView()->viewport();
        const QPoint empty(viewport->width() / 2, viewport->height() / 2);
        QVERIFY(!w->List()->CurrentView()->indexAt(empty).isValid());
        QCursor::setPos(viewport->mapToGlobal(empty));
        QContextMenuEvent click(QContextMenuEvent::Mouse, empty, viewport->mapToGlobal(empty));
        QApplication::sendEvent(viewport, &click);
        QTRY_VERIFY(w->ContextMenu()->isVisible());
        QCOMPARE(w->ContextMenu()->pos(), QCursor::pos());
        QCOMPARE(w->StatusText(), QString("Ready"));
        // Its view items act like the menu's, without showing a check of their own.
        w->ContextMenu()->close();
        w->ContextAction(res::ID_VIEW_LIST)->trigger();
        QCOMPARE(w->List()->ViewCommand(), int(res::ID_VIEW_LIST));
        QVERIFY(!w->ContextAction(res::ID_VIEW_LIST)->isChecked());
    }

    // The system menu's prompts by command; nothing for numbers outside its range.
    void systemCommandPrompts() {
        const struct {
            int command;
            const char* prompt;
        } rows[] = {
            {res::SC_SIZE, "Change the window size"},
            {res::SC_MOVE, "Change the window position"},
            {res::SC_MINIMIZE, "Reduce the window to an icon"},
            {res::SC_MAXIMIZE, "Enlarge the window to full size"},
            {res::SC_CLOSE, "Close the active window and prompts to save the documents"},
            {res::SC_RESTORE, "Restore the window to normal size"},
            {res::SC_MINIMIZE + 5, "Reduce the window to an icon"},  // low bits are flags
            {0xF1F0, ""},
            {0xEFFF, ""},
            {res::ID_FILE_OPEN, ""},
        };
        for (const auto& r : rows) QCOMPARE(res::SystemCommandPrompt(r.command), QString(r.prompt));
    }

    // The UI state table's set-check rules on the state word itself.
    void uiStateRules() {
        CUiState s;
        QCOMPARE(s.Entries().size(), 6);
        for (const CUiState::Entry& e : s.Entries()) QCOMPARE(e.state, uint16_t(0));
        s.SetCheck(res::ID_VIEW_LIST, true);
        QVERIFY(s.IsChecked(res::ID_VIEW_LIST) && s.PopupsDirty());
        s.SetCheck(res::ID_FILE_OPEN, true);  // not in the table
        QVERIFY(!s.IsChecked(res::ID_FILE_OPEN) && !s.IsInTable(res::ID_FILE_OPEN));
        s.SetCheck(res::ID_VIEW_LIST, false);
        QVERIFY(!s.IsChecked(res::ID_VIEW_LIST));
        // A popup takes only the states of the commands it holds.
        QMenu popup;
        QAction* list = popup.addAction("&List");
        list->setData(int(res::ID_VIEW_LIST));
        QAction* open = popup.addAction("&Open");
        open->setData(int(res::ID_FILE_OPEN));
        s.SetCheck(res::ID_VIEW_LIST, true);
        s.RefreshPopup(&popup);
        QVERIFY(list->isChecked() && !open->isCheckable() && !s.PopupsDirty());
    }

    // Keys of the accelerator table are the window's while either pane has the focus: the keys
    // without an action are swallowed, Copy's keys reach the Copy command, F10 the menu bar.
    void acceleratorsTakenFromPanes_data() {
        QTest::addColumn<int>("pane");
        QTest::newRow("tree") << 0;
        QTest::newRow("details") << 1;
        QTest::newRow("icons") << 2;
    }
    void acceleratorsTakenFromPanes() {
        QFETCH(int, pane);
        OnDocs d;
        QVERIFY(d.Open({u"a.txt", u"b.txt"}));
        auto& w = d.w;
        if (pane == 2) w->OnCommand(res::ID_VIEW_SMALLICON);
        QWidget* target = pane == 0 ? static_cast<QWidget*>(w->Tree()) : w->List()->CurrentView();
        target->setFocus();
        QTRY_VERIFY(target->hasFocus());
        if (pane > 0) w->List()->CurrentView()->setCurrentIndex(w->List()->Model()->index(0, 0));
        QTreeWidgetItem* treeCurrent = w->Tree()->currentItem();
        const QModelIndex listCurrent = w->List()->CurrentView()->currentIndex();
        KeySpy spy;
        target->installEventFilter(&spy);
        Routed routed(*w);
        using namespace res;
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers mods;
            int id;
        } keys[] = {
            {Qt::Key_N, Qt::ControlModifier, ID_FILE_NEW},       {Qt::Key_P, Qt::ControlModifier, ID_FILE_PRINT},
            {Qt::Key_Z, Qt::ControlModifier, ID_EDIT_UNDO},      {Qt::Key_Backspace, Qt::AltModifier, ID_EDIT_UNDO},
            {Qt::Key_X, Qt::ControlModifier, ID_EDIT_CUT},       {Qt::Key_Delete, Qt::ShiftModifier, ID_EDIT_CUT},
            {Qt::Key_V, Qt::ControlModifier, ID_EDIT_PASTE},     {Qt::Key_Insert, Qt::ShiftModifier, ID_EDIT_PASTE},
            {Qt::Key_F6, Qt::NoModifier, ID_NEXT_PANE},          {Qt::Key_F6, Qt::ShiftModifier, ID_PREV_PANE},
            {Qt::Key_C, Qt::ControlModifier, ID_EDIT_COPY},      {Qt::Key_Insert, Qt::ControlModifier, ID_EDIT_COPY},
            {Qt::Key_S, Qt::ControlModifier, ID_FILE_SAVE},
        };
        // Through the window system, as a real key comes: the shortcuts are asked first.
        QWindow* window = w->windowHandle();
        for (const auto& k : keys) {
            QTest::keyClick(window, k.key, k.mods);
            QCOMPARE(routed.Take(), QList<int>{k.id});
        }
        QCOMPARE(spy.presses, 0);
        QVERIFY(target->hasFocus());
        QCOMPARE(w->Tree()->currentItem(), treeCurrent);
        QCOMPARE(w->List()->CurrentView()->currentIndex(), listCurrent);
        QCOMPARE(w->Tree()->topLevelItemCount(), 1);

        // F10 from the pane: the menu bar takes the keyboard with File highlighted; Escape
        // gives the keyboard back.
        QTest::keyClick(window, Qt::Key_F10);
        QCOMPARE(spy.presses, 0);
        QTRY_COMPARE(w->menuBar()->activeAction(), w->menuBar()->actions().first());
        QVERIFY(!QApplication::activePopupWidget());
        QCOMPARE(w->StatusText(), QString());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!w->menuBar()->activeAction());
        QTRY_COMPARE(w->StatusText(), QString("Ready"));
    }

    // Highlighting a menu item shows its prompt; a popup title shows nothing; closing the menu
    // shows "Ready"; the context menu and the toolbar leave the bar as it is.
    void prompts() {
        ScriptedDialogs dialogs;
        auto w = Shown(dialogs);
        QVERIFY(w);
        QCOMPARE(w->StatusText(), QString("Ready"));
        QMenuBar* bar = w->menuBar();
        QAction* file = bar->actions().first();
        bar->setActiveAction(file);
        QTRY_VERIFY(file->menu()->isVisible());
        QCOMPARE(w->StatusText(), QString());
        file->menu()->setActiveAction(w->MenuAction(res::ID_FILE_OPEN));
        QCOMPARE(w->StatusText(), QString("Open an existing document"));
        file->menu()->setActiveAction(w->MenuAction(res::ID_FILE_CLOSE));
        QCOMPARE(w->StatusText(), QString("Close the active document"));
        file->menu()->setActiveAction(w->MenuAction(res::ID_FILE_RESTORE_FOLDER));
        QCOMPARE(w->StatusText(), QString("Restore selected folder"));
        // To the next popup with the arrow key, then out with Escape.
        QTest::keyClick(file->menu(), Qt::Key_Right);
        QTRY_VERIFY(bar->actions()[1]->menu()->isVisible());
        QTest::keyClick(bar->actions()[1]->menu(), Qt::Key_Down);
        QCOMPARE(w->StatusText(), QString("Find entries in every folder of the selected backup"));
        QTest::keyClick(bar->actions()[1]->menu(), Qt::Key_Up);
        QCOMPARE(w->StatusText(), QString("Copy the selection and put it on the Clipboard"));
        QTest::keyClick(bar->actions()[1]->menu(), Qt::Key_Escape);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!QApplication::activePopupWidget());
        QTRY_COMPARE(w->StatusText(), QString("Ready"));

        // Alt with a mnemonic opens its popup.
        QTest::keyClick(w->windowHandle(), Qt::Key_V, Qt::AltModifier);
        QTRY_COMPARE(QApplication::activePopupWidget(), static_cast<QWidget*>(bar->actions()[2]->menu()));
        bar->actions()[2]->menu()->setActiveAction(w->MenuAction(res::ID_VIEW_SMALLICON));
        QCOMPARE(w->StatusText(), QString("Small Icon List"));
        bar->actions()[2]->menu()->close();
        QTRY_COMPARE(w->StatusText(), QString("Ready"));

        // The context menu: no prompt while highlighted, no "Ready" written on closing.
        w->ContextMenu()->popup(w->mapToGlobal(QPoint(300, 200)));
        QTRY_VERIFY(w->ContextMenu()->isVisible());
        w->ContextMenu()->setActiveAction(w->ContextAction(res::ID_EDIT_COPY));
        QCOMPARE(w->StatusText(), QString("Ready"));
        w->ContextMenu()->close();
        // A status tip from anywhere (a toolbar button under the mouse) changes nothing.
        QStatusTipEvent tip(QStringLiteral("elsewhere"));
        QApplication::sendEvent(w->ToolBar()->widgetForAction(w->ToolbarAction(res::ID_PARENT_LEVEL)), &tip);
        QTest::mouseMove(w->ToolBar()->widgetForAction(w->ToolbarAction(res::ID_VIEW_LIST)));
        QCOMPARE(w->StatusText(), QString("Ready"));
        QCOMPARE(w->ToolBar()->widgetForAction(w->ToolbarAction(res::ID_PARENT_LEVEL))->toolTip(), QString("To Parent Level"));
        QCOMPARE(w->ToolBar()->widgetForAction(w->ToolbarAction(res::ID_VIEW_LIST))->toolTip(), QString("Simple List"));

        // With the status bar hidden, prompts change nothing; shown again, it says "Ready".
        w->OnCommand(res::ID_VIEW_STATUS_BAR);
        bar->setActiveAction(file);
        QTRY_VERIFY(file->menu()->isVisible());
        file->menu()->setActiveAction(w->MenuAction(res::ID_FILE_OPEN));
        QCOMPARE(w->StatusText(), QString("Ready"));
        file->menu()->close();
    }

    // The menu bar's keyboard use ends with "Ready" again, whichever way it ends, also in a window
    // where no pane had the keyboard before (the bar then keeps the focus, with nothing lit).
    void readyComesBackAfterTheMenus() {
        const struct {
            const char* what;
            QList<Qt::Key> keys;  // each pressed and released alone
        } ways[] = {
            {"F10, F10", {Qt::Key_F10, Qt::Key_F10}},
            {"Alt, Alt", {Qt::Key_Alt, Qt::Key_Alt}},
            {"F10, Escape", {Qt::Key_F10, Qt::Key_Escape}},
            {"Alt, Down, Escape, Escape", {Qt::Key_Alt, Qt::Key_Down, Qt::Key_Escape, Qt::Key_Escape}},
        };
        for (const auto& way : ways) {
            ScriptedDialogs dialogs;
            auto w = Shown(dialogs);
            QVERIFY(w);
            QVERIFY(!QApplication::focusWidget() || QApplication::focusWidget() == w.get());
            for (Qt::Key key : way.keys) {
                QWidget* to = QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                              : QApplication::focusWidget()     ? QApplication::focusWidget()
                                                                : w.get();
                if (key == Qt::Key_Alt) {
                    QTest::keyPress(to, Qt::Key_Alt, Qt::AltModifier);
                    QTest::keyRelease(to, Qt::Key_Alt, Qt::NoModifier);
                } else {
                    QTest::keyClick(to, key);
                }
                QTest::qWait(20);
            }
            QTRY_VERIFY2(!QApplication::activePopupWidget() && !w->menuBar()->activeAction(), way.what);
            QTRY_COMPARE(w->StatusText(), QString("Ready"));
        }
    }

    // Alt pressed and released alone hands the keyboard to the menu bar.
    void altAloneReachesTheMenuBar() {
        ScriptedDialogs dialogs;
        auto w = Shown(dialogs);
        QVERIFY(w);
        QTest::keyPress(w.get(), Qt::Key_Alt, Qt::AltModifier);
        QTest::keyRelease(w.get(), Qt::Key_Alt, Qt::NoModifier);
        QTRY_COMPARE(w->menuBar()->activeAction(), w->menuBar()->actions().first());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTRY_VERIFY(w->menuBar()->actions().first()->menu()->isVisible());
        QTest::keyClick(w->menuBar()->actions().first()->menu(), Qt::Key_Escape);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!w->menuBar()->activeAction());
        QTRY_COMPARE(w->StatusText(), QString("Ready"));
    }

    // The program's own images: nine for the toolbar, six for the tree, the application icon,
    // each with a double-size version that a high-density screen gets instead of a blur.
    void images() {
        const QList<QIcon> toolbar = res::ToolbarImages(), tree = res::TreeImages();
        QCOMPARE(toolbar.size(), 9);
        QCOMPARE(tree.size(), 6);
        auto check = [](const QIcon& icon, QSize size, bool blank) {
            const QPixmap one = icon.pixmap(size, 1.0), two = icon.pixmap(size, 2.0);
            QCOMPARE(one.size(), size);
            QCOMPARE(two.size(), size * 2);
            QCOMPARE(two.devicePixelRatio(), 2.0);
            // A drawing of its own at double size, not the small one blown up.
            QVERIFY(icon.availableSizes().contains(size * 2));
            // Drawn, on a transparent background.
            const QImage a = one.toImage(), b = two.toImage();
            int opaque = 0;
            for (int y = 0; y < a.height(); ++y)
                for (int x = 0; x < a.width(); ++x) opaque += qAlpha(a.pixel(x, y)) > 0;
            QCOMPARE(opaque == 0, blank);
            QVERIFY(blank || opaque < a.width() * a.height());
            QCOMPARE(b.isNull(), false);
        };
        for (int i = 0; i < 9; ++i) check(toolbar[i], QSize(16, 15), false);
        for (int i = 0; i < 6; ++i) check(tree[i], QSize(16, 16), i == 5);
        const QIcon app = res::AppIcon();
        for (QSize s : {QSize(16, 16), QSize(32, 32)}) check(app, s, false);
        QVERIFY(app.availableSizes().contains(QSize(64, 64)));
        // No two toolbar images alike.
        for (int i = 0; i < 9; ++i)
            for (int j = i + 1; j < 9; ++j) QVERIFY(toolbar[i].pixmap(QSize(16, 15)).toImage() != toolbar[j].pixmap(QSize(16, 15)).toImage());
    }

    void aboutBoxTexts() {
        CAboutBox box(nullptr);
        QCOMPARE(box.windowTitle(), QString("About"));
        const QStringList lines = box.TextLabel()->text().split('\n');
        QVERIFY(lines.size() >= 4);
        QCOMPARE(lines[0], QString("Varnex Application v0.1B"));
        QCOMPARE(lines[1], QString());
        QVERIFY(box.TextLabel()->text().contains(QString::fromLatin1(qVersion())));
        QVERIFY(!box.IconLabel()->pixmap().isNull());
        QVERIFY(box.findChild<QGroupBox*>());
        QVERIFY(box.findChild<QGroupBox*>()->isAncestorOf(box.TextLabel()));
        QCOMPARE(box.OkButton()->text(), QString("OK"));
        QVERIFY(box.OkButton()->isDefault());
    }

    void aboutBoxEnds_data() {
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("result");
        QTest::newRow("Enter") << 0 << int(QDialog::Accepted);
        QTest::newRow("Escape") << 1 << int(QDialog::Rejected);
        QTest::newRow("close box") << 2 << int(QDialog::Rejected);
        QTest::newRow("OK button") << 3 << int(QDialog::Accepted);
    }
    void aboutBoxEnds() {
        QFETCH(int, how);
        QFETCH(int, result);
        QWidget owner;
        owner.setGeometry(100, 80, 500, 400);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        CAboutBox box(&owner);
        box.open();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // Centred over the owner.
        QVERIFY2((box.frameGeometry().center() - owner.frameGeometry().center()).manhattanLength() <= 2,
                 qPrintable(QString("%1,%2").arg(box.frameGeometry().center().x()).arg(box.frameGeometry().center().y())));
        if (how == 0) QTest::keyClick(&box, Qt::Key_Return);
        if (how == 1) QTest::keyClick(&box, Qt::Key_Escape);
        if (how == 2) box.close();
        if (how == 3) QTest::mouseClick(box.OkButton(), Qt::LeftButton);
        QTRY_VERIFY(!box.isVisible());
        QCOMPARE(box.result(), result);
    }

    void aboutBoxStaysInTheWorkArea() {
        const QRect work(0, 0, 800, 600);
        const QSize size(300, 200);
        // Centred over the owner, when that fits.
        QCOMPARE(CAboutBox::CentredPosition(size, QRect(100, 100, 400, 300), work), QPoint(150, 150));
        // Pushed back in on each side.
        QCOMPARE(CAboutBox::CentredPosition(size, QRect(600, 500, 300, 200), work), QPoint(500, 400));
        QCOMPARE(CAboutBox::CentredPosition(size, QRect(-300, -200, 300, 200), work), QPoint(0, 0));
        // No owner to centre on (hidden, minimised): the work area's centre.
        QCOMPARE(CAboutBox::CentredPosition(size, QRect(), QRect(0, 40, 800, 560)), QPoint(250, 220));
        // Larger than the work area: its top left corner stays visible.
        QCOMPARE(CAboutBox::CentredPosition(QSize(900, 700), QRect(0, 0, 800, 600), work), QPoint(0, 0));

        // A live owner at the screen's edge: the box stays inside the screen's work area.
        QWidget owner;
        const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
        owner.setGeometry(avail.right() - 120, avail.bottom() - 90, 200, 150);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        CAboutBox box(&owner);
        box.open();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QVERIFY2(avail.contains(box.frameGeometry()), qPrintable(QString("%1 %2 %3 %4").arg(box.frameGeometry().x()).arg(box.frameGeometry().y()).arg(box.frameGeometry().width()).arg(box.frameGeometry().height())));
        box.close();
    }
};

QTEST_MAIN(CommandsTest)
#include "commands_test.moc"
