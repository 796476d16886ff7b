#include "deadline.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "backends.h"
#include "files.h"
#include "restore.h"
#include "runloop.h"
#include "shim.h"
#include "sleep_restore.h"

namespace varnelle {

std::unique_ptr<Hardware> deadlineHardware;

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

void deadlineSleepEvent(int32_t event) {
  // The input must be on before the sleep is acknowledged; the process stays
  // armed and its deadline still comes.
  if (event == 1 && deadlineHardware) restoreBeforeSleep(*deadlineHardware, sleepRetryBound());
}

namespace {

bool noticesHold = false;
void deadlineNoticesHeld(bool held) {
  noticesHold = held;
}

// Serves the main run loop (the registration's retries, the signals) until
// the sleep notices hold or `seconds` have passed.
bool waitForNotices(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  for (;;) {
    if (noticesHold) return true;
    const double left = std::chrono::duration<double>(end - Clock::now()).count();
    if (!(left > 0)) return false;
    mainRunLoop().runOnce(left);
  }
}

// A terminating signal: the input on, then the end. Never status 0, SIGTERM
// included: the hardware test takes 0 for a guard that stood to its deadline.
void deadlineSignal(int signo) {
  if (deadlineHardware) restore(*deadlineHardware);
  std::exit(kSignalExitBase + signo);
}

}  // namespace

int runDeadline(const std::vector<std::string>&) {
  try {
    ControlledMachine machine = openGuardHardware();
    deadlineHardware = std::move(machine.hardware);
    onTerminatingSignals(mainRunLoop(), deadlineSignal);
    // A guard that would miss a sleep is no guard: "READY" waits until the
    // notices hold. logind coming up a moment after the test began gets
    // that moment; the test itself waits for "READY" or for this process's
    // end, never longer.
    if (sleepNotifications(machine.sleepSource, &deadlineSleepEvent, &deadlineNoticesHeld) != 0 ||
        !waitForNotices(kDeadlineNoticesWait)) {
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
                                           [] { std::exit(deadlineRestore(*deadlineHardware)); });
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
