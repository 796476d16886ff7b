// What Varnelle must know of a driver family that its attributes do not
// say, as the family's own source shows it, in one table: each entry is
// keyed by a name providers() (discovery.h) reads for the battery, the
// extension the kernel lists in BAT0/extensions or the driver bound to the
// battery's device. A family the kernel does not name (a hook that adds its
// attributes to the battery itself, as thinkpad_acpi, and cros_charge-control
// before extensions/, do) is known as its battery's own driver, "battery",
// and has no entry: nothing is assumed of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnelle {

// Whether the firmware behind `providers`, holding the end threshold `end`,
// discharges the battery down to it with the input on and the charger
// online. The sources that show it:
//   - cros-charge-control: the driver hands its thresholds to the ChromeOS
//     EC's charge sustainer while charge_behaviour is auto, and turns the
//     sustainer off for the pair 0 and 100 (cros_chctl_configure_ec); above
//     its upper limit the sustainer switches to DISCHARGE until the charge
//     is down to it, then to IDLE (the EC firmware's sustain_switch_mode,
//     common/charge_state.c). So any end below 100.
//   - macsmc-power, Asahi tree, CHLS firmware: an end of 10..99 is written
//     with CHLS_FORCE_DISCHARGE set (macsmc_battery_set_property). Firmware
//     with CHWA, which the driver prefers, holds only 80 or none
//     (CHWA_FIXED_END_THRESHOLD), and no source shows it bleeding: an end of
//     80 cannot be told from CHWA's and is not taken for a CHLS one.
// Nothing else: a ThinkPad's controller stops charging at its end and no
// source shows it discharging to it.
bool firmwareBleedsTo(const std::vector<std::string>& providers, int64_t end);

}  // namespace varnelle
