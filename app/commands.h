// The command table: every command of the main menu, the context menu, the toolbar and the
// accelerator table, with the handler of CMainWindow that carries it out. Its texts, keys and
// layout are the resources' (res/); this table says only what each id does.
#pragma once

#include <QList>

class CMainWindow;

using CommandHandler = void (CMainWindow::*)();

struct CommandSpec {
    int id;
    // Null for the commands that have no action: they are still commands (their menu items,
    // buttons and keys exist and are taken), they just do nothing.
    CommandHandler handler;
};

// Every command id that a menu, the toolbar or an accelerator can send, once each.
const QList<CommandSpec>& CommandTable();
// The handler of a command; null for a command without an action or an unknown id.
CommandHandler FindCommandHandler(int id);
