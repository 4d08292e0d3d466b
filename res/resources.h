// The viewer's resources, addressed by number: strings, menus, accelerators, the toolbar layout,
// and the images kept in the Qt resource file.
#pragma once

#include <QIcon>
#include <QKeySequence>
#include <QList>
#include <QPalette>
#include <QString>

namespace res {

// Resource and command numbers.
enum : int {
    IDR_MAINFRAME = 128,     // menu, accelerators, toolbar, title, application icon
    IDD_ABOUTBOX = 100,      // the About box
    IDR_CONTEXT = 207,       // the entry list's context menu
    IDS_ENTRY_FORMAT = 300,  // "IDF_Wince30"
    IDS_COLUMN_FIRST = 1000, // list columns 1000 to 1003 (1004 is kept but not read)
    IDS_READY = 57345,

    ID_VIEW_DETAILS = 32779,
    ID_VIEW_SMALLICON = 32781,
    ID_VIEW_LARGEICON = 32782,
    ID_VIEW_LIST = 32783,
    ID_PARENT_LEVEL = 32784,
    ID_FILE_RESTORE = 32791,
    ID_FILE_RESTORE_FOLDER = 32792,
    ID_ARRANGE = 32793,
    // The desktop file tool's habits, beside the original commands.
    ID_EDIT_FIND_IN_BACKUP = 32810,
    ID_FILE_OPEN_ENTRY = 32811,
    ID_VIEW_REFRESH = 32812,
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_FILE_CLOSE = 57602,
    ID_FILE_SAVE = 57603,
    ID_FILE_PRINT = 57607,
    ID_EDIT_COPY = 57634,
    ID_EDIT_CUT = 57635,
    ID_EDIT_PASTE = 57637,
    ID_EDIT_UNDO = 57643,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_NEXT_PANE = 57680,
    ID_PREV_PANE = 57681,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,

    // System commands, whose prompts are the strings 61184 + (command - 0xF000) / 16.
    SC_SIZE = 0xF000,
    SC_MOVE = 0xF010,
    SC_MINIMIZE = 0xF020,
    SC_MAXIMIZE = 0xF030,
    SC_CLOSE = 0xF060,
    SC_RESTORE = 0xF120,
};

// The string with that number; a null QString when the table has none.
QString String(int id);
// A command's status-bar prompt (before the newline) and tooltip (after it).
QString Prompt(int id);
QString Tooltip(int id);

// The prompt of a system-menu command (SC_SIZE ... SC_RESTORE); empty for any other number.
QString SystemCommandPrompt(int command);

// The About box's texts: its caption, the first line of its text, and its button.
struct AboutBoxTexts {
    QString caption;
    QString title;
    QString ok;
};
AboutBoxTexts AboutBox();

// A menu item: a command, a separator (id 0, no text) or a popup (id 0, text and items).
struct MenuItem {
    int id = 0;
    QString text;
    QList<MenuItem> items;
    bool IsSeparator() const { return id == 0 && text.isEmpty(); }
    bool IsPopup() const { return id == 0 && !text.isEmpty(); }
};
// The top-level popups of a menu (128 or 207); empty for an unknown number.
QList<MenuItem> Menu(int id);

struct Accelerator {
    QKeySequence key;
    int id;
};
QList<Accelerator> Accelerators(int id);

// The toolbar's commands in order, 0 for a separator.
QList<int> ToolbarButtons(int id);

// Images: the toolbar's nine 16x15 images (in the order of its buttons), the tree's six 16x16
// images, the fallback file icon for the entry list, and the application icon (16, 32 and 64
// pixels, and the scalable drawing, so that it stays sharp at any size).
// The toolbar's images follow the application's palette: drawn dark on a light palette and
// light on a dark one (IsDarkPalette), chosen each time they are painted.
QList<QIcon> ToolbarImages();
bool IsDarkPalette(const QPalette& palette);
QList<QIcon> TreeImages();
QIcon FileIcon();
QIcon AppIcon();

}  // namespace res
