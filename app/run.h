// The program from start to end, in steps that tests can take one at a time.
#pragma once

#include <string>

#include "clipboard/mime_data.h"

class IDialogs;
class QWidget;

// The words of the message that names the entries a paste could not hand over.
extern const char* const kPasteProblem;  // "Some of the files could not be pasted:"
extern const char* const kPasteNothing;  // "None of the files could be pasted:", when none could
extern const char* const kPasteCaption;  // "Paste"

// The paste's progress display and its message, through `dialogs`, over `window`.
clipboard::PasteUi MakePasteUi(IDialogs& dialogs, QWidget* window);

// Whether the window system that Qt will use can be reached. Qt ends the process with an abort
// when it cannot start its window system; asking first turns that into a plain message.
bool CanReachDisplay(std::string* why);

// Creates the main window, shows it and runs the event loop until the window is closed: 1 then,
// 0 when the main window cannot be created. Then it gives up the clipboard if it holds our data
// and removes the folders made for pastes. A QApplication must exist.
// Before the window, it removes the paste folders of viewers that ended without doing so and
// sets the signals up: SIGTERM, SIGHUP and SIGINT close the window as File > Exit does (unless
// the process was started with them ignored), and SIGXFSZ is ignored, so that a write over the
// file size limit fails with an error the user is shown instead of ending the program.
int RunMainWindow(IDialogs& dialogs);

// The whole program: no argument of ours reaches Qt (its own options included), and no setting
// is read or written. Returns the process's exit status.
int VarnexMain(const char* programName);
