// The program from start to end, in steps that tests can take one at a time.
#pragma once

#include <string>

class IDialogs;

// Whether the window system that Qt will use can be reached. Qt ends the process with an abort
// when it cannot start its window system; asking first turns that into a plain message.
bool CanReachDisplay(std::string* why);

// Creates the main window, shows it and runs the event loop until the window is closed: 1 then,
// 0 when the main window cannot be created. Then it gives up the clipboard if it holds our data
// and removes the folders made for pastes. A QApplication must exist.
int RunMainWindow(IDialogs& dialogs);

// The whole program: no argument of ours reaches Qt (its own options included), and no setting
// is read or written. Returns the process's exit status.
int VarnexMain(const char* programName);
