// How varnex-cli ends when a signal asks it to: work that leaves something on disk (extract)
// catches every signal whose default action would end the program at once, stops between two
// steps, cleans up and says how far it got; a reader of its output going away is a write error.
#pragma once

#include <atomic>
#include <string>

namespace cli {

// Catches every signal that would otherwise end the program without cleanup: SIGHUP, SIGINT,
// SIGQUIT, SIGTERM, SIGUSR1/2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT
// and the real-time signals. A signal ignored on entry (a background job's SIGINT, SIGHUP under
// nohup) stays ignored. SIGPIPE and SIGXFSZ are ignored: a closed pipe or a file size limit is a
// failed write, handled where it happens. Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGSYS, SIGTRAP) keep their default: after one there is nothing sound left to clean up with.
void CatchStopSignals();

// Set by a caught signal; the work looks at it between steps.
std::atomic<bool>& StopFlag();
// The signal that stopped the work, 0 while none has.
int StopSignal();

// The terminal's size changes (SIGWINCH) are noted from now on, for a line drawn to its width;
// calls the signal interrupts are restarted.
void WatchWindowSize();
// True once after each change of the terminal's size since the last call.
bool WindowResized();

// "SIGHUP", "SIGRTMIN+3", ...
std::string SignalName(int signo);

}  // namespace cli
