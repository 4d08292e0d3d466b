#include "cli/signals.h"

#include <csignal>
#include <cstring>

namespace cli {

namespace {

std::atomic<bool> g_stop{false};
volatile std::sig_atomic_t g_signal = 0;

void OnSignal(int signo) {
    // The first signal is the one the summary names; a second one changes nothing.
    if (!g_signal) g_signal = signo;
    g_stop.store(true, std::memory_order_relaxed);
}

// Signals whose default action ends the program and that come from outside it: a terminal
// closing, a user, a timer, a resource limit, another program.
const int kStopSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

void Catch(int signo) {
    struct sigaction old {};
    if (::sigaction(signo, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    // Every other caught signal waits while the handler runs.
    sigemptyset(&sa.sa_mask);
    for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns, and the work looks at the flag
    ::sigaction(signo, &sa, nullptr);
}

}  // namespace

void CatchStopSignals() {
    for (int s : kStopSignals) Catch(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) Catch(s);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

namespace {
std::atomic<bool> g_resized{false};
void OnResize(int) { g_resized.store(true, std::memory_order_relaxed); }
}  // namespace

void WatchWindowSize() {
    struct sigaction sa {};
    sa.sa_handler = OnResize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
}

bool WindowResized() { return g_resized.exchange(false, std::memory_order_relaxed); }

std::atomic<bool>& StopFlag() { return g_stop; }

int StopSignal() { return g_signal; }

std::string SignalName(int signo) {
    if (signo >= SIGRTMIN && signo <= SIGRTMAX)
        return signo == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signo - SIGRTMIN);
    if (signo == SIGIO) return "SIGIO";  // as kill -l names it; the C library says SIGPOLL
    if (const char* abbrev = ::sigabbrev_np(signo)) return std::string("SIG") + abbrev;
    return "signal " + std::to_string(signo);
}

}  // namespace cli
