#include "deadline.h"

#include <cstdio>
#include <cstdlib>

#include "backends.h"
#include "files.h"
#include "guard.h"
#include "restore.h"
#include "runloop.h"
#include "shim.h"

namespace varnelle {

int deadlineRestore(Hardware& hw, const Pause& pause) {
  for (int attempt = 0; attempt < kDeadlineAttempts; ++attempt) {
    if (restore(hw)) {
      log("Deadline restored adapter");
      return 0;
    }
    pause(kDeadlineRetryPause);
  }
  return 1;
}

namespace {

bool noticesHold = false;
void deadlineNoticesHeld(bool held) {
  noticesHold = held;
}

// Never status 0, SIGTERM included: the hardware test takes 0 for a guard
// that stood to its deadline.
int deadlineSignalStatus(int signo) {
  return kSignalExitBase + signo;
}

}  // namespace

int runDeadline(const std::vector<std::string>&) {
  try {
    ControlledMachine machine = openGuardHardware();
    guardHardware = std::move(machine.hardware);
    restoreOnTerminatingSignals(deadlineSignalStatus);
    // A guard that would miss a sleep is no guard: "READY" waits until the
    // notices hold. logind coming up a moment after the test began gets
    // that moment; the test itself waits for "READY" or for this process's
    // end, never longer.
    if (watchSleepNotices(machine.sleepSource, &deadlineNoticesHeld) != 0 ||
        !serveFor(kDeadlineNoticesWait, [] { return noticesHold; })) {
      throw ControlError(kSleepCallbackUnavailable);
    }
  } catch (const std::exception& error) {
    log(describe(error));
    return 1;
  }

  // The deadline is scheduled before "READY" goes out: a guard that says it
  // is armed without a timer would let the test switch the input off with
  // nobody bound to switch it on again. Ending from inside the timer means a
  // power event queued behind the deadline is not served, and nothing after
  // the final restore can touch the adapter.
  const int timer = mainRunLoop().addTimer(kDeadlineDelay, false,
                                           [] { std::exit(deadlineRestore(*guardHardware)); });
  if (timer < 0) {
    log(kDeadlineTimerUnavailable);
    return 1;
  }

  // The hardware test switches nothing before it has read this line.
  std::fputs("READY\n", stdout);
  std::fflush(stdout);

  CFRunLoopRun();
  return 1;
}

}  // namespace varnelle
