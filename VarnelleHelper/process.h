// What the helper's processes share: the terminating signals of the three
// long-running processes (the daemon, the recovery watchdog, the deadline
// process) and their exit statuses. (Their blocking pauses are their
// Clock's, clock.h.)
//
// Each of those switches the adapter input on before any signal that would
// end it does so. Every mode ignores SIGPIPE (main), so a write to a reader
// that has gone fails instead of ending the process.
#pragma once

#include <functional>
#include <vector>

struct RunLoop;

namespace varnelle {

// Added to a signal's number, the exit status after a terminating signal
// that was not an orderly stop: the status with which shells report a
// process that the signal ended.
inline constexpr int kSignalExitBase = 128;

// The catchable signals whose default action ends the process, without the
// fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP):
// those say the process itself is broken, and a broken process neither can
// be trusted with the SMC nor can hold the signal back (the kernel forces a
// fault's default action); its guard covers it, as it covers a kill -9.
std::vector<int> terminatingSignals();

// Takes every signal of terminatingSignals() off its default action: each is
// ignored, then delivered on `loop`'s thread to `handler` with its number,
// one handler at a time like every other source of the loop. The handler
// restores and ends the process. Call before the process starts any other
// thread: one started earlier keeps a mask that lets it take a signal, which
// is then lost to the ignore.
void onTerminatingSignals(RunLoop& loop, const std::function<void(int signo)>& handler);

// The daemon's exit status when it ends so that its service manager starts
// it afresh, to reach a battery that was registered after it started
// (EX_TEMPFAIL).
inline constexpr int kFreshStartExitStatus = 75;
// The daemon's and the watchdog's exit status when they end because their
// battery's directory is not writable in the sandbox they started in, which
// no fresh start changes (EX_CONFIG): their units do not restart them on it
// (RestartPreventExitStatus=), and the last lines of their log say why.
inline constexpr int kOutOfReachExitStatus = 78;

// The daemon's and the watchdog's exit status after a terminating signal:
// 0 for SIGTERM and SIGINT, an orderly stop by the service manager or by
// Ctrl-C; kSignalExitBase + the signal's number for any other.
int signalExitStatus(int signo);

}  // namespace varnelle
