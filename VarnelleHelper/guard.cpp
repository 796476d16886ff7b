#include "guard.h"

#include <chrono>
#include <cstdlib>

#include "backends.h"
#include "process.h"
#include "restore.h"
#include "runloop.h"
#include "sleep_notices.h"
#include "sleep_restore.h"

namespace varnelle {

std::unique_ptr<Hardware> guardHardware;

void guardSleepEvent(int32_t event) {
  // The input must be on before the sleep is acknowledged. For the
  // watchdog the lease plays no part: a daemon that died with the input off
  // leaves a lease that looks fresh for up to 12 s. A live daemon restores
  // too; whichever comes second finds the input on and writes nothing.
  if (event == 1 && guardHardware) restoreBeforeSleep(*guardHardware, sleepRetryBound());
}

int32_t watchSleepNotices(SleepSource source, void (*held)(bool)) {
  return sleepNotifications(source, &guardSleepEvent, held);
}

void restoreOnTerminatingSignals(int (*exitStatus)(int signo), std::function<void()> first) {
  // The input on, then the end: with the process gone nobody else might
  // switch it on (the watchdog's daemon stopped with it, the deadline
  // process's test waiting on it).
  onTerminatingSignals(mainRunLoop(), [exitStatus, first = std::move(first)](int signo) {
    if (first) first();
    if (guardHardware) restore(*guardHardware);
    std::exit(exitStatus(signo));
  });
}

bool serveFor(double seconds, const std::function<bool()>& done) {
  using Steady = std::chrono::steady_clock;
  const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                       std::chrono::duration<double>(seconds));
  for (;;) {
    if (done && done()) return true;
    const double left = std::chrono::duration<double>(end - Steady::now()).count();
    if (!(left > 0)) return false;
    mainRunLoop().runOnce(left);
  }
}

}  // namespace varnelle
