// The main window: menu bar and toolbar at the top, status bar at the bottom, and a splitter
// with the storage tree on the left and the entry list on the right.
#pragma once

#include <QHash>
#include <QMainWindow>
#include <QSplitter>
#include <memory>

class CStorageTree;
class CEntryList;
class CRestoreCommand;
class IDialogs;
class QAction;
class QLabel;
class QMenu;
class QToolBar;

// A vertical bar between the two panes that keeps the proportion it was last given (by code or
// by the user's drag) when the splitter is resized; a double-click on the bar centres it. When
// the splitter is given the focus it passes it to the pane that was clicked last.
class CPaneSplitter final : public QSplitter {
    Q_OBJECT
public:
    explicit CPaneSplitter(QWidget* parent = nullptr);

    // Position of the bar as a proportion of the width, in 1/10000.
    void SetProportion(int tenThousandths);
    int Proportion() const { return m_proportion; }
    void CentreBar();
    QWidget* LastClickedPane() const { return m_lastClicked; }

protected:
    QSplitterHandle* createHandle() override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ApplyProportion();
    int m_proportion = 2500;
    bool m_applying = false;
    QWidget* m_lastClicked = nullptr;
};

class CMainWindow final : public QMainWindow {
    Q_OBJECT
public:
    // `dialogs` must outlive the window.
    explicit CMainWindow(IDialogs& dialogs, QWidget* parent = nullptr);
    ~CMainWindow() override;

    // Builds the bars, the splitter and the panes; false when the window cannot be made.
    bool Create();

    // Carries out a command by its id, whatever its source (menu, toolbar, key, context menu).
    // True when the id is one the window handles.
    bool OnCommand(int id);

    CStorageTree* Tree() const { return m_pTree; }
    CEntryList* List() const { return m_pList; }
    CPaneSplitter* Splitter() const { return m_pSplitter; }
    QToolBar* ToolBar() const { return m_pToolBar; }
    // The main menu's action for a command (checkable for the view and bar commands).
    QAction* MenuAction(int id) const { return m_menuActions.value(id); }
    QAction* ToolbarAction(int id) const { return m_toolbarActions.value(id); }
    QMenu* ContextMenu() const { return m_pContextMenu; }
    CRestoreCommand* Restore() const { return m_restore.get(); }
    // The folder the open dialog starts in, the same every time.
    QString StartFolder() const { return m_startFolder; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildMenus();
    void BuildToolBar();
    void BuildAccelerators();
    void SetCheck(int id, bool checked);
    void OnFileOpen();
    void OnViewMode(int id);
    void ShowContextMenu();

    IDialogs& m_dialogs;
    CPaneSplitter* m_pSplitter = nullptr;
    CStorageTree* m_pTree = nullptr;
    CEntryList* m_pList = nullptr;
    QToolBar* m_pToolBar = nullptr;
    QMenu* m_pContextMenu = nullptr;
    QLabel* m_pReady = nullptr;
    QHash<int, QAction*> m_menuActions;
    QHash<int, QAction*> m_toolbarActions;
    QString m_startFolder;
    bool m_bToolbarVisible = true;
    std::unique_ptr<CRestoreCommand> m_restore;
};
