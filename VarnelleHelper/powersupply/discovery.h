// Which batteries of a Linux laptop are the machine's own and offer a
// control (capabilities.h), the discovery that backends/ decides the machine
// with; the walk over every battery that a restore switches back; and the
// machine's name as the user sees it.
#pragma once

#include <string>
#include <vector>

#include "powersupply/attributes.h"

namespace varnelle {

// What discovery found: every system battery that offers any control, in
// name order (a ThinkPad's BAT0 and BAT1 are one machine), or, when there is
// none, `error` saying in one line what was found instead. Where none offers
// a control, `uncontrolled` names the system batteries that are there all
// the same (the machine that offers nothing, backends.h), in name order.
struct Discovery {
  std::vector<std::string> batteries;
  std::string error;
  std::vector<std::string> uncontrolled;
};

// The system batteries: supplies of type Battery whose scope is not Device
// (no scope means System), not named "hid-*", with a `device` link (a
// supply of no device, as test_power's, switches nothing), that offer any
// control (readCapabilities(), capabilities.h: the switch, an inhibit,
// thresholds or a limiting charge type). At most 8 supplies are named, then
// "and N more":
//   "No system battery in ROOT" / "... (found: AC, hid-…)"
//   "This battery offers no control Varnelle can use: BAT0 (charge_behaviour:
//    [auto], no thresholds, no charge_types)" (noControlText())
//   "Cannot list ROOT: errno"
Discovery discoverBattery(const Attributes& attributes);

// The one home of the text that says a machine's batteries offer nothing,
// each described by describeNoControl() (capabilities.h): "This battery
// offers no control Varnelle can use: BAT0 (...)", "These batteries offer no
// control Varnelle can use: BAT0 (...); BAT1 (...)".
std::string noControlText(const std::vector<std::string>& described);

// A system battery's switch beside the ones controlled, and whether it
// shows anything but auto active (force-discharge, or an inhibit).
struct OtherSwitch {
  std::string battery;
  bool shownOff = false;
};

// Every system battery but those in `except` whose charge_behaviour offers
// the switch or an inhibit (offersSwitch(), offersInhibit(),
// charge_behaviour.h) and shows one of the four values the kernel knows
// active, in name order; none when the supplies cannot be listed.
// Peripherals' batteries are never among them. An inhibit left on counts as
// the input off: the battery never charges, and once unplugged the machine
// drains it. A switch that shows auto is among them: a driver's cache may
// show auto while the firmware discharges (lenovo-wmi-other's after a
// reload). Reads every supply's charge_behaviour and, for one that offers
// the switch, what makes it a system battery.
std::vector<OtherSwitch> otherSwitches(const Attributes& attributes,
                                       const std::vector<std::string>& except);

// Who provides the battery's attributes, as the kernel shows it: every
// extension linked in BAT0/extensions, in name order; else the driver
// bound to the battery's parent device, the last component of
// BAT0/device/driver ("battery", the ACPI battery driver, also where
// thinkpad_acpi adds its attributes); else, where that parent is an ACPI
// device with no driver of its own, the driver bound to the platform device
// that stands for it, BAT0/device/physical_node/driver ("acpi-battery",
// the ACPI battery driver since it became a platform driver). Empty when
// none shows.
std::vector<std::string> providers(const Attributes& attributes, const std::string& battery);

// "Linux power supply BAT0 (cros-charge-control)": who provides the
// controls, the providers() joined with ", "; without any, no parentheses.
// Several batteries are named each with its own: "Linux power supply BAT0
// (battery), BAT1 (battery)".
std::string machineName(const Attributes& attributes, const std::vector<std::string>& batteries);

}  // namespace varnelle
