// What assistive technology (a screen reader, through AT-SPI) is told about the main window: a
// name for every part that says what it is, menu items named without the tab and key that the
// menu shows beside them, and of a set of stacked pages only the one that shows.
#pragma once

#include <QString>

class QMainWindow;
class QStackedWidget;

namespace accessible {

// A menu text as it is read out: "&Open...\tCtrl+O" gives "Open..."; "&&" is a plain "&".
QString MenuItemName(const QString& text);
// The key a menu text shows after its tab ("Ctrl+O"), or empty.
QString MenuItemKey(const QString& text);

// Names the window's bars and their parts (menu bar and popups, toolbar and its overflow button,
// status bar and its size grip), and has `pages` show only its current page. Once per window,
// after its bars are built.
void NameWindowParts(QMainWindow* window, QStackedWidget* pages);

}  // namespace accessible
