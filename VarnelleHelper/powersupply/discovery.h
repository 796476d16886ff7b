// Which batteries of a Linux laptop are the machine's own, and which of
// them offer the charger's switch (charge_behaviour.h): the discovery that
// backends/ decides the machine with, the walk over every battery that a
// restore switches back, and the machine's name as the user sees it.
#pragma once

#include <string>
#include <vector>

#include "attributes.h"

namespace varnelle {

// What discovery found. `battery` names the one usable battery; otherwise
// `error` says in one line what was found instead, and `several` marks the
// case no other machine may be chosen over (two batteries would each need
// the switch). `usable` lists every battery that offers the switch, in name
// order.
struct Discovery {
  std::string battery;
  bool several = false;
  std::string error;
  std::vector<std::string> usable;
};

// The system battery: a supply of type Battery whose scope is not Device
// (no scope means System), not named "hid-*", with a `device` link (a
// supply of no device, as test_power's, switches nothing), whose
// charge_behaviour offers force-discharge. Exactly one is required (at most 8 supplies
// named, then "and N more"):
//   "No system battery in ROOT" / "... (found: AC, hid-…)"
//   "No battery offers force-discharge: BAT0 (charge_behaviour: [auto] inhibit-charge)"
//   "Several batteries offer force-discharge: BAT0, BAT1"
//   "Cannot list ROOT: errno"
Discovery discoverBattery(const Attributes& attributes);

// A system battery's switch beside the one controlled, and whether it
// shows force-discharge active.
struct OtherSwitch {
  std::string battery;
  bool shownOff = false;
};

// Every system battery but `except` whose charge_behaviour offers the
// switch (offersSwitch(), charge_behaviour.h) and shows auto or
// force-discharge active (inhibit-charge drains nothing), in name order; none when the
// supplies cannot be listed. Peripherals' batteries are never among them.
// A switch that shows auto is among them: a driver's cache may show auto
// while the firmware discharges (lenovo-wmi-other's after a reload). Reads
// every supply's charge_behaviour and, for one that offers the switch, what
// makes it a system battery.
std::vector<OtherSwitch> otherSwitches(const Attributes& attributes, const std::string& except);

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
// switch, the providers() joined with ", "; without any, no parentheses.
std::string machineName(const Attributes& attributes, const std::string& battery);

}  // namespace varnelle
