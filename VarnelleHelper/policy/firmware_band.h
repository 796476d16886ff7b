// Firmware-band mode's policy: where the battery offers charge thresholds
// and no switch at all. The thresholds are written from the limits (the
// Backstop, controller/backstop.h, writes and watches them) and they are
// the control: nothing is switched, no watchdog is needed, the firmware
// stops charging at the end threshold and begins again below the start.
// firmwareBandView() says what a reading shows of the firmware holding the
// charge, for the status. Pure.
#pragma once

#include <cstdint>
#include <optional>

#include "policy/records.h"

namespace varnelle {

// How far past the end threshold a charge may be before the firmware
// counts as not holding it: a gauge rounds, and a charge may overshoot by
// a percent while charging stops.
inline constexpr int64_t kFirmwareHoldMargin = 2;

enum class FirmwareBandView {
  notAtLimits,  // the firmware holds no end at the upper limit (refused, UPower's, unknown)
  holding,      // at or below the end: the firmware charges to it and stops
  above,        // above the end, not charging: charging stopped; only use brings it down
  notHolding,   // charging past end + kFirmwareHoldMargin: the firmware does not obey it
};

// `held`: what the driver reads back; `upper`: the limit its end should be.
FirmwareBandView firmwareBandView(const std::optional<ChargeThresholds>& held, int64_t upper,
                                  const Reading& reading);

}  // namespace varnelle
