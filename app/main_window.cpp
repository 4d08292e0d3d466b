#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QShortcut>
#include <QStatusBar>
#include <QToolBar>

#include "app/dialogs.h"
#include "app/restore_command.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "res/resources.h"

namespace {

class CSplitterHandle final : public QSplitterHandle {
public:
    CSplitterHandle(Qt::Orientation orientation, CPaneSplitter* parent) : QSplitterHandle(orientation, parent) {}

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        static_cast<CPaneSplitter*>(splitter())->CentreBar();
        event->accept();
    }
};

}  // namespace

CPaneSplitter::CPaneSplitter(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
    setChildrenCollapsible(false);
    setOpaqueResize(true);
    setFocusPolicy(Qt::NoFocus);
    // Clicks anywhere in a pane, its scrolled area and header included, make it the pane clicked
    // last; the panes' own widgets come and go, so the clicks are watched where they all pass.
    qApp->installEventFilter(this);
    // A drag by the user sets the proportion that later resizes keep.
    connect(this, &QSplitter::splitterMoved, this, [this](int pos, int) {
        if (!m_applying && width() > 0) m_proportion = static_cast<int>(int64_t{pos} * 10000 / width());
    });
}

QSplitterHandle* CPaneSplitter::createHandle() { return new CSplitterHandle(orientation(), this); }

void CPaneSplitter::SetProportion(int tenThousandths) {
    m_proportion = std::clamp(tenThousandths, 0, 10000);
    ApplyProportion();
}

void CPaneSplitter::CentreBar() { SetProportion(5000); }

void CPaneSplitter::ApplyProportion() {
    if (count() < 2) return;
    const int total = width() - handleWidth();
    if (total <= 0) return;
    const int left = static_cast<int>(int64_t{width()} * m_proportion / 10000);
    m_applying = true;
    setSizes({std::clamp(left, 0, total), std::max(total - left, 0)});
    m_applying = false;
}

void CPaneSplitter::resizeEvent(QResizeEvent* event) {
    QSplitter::resizeEvent(event);
    ApplyProportion();
}

void CPaneSplitter::focusInEvent(QFocusEvent* event) {
    QSplitter::focusInEvent(event);
    if (m_lastClicked) m_lastClicked->setFocus(event->reason());
}

bool CPaneSplitter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() && isAncestorOf(static_cast<QWidget*>(watched))) {
        for (int i = 0; i < count(); ++i) {
            QWidget* pane = widget(i);
            if (pane == watched || pane->isAncestorOf(static_cast<QWidget*>(watched))) m_lastClicked = pane;
        }
    }
    return QSplitter::eventFilter(watched, event);
}

CMainWindow::CMainWindow(IDialogs& dialogs, QWidget* parent)
    : QMainWindow(parent), m_dialogs(dialogs), m_startFolder(QDir::currentPath()),
      m_restore(std::make_unique<CRestoreCommand>(dialogs, this)) {}

CMainWindow::~CMainWindow() {
    // The panes go before the rest of the window, the tree and list giving back every
    // reference their items hold.
    delete m_pSplitter;
}

bool CMainWindow::Create() {
    setWindowTitle(res::String(res::IDR_MAINFRAME));
    setWindowIcon(res::AppIcon());
    setUnifiedTitleAndToolBarOnMac(false);

    BuildMenus();
    BuildToolBar();
    BuildAccelerators();

    m_pReady = new QLabel(res::String(res::IDS_READY));
    statusBar()->addWidget(m_pReady, 1);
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

    SetCheck(res::ID_VIEW_DETAILS, true);
    SetCheck(res::ID_VIEW_TOOLBAR, true);
    SetCheck(res::ID_VIEW_STATUS_BAR, true);
    resize(800, 560);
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
            menu->addAction(action);
            made(item.id, action);
        }
    }
}

