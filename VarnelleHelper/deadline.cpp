#include "VarnelleHelper/deadline.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "VarnelleHelper/guard.h"
#include "backends/backends.h"
#include "files/files.h"
#include "hardware/restore.h"
#include "platform/runloop.h"
#include "shim/shim.h"

namespace varnelle {

int deadlineRestore(Hardware& hw, const Clock& clock) {
  for (int attempt = 0; attempt < kDeadlineAttempts; ++attempt) {
    if (restore(hw)) {
      log("Deadline restored adapter");
      return 0;
    }
    clock.wait(kDeadlineRetryPause);
  }
  return 1;
}

namespace {

// Never status 0, SIGTERM included: the hardware test takes 0 for a guard
// that stood to its deadline.
int deadlineSignalStatus(int signo) {
  return kSignalExitBase + signo;
}

}  // namespace

DeadlineGuard::DeadlineGuard(DeadlineCollaborators collaborators)
    : with_(std::move(collaborators)) {}

DeadlineGuard::~DeadlineGuard() = default;

int DeadlineGuard::run() {
  try {
    guard_ = std::make_unique<Guard>(with_.open());
    guard_->restoreOnTerminatingSignals(deadlineSignalStatus);
    // A guard that would miss a sleep is no guard: "READY" waits until the
    // notices hold. logind coming up a moment after the test began gets
    // that moment; the test itself waits for "READY" or for this process's
    // end, never longer.
    if (!guard_->watchSleepNotices([this](bool held) { noticesHold_ = held; }) ||
        !serveFor(kDeadlineNoticesWait, [this] { return noticesHold_; })) {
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
  const int timer = mainRunLoop().addTimer(kDeadlineDelay, false, [this] {
    std::exit(deadlineRestore(guard_->hardware(), with_.clock));
  });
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

int runDeadline(const std::vector<std::string>&) {
  return DeadlineGuard({openGuardHardware, systemClock()}).run();
}

}  // namespace varnelle
