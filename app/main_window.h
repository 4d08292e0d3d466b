// The main window: menu bar and toolbar at the top, status bar at the bottom, and a splitter
// with the storage tree on the left and the entry list on the right.
#pragma once

#include <QHash>
#include <QMainWindow>
#include <QUrl>
#include <functional>
#include <memory>

#include "app/pane_splitter.h"
#include "app/ui_state.h"

class CStorageTree;
class CEntryList;
class CRestoreCommand;
class CStatusPrompt;
class CFindInBackup;
class IDialogs;
class QAction;
class QMenu;
class QToolBar;

class CMainWindow final : public QMainWindow {
    Q_OBJECT
public:
    // `dialogs` must outlive the window.
    explicit CMainWindow(IDialogs& dialogs, QWidget* parent = nullptr);
    ~CMainWindow() override;

    // Builds the bars, the splitter and the panes; false when the window cannot be made.
    bool Create();

    // Carries out a command by its id, whatever its source (menu, toolbar, key, context menu).
    // True when the id is one with an action; the others do nothing.
    bool OnCommand(int id);

    // The command handlers, one per command with an action (see app/commands.cpp).
    void OnFileOpen();
    void OnAppExit();
    void OnAppAbout();
    void OnParentLevel();
    void OnViewToolbar();
    void OnViewStatusBar();
    void OnViewLargeIcon();
    void OnViewSmallIcon();
    void OnViewList();
    void OnViewDetails();
    void OnArrange();
    // Restore Selected Files / Restore Files: restores the list's selected entries into a folder.
    void OnRestore();
    // Restore Folder: the folder selected in the tree recreated inside a chosen folder.
    void OnRestoreFolder();
    // Ctrl+S: what its prompt says, Restore Selected Files.
    void OnFileSave();
    // Copy (menu, toolbar, context menu, Ctrl+C, Ctrl+Insert): offers the selected entries on
    // the clipboard.
    void OnCopy();
    // Find in Backup: the search window, for the backup of the folder selected in the tree.
    void OnFindInBackup();
    // Open Entry (Enter, a double click, the context menu): the list's current entry written
    // as a paste writes it, read-only, and handed to the desktop's program for its type.
    void OnOpenEntry();
    // Refresh (F5): the selected folder read again.
    void OnViewRefresh();
    // Opens a backup file as File > Open does once a file is chosen (also for a file dropped).
    void OpenPath(const QString& path);
    // What hands an opened entry's copy to the desktop (QDesktopServices::openUrl unless set);
    // false when nothing took it.
    void SetOpener(std::function<bool(const QUrl&)> opener) { m_opener = std::move(opener); }
    // The search window, once Find in Backup has made it.
    CFindInBackup* FindWindow() const { return m_pFind; }

    CStorageTree* Tree() const { return m_pTree; }
    CEntryList* List() const { return m_pList; }
    CPaneSplitter* Splitter() const { return m_pSplitter; }
    QToolBar* ToolBar() const { return m_pToolBar; }
    const CUiState& UiState() const { return m_uiState; }
    // The main menu's action for a command (its check mark follows the UI state table).
    QAction* MenuAction(int id) const { return m_menuActions.value(id); }
    QAction* ContextAction(int id) const { return m_contextActions.value(id); }
    QAction* ToolbarAction(int id) const { return m_toolbarActions.value(id); }
    QMenu* ContextMenu() const { return m_pContextMenu; }
    // The status bar's one text: "Ready" (or what went wrong with the folder shown or the file
    // last opened), or the prompt of the highlighted menu item.
    QString StatusText() const;
    CRestoreCommand* Restore() const { return m_restore.get(); }
    // The folder the open dialog starts in, the same every time.
    QString StartFolder() const { return m_startFolder; }
    // None: the window offers no menu of its own for hiding its bars.
    QMenu* createPopupMenu() override;

signals:
    // Every command that reaches OnCommand, with whether it had an action.
    void CommandRouted(int id, bool handled);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void BuildMenus();
    void BuildToolBar();
    void BuildAccelerators();
    void SetCheck(int id, bool checked);
    void RefreshMenuChecks();
    void OnViewMode(int id);
    // The list's context menu: at the pointer for a click, at the list's current item for the
    // Menu key and Shift+F10.
    void ShowContextMenu(bool fromKeyboard);
    // Shift+F10: the context menu, when the list has the keyboard (the tree has no menu of its
    // own).
    void ShowContextMenuFromKeyboard();
    // The status bar's line for the folder now shown: what kept part of it from being listed,
    // or "Ready".
    void ShowFolderStatus();
    void OpenMenuBarFromKeyboard();
    void ShowFocusedPane(QWidget* focus);
    // Open Entry on `list`'s current item (or first selected one).
    void OpenEntryOf(CEntryList* list);

    IDialogs& m_dialogs;
    CUiState m_uiState;
    CPaneSplitter* m_pSplitter = nullptr;
    CStorageTree* m_pTree = nullptr;
    CEntryList* m_pList = nullptr;
    QToolBar* m_pToolBar = nullptr;
    QMenu* m_pContextMenu = nullptr;
    CStatusPrompt* m_pPrompt = nullptr;
    QHash<int, QAction*> m_menuActions;
    QHash<int, QAction*> m_contextActions;
    QHash<int, QAction*> m_toolbarActions;
    QList<QMenu*> m_menuPopups;
    QString m_startFolder;
    bool m_bToolbarVisible = true;
    std::unique_ptr<CRestoreCommand> m_restore;
    CFindInBackup* m_pFind = nullptr;
    std::function<bool(const QUrl&)> m_opener;
};
