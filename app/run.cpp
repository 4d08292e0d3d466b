#include "app/run.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef VARNEX_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include "app/dialogs.h"
#include "app/main_window.h"
#include "extract/clipboard_mime.h"
#include "res/resources.h"

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

bool CanReachDisplay(std::string* why) {
    // The platform Qt picks: the first of QT_QPA_PLATFORM's list, else xcb (Debian's default).
    std::string platform = Env("QT_QPA_PLATFORM");
    platform = platform.substr(0, platform.find(';'));
    platform = platform.substr(0, platform.find(':'));
    const std::string display = Env("DISPLAY"), wayland = Env("WAYLAND_DISPLAY");
    if (platform.empty()) platform = "xcb";
    if (platform == "xcb") {
        if (display.empty()) {
            if (why) *why = "no display: DISPLAY is not set (is this a desktop session?)";
            return false;
        }
#ifdef VARNEX_HAVE_XCB
        int screen = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screen);
        const bool ok = c && xcb_connection_has_error(c) == 0;
        if (c) xcb_disconnect(c);
        if (!ok) {
            if (why) *why = "cannot connect to the display " + display;
            return false;
        }
#endif
        return true;
    }
    if (platform.rfind("wayland", 0) == 0 && wayland.empty()) {
        if (why) *why = "no display: WAYLAND_DISPLAY is not set";
        return false;
    }
    // offscreen, minimal, vnc, eglfs, linuxfb...: chosen on purpose, Qt is left to judge.
    return true;
}

int RunMainWindow(IDialogs& dialogs) {
    int status = 0;
    {
        CMainWindow window(dialogs);
        if (!window.Create()) return 0;
        window.show();
        status = QApplication::exec();
    }
    // The window and its list are gone; what was copied goes with the program.
    clipboard::ReleaseClipboard();
    return status;
}

int VarnexMain(const char* programName) {
    std::string why;
    if (!CanReachDisplay(&why)) {
        std::fprintf(stderr, "varnex: %s; the viewer needs a graphical desktop (varnex-cli works without one)\n",
                     why.c_str());
        return 2;
    }
    // Qt sees the program name alone: nothing on the command line opens a file or sets a style.
    static char name[256];
    std::snprintf(name, sizeof name, "%s", programName && *programName ? programName : "varnex");
    static int argc = 1;
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // The window's close ends the loop with its own status.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(res::AppIcon());
    // Where the desktop's icon theme lacks a file type's icon, a complete theme may have it.
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    CQtDialogs dialogs;
    return RunMainWindow(dialogs);
}
