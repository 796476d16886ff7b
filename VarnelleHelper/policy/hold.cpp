/*
 * Picks the status view from the inhibit asked for, and only without one from the measured
 * current.
 */
#include "policy/hold.h"

#include "policy/power_flow.h"

namespace varnelle {

HoldView holdView(const Cycle& cycle, const Reading& reading, bool inhibit) {
  if (inhibit) {
    return reading.percent > cycle.settings.upper ? HoldView::holdingAbove : HoldView::holding;
  }
  return reading.currentMA > kGainingChargeMA ? HoldView::charging : HoldView::notGaining;
}

}  // namespace varnelle
