#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include "app/accessible_names.h"
#include "app/commands.h"
#include "app/dialogs.h"
#include "app/find_in_backup.h"
#include "app/restore_command.h"
#include "app/status_prompt.h"
#include "app/window_fit.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "clipboard/mime_data.h"
#include "clipboard/open_copy.h"
#include "res/resources.h"

namespace {

// Lets the menu bar be reached by pressing and releasing Alt alone, as on every desktop where
// the keyboard alone must reach the menus; some styles leave it off.
class CMenuBarStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_MenuBar_AltKeyNavigation) return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
    // A title chosen from the keyboard is drawn highlighted before its popup opens; some styles
    // highlight only the title of an open popup, which leaves the user with no sign of where
    // the keyboard is.
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (element == CE_MenuBarItem && item && widget && widget->hasFocus() && (item->state & State_Selected)) {
            QStyleOptionMenuItem lit(*item);
            lit.state |= State_Sunken;
            QProxyStyle::drawControl(element, &lit, painter, widget);
            return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

}  // namespace

CMainWindow::CMainWindow(IDialogs& dialogs, QWidget* parent)
    : QMainWindow(parent), m_dialogs(dialogs), m_startFolder(QDir::currentPath()),
      m_restore(std::make_unique<CRestoreCommand>(dialogs, this)),
      m_opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

CMainWindow::~CMainWindow() {
    // The panes go before the rest of the window, the tree and list giving back every
    // reference their items hold. Focus changes on the way out are no longer shown.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    delete m_pSplitter;
    m_pSplitter = nullptr;
    m_pTree = nullptr;
    m_pList = nullptr;
}

bool CMainWindow::Create() {
    setWindowTitle(res::String(res::IDR_MAINFRAME));
    setWindowIcon(res::AppIcon());
    setUnifiedTitleAndToolBarOnMac(false);

    // One text for the whole bar: "Ready", or the highlighted menu item's prompt.
    m_pPrompt = new CStatusPrompt(this);
    BuildMenus();
    BuildToolBar();
    BuildAccelerators();

    statusBar()->setSizeGripEnabled(true);

    m_pSplitter = new CPaneSplitter(this);
    m_pTree = new CStorageTree(m_pSplitter);
    m_pTree->SetImages(res::TreeImages());
    m_pTree->setFocusPolicy(Qt::ClickFocus);
    m_pList = new CEntryList(m_pSplitter);
    m_pTree->SetEntryList(m_pList);
    m_pSplitter->addWidget(m_pTree);
    m_pSplitter->addWidget(m_pList);
    m_pSplitter->setStretchFactor(0, 0);
    m_pSplitter->setStretchFactor(1, 1);
    setCentralWidget(m_pSplitter);
    m_pSplitter->SetProportion(2500);
    connect(m_pList, &CEntryList::ContextMenuRequested, this, &CMainWindow::ShowContextMenu);
    // Enter or a double click on an entry opens it.
    connect(m_pList->DetailsView(), &QAbstractItemView::activated, this, [this] { OnCommand(res::ID_FILE_OPEN_ENTRY); });
    connect(m_pList->IconView(), &QAbstractItemView::activated, this, [this] { OnCommand(res::ID_FILE_OPEN_ENTRY); });
    // A backup file dropped onto the window opens as File > Open opens it.
    setAcceptDrops(true);
    // After the tree's own handling, which has the list filled by then.
    connect(m_pTree, &QTreeWidget::currentItemChanged, this, &CMainWindow::ShowFolderStatus);
    // A ring around the pane that has the keyboard, so that the user sees where keys go.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { ShowFocusedPane(now); });

    SetCheck(res::ID_VIEW_DETAILS, true);
    SetCheck(res::ID_VIEW_TOOLBAR, true);
    SetCheck(res::ID_VIEW_STATUS_BAR, true);
    RefreshMenuChecks();
    accessible::NameWindowParts(this, m_pList);
    // However large the screen is scaled, the whole window, status bar included, is on it.
    ResizeToFitScreen(this, QSize(800, 560));
    return true;
}

