/*
 * Judges a reading against the end threshold the driver reports, once that end is known to equal
 * the upper limit.
 */
#include "policy/firmware_band.h"

namespace varnelle {

FirmwareBandView firmwareBandView(const std::optional<ChargeThresholds>& held, int64_t upper,
                                  const Reading& reading) {
  if (!held || !held->end || *held->end != upper) return FirmwareBandView::notAtLimits;
  if (reading.percent <= *held->end) return FirmwareBandView::holding;
  // With an end of 80, charging at 82 still counts as holding; 83 does not.
  if (reading.charging && reading.percent > *held->end + kFirmwareHoldMargin)
    return FirmwareBandView::notHolding;
  return reading.charging ? FirmwareBandView::holding : FirmwareBandView::above;
}

}  // namespace varnelle
