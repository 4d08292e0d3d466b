#include "app/run.h"

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#ifdef VARNEX_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include "app/dialogs.h"
#include "app/main_window.h"
#include "clipboard/mime_data.h"
#include "res/resources.h"

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The signals that end the viewer the way File > Exit does. The handler only writes a byte into
// a pipe; the event loop reads it and closes the window, so that the clean-up runs as for a close.
int g_signalPipe[2] = {-1, -1};

void OnEndSignal(int signo) {
    const int saved = errno;
    const char c = static_cast<char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
    errno = saved;
}

class CEndSignals {
public:
    explicit CEndSignals(std::function<void()> close) : m_close(std::move(close)) {
        if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction old {};
            ::sigaction(kSignals[i], nullptr, &old);
            m_old[i] = old;
            // Started with it ignored (nohup, a background job): it stays ignored.
            if (old.sa_handler == SIG_IGN) continue;
            struct sigaction now {};
            now.sa_handler = OnEndSignal;
            ::sigemptyset(&now.sa_mask);
            now.sa_flags = SA_RESTART;
            ::sigaction(kSignals[i], &now, nullptr);
            m_installed[i] = true;
        }
        m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            char buf[64];
            while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
            }
            m_close();
        });
    }
    ~CEndSignals() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            if (m_installed[i]) ::sigaction(kSignals[i], &m_old[i], nullptr);
        m_notifier.reset();
        for (int& fd : g_signalPipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    CEndSignals(const CEndSignals&) = delete;
    CEndSignals& operator=(const CEndSignals&) = delete;

private:
    static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
    std::function<void()> m_close;
    struct sigaction m_old[std::size(kSignals)] {};
    bool m_installed[std::size(kSignals)] = {};
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace

const char* const kPasteProblem = "Some of the files could not be pasted:";
const char* const kPasteNothing = "None of the files could be pasted:";
const char* const kPasteCaption = "Paste";

clipboard::PasteUi MakePasteUi(IDialogs& dialogs, QWidget* window) {
    clipboard::PasteUi ui;
    // The paste's progress display and its report of entries not handed over, through the dialogs.
    ui.showProgress = [&dialogs, window] { return dialogs.ShowPasteProgress(window); };
    ui.reportMissing = [&dialogs](const QStringList& missing, bool none) {
        dialogs.ShowList(QString::fromLatin1(none ? kPasteNothing : kPasteProblem), QString::fromLatin1(kPasteCaption), missing);
    };
    return ui;
}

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
    // A write over the file size limit (ulimit -f) fails with EFBIG and is reported, as any
    // failed write is, instead of ending the program.
    ::signal(SIGXFSZ, SIG_IGN);
    // What viewers that were killed or crashed left behind.
    clipboard::RemoveStaleCopies();
    int status = 0;
    {
        CMainWindow window(dialogs);
        if (!window.Create()) return 0;
        clipboard::SetPasteUi(MakePasteUi(dialogs, &window));
        CEndSignals endSignals([&window] { window.close(); });
        window.show();
        status = QApplication::exec();
        clipboard::SetPasteUi({});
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