void CMainWindow::BuildMenus() {
    const QList<QIcon> images = res::ToolbarImages();
    const QList<int> buttons = res::ToolbarButtons(res::IDR_MAINFRAME);
    QHash<int, QIcon> imageOf;
    int image = 0;
    for (int id : buttons)
        if (id != 0 && image < images.size()) imageOf.insert(id, images[image++]);

    for (const res::MenuItem& popup : res::Menu(res::IDR_MAINFRAME)) {
        QMenu* menu = menuBar()->addMenu(popup.text);
        AddMenuItems(menu, popup.items, this, [&](int id, QAction* action) {
            action->setStatusTip(res::Prompt(id));
            if (imageOf.contains(id)) action->setIcon(imageOf.value(id));
            // The View menu carries check marks for the bars and the current view.
            if (id == res::ID_VIEW_TOOLBAR || id == res::ID_VIEW_STATUS_BAR || id == res::ID_VIEW_DETAILS ||
                id == res::ID_VIEW_LIST || id == res::ID_VIEW_SMALLICON || id == res::ID_VIEW_LARGEICON)
                action->setCheckable(true);
            connect(action, &QAction::triggered, this, [this, id, action] {
                // The check mark is the window's to set, not the click's.
                if (action->isCheckable()) action->setChecked(!action->isChecked());
                OnCommand(id);
            });
            m_menuActions.insert(id, action);
        });
    }

    // The context menu shows no check marks, images or prompts.
    m_pContextMenu = new QMenu(this);
    for (const res::MenuItem& popup : res::Menu(res::IDR_CONTEXT))
        AddMenuItems(m_pContextMenu, popup.items, this, [this](int id, QAction* action) {
            connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        });
}

void CMainWindow::BuildToolBar() {
    m_pToolBar = new QToolBar(this);
    m_pToolBar->setObjectName(QStringLiteral("toolbar128"));
    m_pToolBar->setMovable(false);
    m_pToolBar->setFloatable(false);
    m_pToolBar->setIconSize(QSize(16, 15));
    m_pToolBar->toggleViewAction()->setVisible(false);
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
        action->setText(res::Tooltip(id));
        action->setToolTip(res::Tooltip(id));
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        m_pToolBar->addAction(action);
        m_toolbarActions.insert(id, action);
    }
}

void CMainWindow::BuildAccelerators() {
    for (const res::Accelerator& acc : res::Accelerators(res::IDR_MAINFRAME)) {
        // Keys of commands without an action are taken all the same, so they never reach a pane.
        auto* shortcut = new QShortcut(acc.key, this);
        shortcut->setContext(Qt::WindowShortcut);
        const int id = acc.id;
        connect(shortcut, &QShortcut::activated, this, [this, id] { OnCommand(id); });
    }
}

void CMainWindow::SetCheck(int id, bool checked) {
    if (QAction* action = m_menuActions.value(id)) action->setChecked(checked);
}

bool CMainWindow::OnCommand(int id) {
    switch (id) {
    case res::ID_FILE_OPEN:
        OnFileOpen();
        return true;
    case res::ID_APP_EXIT:
        close();
        return true;
    case res::ID_PARENT_LEVEL:
        m_pTree->SelectParent();
        return true;
    case res::ID_FILE_RESTORE:
    case res::ID_FILE_SAVE:  // Ctrl+S: its prompt says Restore Selected Files
        m_restore->RestoreSelected(m_pList);
        return true;
    case res::ID_FILE_RESTORE_FOLDER:
        m_restore->RestoreFolder(m_pTree);
        return true;
    case res::ID_VIEW_DETAILS:
    case res::ID_VIEW_LIST:
    case res::ID_VIEW_SMALLICON:
    case res::ID_VIEW_LARGEICON:
        OnViewMode(id);
        return true;
    case res::ID_VIEW_TOOLBAR:
        m_bToolbarVisible = !m_bToolbarVisible;
        m_pToolBar->setVisible(m_bToolbarVisible);
        SetCheck(id, m_bToolbarVisible);
        return true;
    case res::ID_VIEW_STATUS_BAR: {
        const bool show = !statusBar()->isVisible();
        statusBar()->setVisible(show);
        SetCheck(id, show);
        return true;
    }
    default:
        // Restore, Copy, About and Arrange come with their own commands; the rest have no action.
        return false;
    }
}

void CMainWindow::OnFileOpen() {
    const QString path = m_dialogs.GetOpenFileName(this, CStorageTree::OpenFileFilters(), m_startFolder);
    if (!path.isEmpty()) m_pTree->OpenFile(path);
}

void CMainWindow::OnViewMode(int id) {
    for (int view : {res::ID_VIEW_LARGEICON, res::ID_VIEW_SMALLICON, res::ID_VIEW_DETAILS, res::ID_VIEW_LIST})
        SetCheck(view, false);
    SetCheck(id, true);
    m_pList->SetViewMode(id);
}

void CMainWindow::ShowContextMenu() { m_pContextMenu->popup(QCursor::pos()); }

void CMainWindow::closeEvent(QCloseEvent* event) {
    // A restore still running would go on writing with no window to show it.
    m_restore->Cancel();
    QMainWindow::closeEvent(event);
    if (event->isAccepted()) QCoreApplication::exit(1);
}
