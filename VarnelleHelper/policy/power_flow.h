// The power-flow check: whether the second reading of a control step shows
// what the step asked of the machine, in the mode it runs in. A step that
// asked for normal charging, for the input off (band) or for the charge
// inhibited (hold) and sees something else for longer than the controller
// allows fails, and the failure ends in normal charging. Modes that switch
// nothing (thresholds, charge type) have nothing to check here: what the
// firmware does there is shown (firmware_band.h), never failed.
// Pure: no hardware, no clock.
#pragma once

#include <cstdint>
#include <optional>

#include "policy/modes.h"
#include "policy/records.h"

namespace varnelle {

// On: more input power than this where it is measured.
inline constexpr int64_t kInputProvesOnMW = 1000;
// Off: less input power than this, and the battery discharging faster than
// kDischargeRequiredMA.
inline constexpr int64_t kInputAllowedOffMW = 500;
inline constexpr int64_t kDischargeRequiredMA = -50;
// Inhibited: the battery neither charging nor discharging beyond this
// current, either way (a gauge's noise at rest, a trickle the firmware lets
// through), with the charger online.
inline constexpr int64_t kRestingMA = 100;
// Charging normally, a battery counts as gaining charge above this current.
inline constexpr int64_t kGainingChargeMA = 100;

// Whether `reading` shows what `mode` asked for: `requestedOn` is normal
// charging (input on, no inhibit); otherwise the input off (band) or the
// charge inhibited (hold).
//
// On, where the input power is not measured (a Linux power supply) the rest
// still proves it: no charger, or a charger online. At or above an end
// threshold the firmware bleeds down to (`bleedsTo`,
// Hardware::firmwareBleedsTo) a discharging battery with the input on is
// the firmware's doing, not an input left off.
//
// Off (band): a charger present but not feeding, the battery discharging at
// more than 50 mA.
//
// Inhibited (hold): the charger online and feeding the machine, the battery
// at rest: |current| at most kRestingMA, or not charging while discharging
// no faster than that ("Not charging"). A reading that says the inhibit is
// off (Reading::inhibited false) shows no inhibit, whatever the current.
bool powerFlowMatches(ControlMode mode, bool requestedOn, const Reading& reading,
                      std::optional<int64_t> bleedsTo = std::nullopt);

}  // namespace varnelle