static void AddMenuItems(QMenu* menu, const QList<res::MenuItem>& items, QObject* owner,
                         const std::function<void(int, QAction*)>& made) {
    for (const res::MenuItem& item : items) {
        if (item.IsSeparator()) {
            menu->addSeparator();
        } else if (item.IsPopup()) {
            AddMenuItems(menu->addMenu(item.text), item.items, owner, made);
        } else {
            auto* action = new QAction(item.text, owner);
            action->setData(item.id);
            menu->addAction(action);
            made(item.id, action);
        }
    }
}

void CMainWindow::BuildMenus() {
    // The menu items whose commands have a toolbar button show its image.
    const QList<QIcon> images = res::ToolbarImages();
    QHash<int, QIcon> imageOf;
    int image = 0;
    for (int id : res::ToolbarButtons(res::IDR_MAINFRAME))
        if (id != 0 && image < images.size()) imageOf.insert(id, images[image++]);

    auto* barStyle = new CMenuBarStyle;
    barStyle->setParent(menuBar());
    menuBar()->setStyle(barStyle);

    for (const res::MenuItem& popup : res::Menu(res::IDR_MAINFRAME)) {
        QMenu* menu = menuBar()->addMenu(popup.text);
        m_menuPopups << menu;
        AddMenuItems(menu, popup.items, this, [&](int id, QAction* action) {
            action->setStatusTip(res::Prompt(id));
            if (imageOf.contains(id)) action->setIcon(imageOf.value(id));
            if (m_uiState.IsInTable(id)) action->setCheckable(true);
            connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
            m_menuActions.insert(id, action);
        });
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { m_uiState.RefreshPopup(menu); });
        m_pPrompt->Watch(menu);
    }

    // The context menu belongs to the list: no check marks, no images, no prompts.
    m_pContextMenu = new QMenu(this);
    m_pContextMenu->setObjectName(QStringLiteral("menu207"));
    for (const res::MenuItem& popup : res::Menu(res::IDR_CONTEXT))
        AddMenuItems(m_pContextMenu, popup.items, this, [this](int id, QAction* action) {
            action->setIconVisibleInMenu(false);
            connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
            m_contextActions.insert(id, action);
        });
}

void CMainWindow::BuildToolBar() {
    m_pToolBar = new QToolBar(this);
    m_pToolBar->setObjectName(QStringLiteral("toolbar128"));
    // Only View > Toolbar shows or hides it, so that its flag and check mark never disagree.
    m_pToolBar->setMovable(false);
    m_pToolBar->setFloatable(false);
    m_pToolBar->setAllowedAreas(Qt::TopToolBarArea);
    m_pToolBar->setIconSize(QSize(16, 15));
    m_pToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_pToolBar->toggleViewAction()->setVisible(false);
    m_pToolBar->toggleViewAction()->setEnabled(false);
    m_pToolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    setContextMenuPolicy(Qt::NoContextMenu);
    addToolBar(Qt::TopToolBarArea, m_pToolBar);
    const QList<QIcon> images = res::ToolbarImages();
    int image = 0;
    for (int id : res::ToolbarButtons(res::IDR_MAINFRAME)) {
        if (id == 0) {
            m_pToolBar->addSeparator();
            continue;
        }
        auto* action = new QAction(this);
        if (image < images.size()) action->setIcon(images[image]);
        ++image;
        action->setData(id);
        action->setText(res::Tooltip(id));
        action->setToolTip(res::Tooltip(id));
        // Buttons are plain push buttons: the current view shows in the View menu only.
        action->setCheckable(false);
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        m_pToolBar->addAction(action);
        m_pToolBar->widgetForAction(action)->setAccessibleName(res::Tooltip(id));
        m_toolbarActions.insert(id, action);
    }
}

