// Hold mode's policy: where the battery offers a charge inhibit and no
// input switch. The cycle is the band's (Cycle::evaluate, under the
// watchdog gate): charging up to the upper limit, then the charge
// inhibited, which leaves the charger running the machine and the battery
// at rest, until the charge is at the lower limit (after running unplugged),
// when it charges to the upper again. What it cannot do is bring a charge
// above the upper limit down while plugged in: only unplugging does.
//
// holdView() says which of these a step is in, for the status. Pure.
#pragma once

#include "policy/cycle.h"
#include "policy/records.h"

namespace varnelle {

enum class HoldView {
  charging,      // inhibit off, the charger charging the battery
  notGaining,    // inhibit off, but the battery does not take charge
  holding,       // inhibited at or below the upper limit: held there
  holdingAbove,  // inhibited above the upper limit: only unplugging brings it down
};

// `inhibit`: what the step asked (the gate's decision, input off). Only for
// a step with automation on, no error, awake and the charger connected.
HoldView holdView(const Cycle& cycle, const Reading& reading, bool inhibit);

}  // namespace varnelle
