// The wall clock: seconds since 1970-01-01 UTC as a double. A Controller,
// its Backstop and the watchdog's pass take the Clock they go by, so tests
// hand them a clock of their own and run the debounce, grace window and
// mismatch timers without waiting; production hands them systemClock().
#pragma once

#include <functional>

namespace varnelle {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

// The system's wall clock, for the life of the process.
const Clock& systemClock();

// The current wall-clock time, or the test clock while one is installed.
// Readings and log lines are stamped with it.
double currentTime();

// Installs `clock` behind currentTime() for the lifetime of this object
// (tests only; not thread-safe, the helper has one thread).
class ScopedClock {
 public:
  explicit ScopedClock(std::function<double()> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<double()> previous_;
};

}  // namespace varnelle