void CMainWindow::BuildAccelerators() {
    for (const res::Accelerator& acc : res::Accelerators(res::IDR_MAINFRAME)) {
        // Keys of commands without an action are taken all the same, so they never reach a pane.
        auto* shortcut = new QShortcut(acc.key, this);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setAutoRepeat(true);
        const int id = acc.id;
        connect(shortcut, &QShortcut::activated, this, [this, id] { OnCommand(id); });
    }
    // F10 opens the menu bar from the keyboard like Alt does; the toolkit leaves it alone.
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), this);
    f10->setContext(Qt::WindowShortcut);
    connect(f10, &QShortcut::activated, this, &CMainWindow::OpenMenuBarFromKeyboard);
    // The keyboard's other way to a context menu, beside the Menu key (which the list takes).
    auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    menuKey->setContext(Qt::WindowShortcut);
    connect(menuKey, &QShortcut::activated, this, &CMainWindow::ShowContextMenuFromKeyboard);
}

void CMainWindow::OpenMenuBarFromKeyboard() {
    QMenuBar* bar = menuBar();
    if (!bar->isVisible() || bar->actions().isEmpty()) return;
    // The same steps as an Alt press and release, once the F10 key is done with: the menu bar
    // takes the keyboard, its first title highlighted and no popup open yet.
    QTimer::singleShot(0, this, [this, bar] {
        // F10 again, with the keyboard in the bar: it leaves the bar, as Escape does.
        if (bar->hasFocus() && bar->activeAction() && !QApplication::activePopupWidget()) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(bar, &escape);
            return;
        }
        // As a real key comes: to the focus widget, from which it rises to the window.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : this;
        QKeyEvent over(QEvent::ShortcutOverride, Qt::Key_Alt, Qt::AltModifier);
        over.ignore();
        QApplication::sendEvent(target, &over);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
        // A style that does not take the keys: open the first popup instead.
        if (!bar->activeAction()) bar->setActiveAction(bar->actions().first());
    });
}

void CMainWindow::SetCheck(int id, bool checked) { m_uiState.SetCheck(id, checked); }

void CMainWindow::RefreshMenuChecks() {
    for (QMenu* menu : m_menuPopups) m_uiState.RefreshPopup(menu);
}

bool CMainWindow::OnCommand(int id) {
    const CommandHandler handler = FindCommandHandler(id);
    emit CommandRouted(id, handler != nullptr);
    if (handler) (this->*handler)();
    // The check marks are the table's to set, not the click's (a click on a checked item would
    // otherwise clear it), whichever way the command came.
    RefreshMenuChecks();
    return handler != nullptr;
}

void CMainWindow::OnFileOpen() {
    const QString path = m_dialogs.GetOpenFileName(this, CStorageTree::OpenFileFilters(), m_startFolder);
    if (path.isEmpty()) return;
    OpenPath(path);
}

void CMainWindow::OpenPath(const QString& path) {
    QString why;
    if (m_pTree->OpenFile(path, &why)) {
        // The keyboard goes to the tree, on the new item, so that the arrow keys browse at once.
        m_pTree->setFocus(Qt::OtherFocusReason);
        ShowFocusedPane(m_pTree);
    } else {
        // Nothing is added; the reason is said without a box.
        m_pPrompt->ShowMessage(QStringLiteral("%1 cannot be opened: %2").arg(QDir::toNativeSeparators(path), why));
    }
}

void CMainWindow::ShowFolderStatus() {
    const HRESULT status = m_pList->ListStatus();
    QTreeWidgetItem* item = m_pTree->currentItem();
    if (SUCCEEDED(status) || !item) {
        m_pPrompt->ShowMessage({});
        return;
    }
    const QString problem = status == STG_E_DOCFILECORRUPT
                                ? QStringLiteral("the list of elements is damaged")
                                : QStringLiteral("the list of elements cannot be read: ") + QString::fromUtf8(::StatusText(status));
    const int shown = m_pList->ItemCount();
    m_pPrompt->ShowMessage(QStringLiteral("%1: %2; %3 %4 shown")
                               .arg(item->text(0), problem, QLocale().toString(shown),
                                    shown == 1 ? QStringLiteral("entry") : QStringLiteral("entries")));
}

