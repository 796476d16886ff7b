#include "VarnelleHelper/process.h"

#include <csignal>

#include "platform/os.h"
#include "platform/runloop.h"

namespace varnelle {

std::vector<int> terminatingSignals() {
  // Those that end the process on every system the helper is built for;
  // which others do differs between systems, and the platform says.
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
  for (int signo : systemTerminatingSignals()) signals.push_back(signo);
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
