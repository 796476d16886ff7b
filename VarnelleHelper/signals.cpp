// The terminating signals of the long-running modes (modes.h). Which signals
// end a process by default differs between systems; the list holds those of
// the system the helper is built for.
#include <csignal>

#include "modes.h"
#include "runloop.h"

namespace varnelle {

std::vector<int> terminatingSignals() {
  // Those that end the process on the Mac and on Linux alike.
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
#ifdef __linux__
  // Linux's own: SIGIO (SIGPOLL), which the Mac discards by default, the
  // power and coprocessor signals, and every real-time signal the C library
  // leaves to programs (it keeps the first few for its threads).
  for (int signo : {SIGIO, SIGPWR, SIGSTKFLT}) signals.push_back(signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) signals.push_back(signo);
#endif
  return signals;
}

void onTerminatingSignals(RunLoop& loop, const std::function<void(int signo)>& handler) {
  for (int signo : terminatingSignals()) {
    // Ignored first, so that the signal cannot end the process by its
    // default action before (or while) the run loop takes it over.
    std::signal(signo, SIG_IGN);
    loop.addSignal(signo, [handler, signo] { handler(signo); });
  }
}

int signalExitStatus(int signo) {
  return signo == SIGTERM || signo == SIGINT ? 0 : kSignalExitBase + signo;
}

}  // namespace varnelle