// No question is asked: nothing is ever changed in a backup, so there is nothing to save.
void CMainWindow::OnAppExit() { close(); }

void CMainWindow::OnAppAbout() {
    QWidget* owner = QApplication::activeWindow();
    m_dialogs.ShowAbout(owner ? owner : this);
}

void CMainWindow::OnParentLevel() { m_pTree->SelectParent(); }

void CMainWindow::OnViewToolbar() {
    // The flag, not the toolbar's visibility, decides: it starts true and only this changes it.
    m_bToolbarVisible = !m_bToolbarVisible;
    m_pToolBar->setVisible(m_bToolbarVisible);
    SetCheck(res::ID_VIEW_TOOLBAR, m_bToolbarVisible);
}

void CMainWindow::OnViewStatusBar() {
    const bool show = !statusBar()->isVisible();
    statusBar()->setVisible(show);
    SetCheck(res::ID_VIEW_STATUS_BAR, show);
}

void CMainWindow::OnViewLargeIcon() { OnViewMode(res::ID_VIEW_LARGEICON); }
void CMainWindow::OnViewSmallIcon() { OnViewMode(res::ID_VIEW_SMALLICON); }
void CMainWindow::OnViewList() { OnViewMode(res::ID_VIEW_LIST); }
void CMainWindow::OnViewDetails() { OnViewMode(res::ID_VIEW_DETAILS); }

void CMainWindow::OnViewMode(int id) {
    for (int view : {res::ID_VIEW_LARGEICON, res::ID_VIEW_SMALLICON, res::ID_VIEW_DETAILS, res::ID_VIEW_LIST})
        SetCheck(view, false);
    SetCheck(id, true);
    m_pList->SetViewMode(id);
}

void CMainWindow::OnArrange() {
    // Lays the icons out afresh in the two icon views; the List and Details views keep theirs.
    const int view = m_pList->ViewCommand();
    if (view == res::ID_VIEW_LARGEICON || view == res::ID_VIEW_SMALLICON) m_pList->IconView()->doItemsLayout();
}

void CMainWindow::OnRestore() { m_restore->RestoreSelected(m_pList); }

void CMainWindow::OnRestoreFolder() { m_restore->RestoreFolder(m_pTree); }

// Ctrl+S does what its prompt says: Restore Selected Files.
void CMainWindow::OnFileSave() { m_restore->RestoreSelected(m_pList); }

// Nothing is read here: the clipboard asks the list for its selection when a receiver pastes.
void CMainWindow::OnCopy() { clipboard::CopySelection(m_pList->SelectionSource()); }

void CMainWindow::ShowContextMenu(bool fromKeyboard) {
    // At the cursor as it is now, not where the click was; on the list's empty area as well. From
    // the keyboard, where the keyboard is: the pointer may be over another window.
    m_pContextMenu->popup(fromKeyboard ? m_pList->ContextMenuPoint() : QCursor::pos());
}

void CMainWindow::ShowContextMenuFromKeyboard() {
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !m_pList->isAncestorOf(focus)) return;
    ShowContextMenu(true);
}

QString CMainWindow::StatusText() const { return m_pPrompt ? m_pPrompt->Text() : QString(); }

void CMainWindow::ShowFocusedPane(QWidget* focus) {
    if (!m_pTree || !m_pList) return;
    QWidget* pane = nullptr;
    if (focus && (focus == m_pTree || m_pTree->isAncestorOf(focus))) pane = m_pTree;
    else if (focus && m_pList->isAncestorOf(focus)) pane = m_pList;
    m_pSplitter->MarkFocusedPane(pane);
}

