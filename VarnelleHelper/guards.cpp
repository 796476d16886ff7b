// The recovery watchdog and the deadline process: the two guards that switch
// the charger's input back on without help from the process that switched it
// off. Neither installs signal handling; a termination signal ends them by
// its default action.
#include "VarnelleHelper/guards.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "VarnelleHelper/files.h"
#include "VarnelleHelper/hardware/restore.h"
#include "VarnelleHelper/modes.h"
#include "platform/runloop.h"
#include "shim/shim.h"

namespace varnelle {

void pauseFor(double seconds) {
  if (!(seconds > 0)) return;
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(seconds);
  remaining.tv_nsec = static_cast<long>((seconds - static_cast<double>(remaining.tv_sec)) * 1e9);
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool leaseStale(double now, double lease) {
  // Written so that NaN falls on the stale side: fail towards charging.
  const double age = now - lease;
  return !(age <= kLeaseAgeLimit && age >= -kLeaseAgeLimit);
}

void watchdogPass(Hardware& hw) {
  // The heartbeat says when this pass began, not when it ended: a restore
  // that waited on a negotiating adapter must not make it look younger.
  const double now = currentTime();
  if (leaseStale(now, readTime(leaseURL))) restore(hw);
  write(now, watchdogURL);
}

int runWatchdog() {
  try {
    Hardware hw;
    for (;;) {
      watchdogPass(hw);
      pauseFor(kWatchdogPause);
    }
  } catch (const std::exception& error) {
    log("Watchdog failed: " + describe(error));
  } catch (...) {
    log("Watchdog failed: unknown error");
  }
  return 1;
}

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
  if (event == 1 && deadlineHardware) restore(*deadlineHardware);
}

int runDeadline(const std::vector<std::string>&) {
  try {
    deadlineHardware = std::make_unique<Hardware>();
    if (vn_sleep_notifications(&deadlineSleepEvent) != 0) {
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
