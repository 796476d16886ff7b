// The one wall clock of the system: seconds since 1970-01-01 UTC as a double.
// Every time the helper records or compares comes from here, so tests can
// replace it with a controllable clock (ScopedClock) and run the debounce,
// grace window and mismatch timers without waiting.
#pragma once

#include <functional>

namespace varnelle {

// The current wall-clock time, or the test clock while one is installed.
double currentTime();

// Installs `clock` for the lifetime of this object (tests only; not
// thread-safe, the helper has one thread).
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
