// The wall clock: seconds since 1970-01-01 UTC as a double, and a wait on
// it. A Controller, its Backstop, the watchdog's pass, the deadline's
// retries and the hardware test's samples take the Clock they go by, so
// tests hand them a clock of their own and run the debounce, grace window,
// mismatch timers and pauses without waiting; production hands them
// systemClock().
#pragma once

namespace varnelle {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
  // Blocks the calling thread for `seconds` (nothing for none or less),
  // resuming after signal interruptions; a clock of a test's own moves its
  // time on instead. The default is the real wait, on the monotonic clock.
  virtual void wait(double seconds) const;
};

// The system's wall clock, for the life of the process.
const Clock& systemClock();

// systemClock().now(): what readings and log lines are stamped with.
double currentTime();

}  // namespace varnelle
