// A Clock that moves only when the test moves it: set `time`, or let every
// look at it move it on by `step` (a slow caller, seen from outside).
// Header only, over the policy layer's Clock.
#pragma once

#include "clock.h"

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
  mutable double time;
  double step;
};

}  // namespace support
