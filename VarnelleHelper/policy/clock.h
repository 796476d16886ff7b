// The wall clock: seconds since 1970-01-01 UTC as a double. A Controller,
// its Backstop and the watchdog's pass take the Clock they go by, so tests
// hand them a clock of their own and run the debounce, grace window and
// mismatch timers without waiting; production hands them systemClock().
#pragma once

namespace varnelle {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

// The system's wall clock, for the life of the process.
const Clock& systemClock();

// systemClock().now(): what readings and log lines are stamped with.
double currentTime();

}  // namespace varnelle