bool CMainWindow::focusNextPrevChild(bool next) {
    // Tab and Shift+Tab move between the two panes, whichever has the focus (the panes take it
    // from a click or from here, so that none has it before the user chooses one); from
    // anywhere else Tab goes to the tree and Shift+Tab to the list.
    if (!m_pTree || !m_pList) return QMainWindow::focusNextPrevChild(next);
    // The window's own focus child: it holds the keyboard's place also while the window is not
    // the active one.
    QWidget* focus = focusWidget();
    const bool inTree = focus && (focus == m_pTree || m_pTree->isAncestorOf(focus));
    const bool inList = focus && m_pList->isAncestorOf(focus);
    const bool toList = inTree || (!inList && !next);
    QWidget* target = toList ? static_cast<QWidget*>(m_pList->CurrentView()) : m_pTree;
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    ShowFocusedPane(target);
    return true;
}

// No menu of the window's own for its bars: only View > Toolbar and View > Status Bar hide them.
QMenu* CMainWindow::createPopupMenu() { return nullptr; }

void CMainWindow::OnFindInBackup() {
    if (!m_pFind) {
        m_pFind = new CFindInBackup(this);
        connect(m_pFind, &CFindInBackup::OpenRequested, this, [this] { OpenEntryOf(m_pFind->Results()); });
        connect(m_pFind, &CFindInBackup::RestoreRequested, this, [this] { m_restore->RestoreSelected(m_pFind->Results()); });
        connect(m_pFind, &CFindInBackup::CopyRequested, this, [this] { clipboard::CopySelection(m_pFind->Results()->SelectionSource()); });
        connect(m_pFind, &CFindInBackup::ShowFolderRequested, this, [this](IStorage* root, const QStringList& names) {
            if (m_pTree->SelectPath(root, names)) {
                activateWindow();
                m_pTree->setFocus(Qt::OtherFocusReason);
            }
        });
    }
    // The backup whose folder is selected; the one searched last when none is.
    QTreeWidgetItem* top = m_pTree->currentItem();
    while (top && top->parent()) top = top->parent();
    if (top && CStorageTree::ItemStorage(top) != m_pFind->Backup()) m_pFind->SetBackup(CStorageTree::ItemStorage(top), top->text(0));
    m_pFind->show();
    m_pFind->raise();
    m_pFind->activateWindow();
    m_pFind->NameField()->setFocus(Qt::OtherFocusReason);
    m_pFind->NameField()->selectAll();
}

void CMainWindow::OnOpenEntry() { OpenEntryOf(m_pList); }

void CMainWindow::OpenEntryOf(CEntryList* list) {
    int row = list->CurrentView()->currentIndex().row();
    if (row < 0 || !list->Selection()->isRowSelected(row)) row = list->GetNextSelected(-1);
    if (row < 0) return;
    const QString name = list->ItemText(row, 0);
    IStream* entry = list->GetItemEntry(row);
    if (!entry) {
        m_pPrompt->ShowMessage(QStringLiteral("%1 cannot be opened: it is not a readable backup entry").arg(name));
        return;
    }
    const QString path = clipboard::WriteOpenCopy(entry);
    if (path.isEmpty()) {
        m_pPrompt->ShowMessage(QStringLiteral("%1 cannot be opened: its copy could not be written").arg(name));
        return;
    }
    if (!m_opener(QUrl::fromLocalFile(path)))
        m_pPrompt->ShowMessage(QStringLiteral("%1: no program is set to open files of its type").arg(name));
}

void CMainWindow::OnViewRefresh() {
    m_pList->Fill();
    ShowFolderStatus();
}

void CMainWindow::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); })) event->acceptProposedAction();
}

void CMainWindow::dropEvent(QDropEvent* event) {
    bool any = false;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) {
            OpenPath(url.toLocalFile());
            any = true;
        }
    if (any) event->acceptProposedAction();
}

void CMainWindow::closeEvent(QCloseEvent* event) {
    if (m_pFind) m_pFind->Stop();
    // A restore or a paste still running would go on writing with no window to show it.
    m_restore->Cancel();
    clipboard::CancelPastes();
    // Any box still up (a paste's message) goes with the window: the program ends now, not
    // once someone answers it.
    m_dialogs.DismissBoxes();
    QMainWindow::closeEvent(event);
    if (event->isAccepted()) QCoreApplication::exit(1);
}
