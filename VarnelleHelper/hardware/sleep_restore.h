// The input on before a sleep is acknowledged. A driver or embedded
// controller that is slow to answer may refuse a write for a moment (EIO
// from a busy EC, a refused SMC write); one attempt, as restore() makes, would
// then let the machine sleep with the input off and drain the battery for
// the whole night. The daemon, the recovery watchdog and the deadline process
// each call this from their will-sleep callback, and acknowledge only after
// it has returned, so the retries fit inside the time the system waits for
// them (SleepNotices::retryBound, backends/sleep_notices.h). Called on the
// process's main thread; it blocks it for at most the bound plus one
// attempt.
#pragma once

#include <functional>

#include "hardware/hardware.h"

namespace varnelle {

// The clock the attempts are timed by (seconds on a monotonic clock) and the
// pause between them; tests pass a clock that the pause advances.
struct RetryTime {
  std::function<double()> now;
  std::function<void(double seconds)> pause;
};
RetryTime realRetryTime();

inline constexpr double kSleepRetryPause = 0.2;
// The bound where the system does not say how long it waits (the Mac: its
// power management waits far longer than a user closing the lid should).
inline constexpr double kFixedSleepRetryBound = 4.0;

// Switches the input on like restore(), every switch the machine has; while
// restoreInput() reports any of them still off, pauses kSleepRetryPause and
// makes the whole attempt again (quietly), as long as another attempt, with
// its pause and as long as the longest attempt so far took, ends within
// `bound` seconds of the start. The first failure logs restore()'s
// "RECOVERY FAILED: <error>"; when more than one attempt was made, one more
// line tells how it ended: "Before sleep: input switched on after N
// attempts" or "Before sleep: input still off after N attempts: <last
// error>" (each switch still off named as restore() names it: "BAT1:
// ..."). True when every switch is on. Never throws.
bool restoreBeforeSleep(Hardware& hw, double bound, const RetryTime& time = realRetryTime());

}  // namespace varnelle
