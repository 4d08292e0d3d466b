/*
 * Ties each command id to the CMainWindow member function that carries it out. FindCommandHandler
 * searches the list that CommandTable hands out, so giving a command an action means changing its
 * row here and nothing in the lookup.
 */
#include "app/commands.h"

#include "app/main_window.h"
#include "res/resources.h"

const QList<CommandSpec>& CommandTable() {
    using namespace res;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<CommandSpec> table = {
        {ID_FILE_OPEN, &CMainWindow::OnFileOpen},
        {ID_FILE_CLOSE, nullptr},
        {ID_FILE_RESTORE, &CMainWindow::OnRestore},
        {ID_FILE_RESTORE_FOLDER, &CMainWindow::OnRestoreFolder},
        {ID_APP_EXIT, &CMainWindow::OnAppExit},
        {ID_EDIT_COPY, &CMainWindow::OnCopy},
        {ID_VIEW_TOOLBAR, &CMainWindow::OnViewToolbar},
        {ID_VIEW_STATUS_BAR, &CMainWindow::OnViewStatusBar},
        {ID_VIEW_LARGEICON, &CMainWindow::OnViewLargeIcon},
        {ID_VIEW_SMALLICON, &CMainWindow::OnViewSmallIcon},
        {ID_VIEW_LIST, &CMainWindow::OnViewList},
        {ID_VIEW_DETAILS, &CMainWindow::OnViewDetails},
        {ID_APP_ABOUT, &CMainWindow::OnAppAbout},
        {ID_ARRANGE, &CMainWindow::OnArrange},
        {ID_PARENT_LEVEL, &CMainWindow::OnParentLevel},
        {ID_EDIT_FIND_IN_BACKUP, &CMainWindow::OnFindInBackup},
        {ID_FILE_OPEN_ENTRY, &CMainWindow::OnOpenEntry},
        {ID_VIEW_REFRESH, &CMainWindow::OnViewRefresh},
        {ID_FILE_NEW, nullptr},
        {ID_FILE_SAVE, &CMainWindow::OnFileSave},
        {ID_FILE_PRINT, nullptr},
        {ID_EDIT_UNDO, nullptr},
        {ID_EDIT_CUT, nullptr},
        {ID_EDIT_PASTE, nullptr},
        {ID_NEXT_PANE, nullptr},
        {ID_PREV_PANE, nullptr},
    };
    return table;
}

// A linear scan in which the first match wins. Null means either a row without a handler or an id
// not listed, so test the result before calling through it.
CommandHandler FindCommandHandler(int id) {
    for (const CommandSpec& c : CommandTable())
        if (c.id == id) return c.handler;
    return nullptr;
}
