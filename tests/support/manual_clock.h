// A Clock that moves only when the test moves it: set `time`, or let every
// look at it move it on by `step` (a slow caller, seen from outside). A
// wait moves it on by the time waited, notes the wait in `waits` and then
// calls `onWait` (when set) with the number of waits so far, so that a test
// can act between two of them. Header only, over the policy layer's Clock.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "policy/clock.h"

namespace support {

class ManualClock final : public varnelle::Clock {
 public:
  explicit ManualClock(double start = 1700000000.25, double stepPerLook = 0)
      : time(start), step(stepPerLook) {}
  double now() const override {
    const double t = time;
    time += step;
    return t;
  }
  void wait(double seconds) const override {
    waits.push_back(seconds);
    if (seconds > 0) time += seconds;
    if (onWait) onWait(waits.size());
  }
  mutable double time;
  double step;
  mutable std::vector<double> waits;
  std::function<void(size_t waits)> onWait;
};

}  // namespace support
