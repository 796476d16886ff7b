// What one Linux battery offers Varnelle (Capabilities, modes.h), as its
// attributes in the kernel's power-supply class show it, and the common
// part of what several batteries offer.
//
// The attributes that make a control, each a driver's (the providers(),
// discovery.h):
//   charge_behaviour             force-discharge: the input switch;
//                                inhibit-charge, else inhibit-charge-awake:
//                                the charge inhibit (the kernel lists every
//                                value a driver takes,
//                                power_supply_charge_behaviour_show);
//   charge_control_end_threshold the firmware's end, with
//   charge_control_start_threshold its start where the driver has one;
//   charge_types                 the charge types offered, the active one in
//                                brackets (power_supply_charge_types_show):
//                                Long_Life limits the charge (ideapad's
//                                conservation mode, samsung-laptop,
//                                lenovo-wmi-other); where thresholds stand
//                                beside it they hold only under Custom
//                                (dell-laptop, dell_battery_set_mode), so
//                                Custom is the limiting type there and,
//                                without Custom among the types, the
//                                thresholds count for nothing.
// Plain reads through Attributes; nothing is written.
#pragma once

#include <string>
#include <vector>

#include "policy/modes.h"
#include "policy/records.h"
#include "powersupply/attributes.h"

namespace varnelle {

inline constexpr const char* kInhibitCharge = "inhibit-charge";
inline constexpr const char* kInhibitChargeAwake = "inhibit-charge-awake";
inline constexpr const char* kLongLifeChargeType = "Long_Life";

// The attributes above that `battery` has, by name, who provides them, and
// the values charge_behaviour and charge_types offer: what changes only when
// a driver loads or unloads (its attributes made again, perhaps between two
// looks), or the battery is registered again. A directory listing, links and
// the two attributes' texts, which read() reads anyway, so it can be looked
// at every step; two keys that differ mean the capabilities must be read
// again. A text that is not the kernel's list (a bare word, as a fake tree
// shows right after a write) gives no values (`asBefore`): the ones read
// before stand. Empty names when the battery's directory cannot be listed
// (`gone` then says whether it no longer stands).
struct CapabilityKey {
  std::vector<std::string> attributes;
  std::vector<std::string> providers;
  std::vector<std::string> behaviours;
  std::vector<std::string> types;
  bool asBefore = false;
  bool gone = false;
  bool operator==(const CapabilityKey&) const = default;
};
CapabilityKey capabilityKey(const Attributes& attributes, const std::string& battery);

// What `battery` offers, read afresh: charge_behaviour and charge_types are
// read (their values offered), the thresholds by their presence alone. A
// bare word in charge_behaviour (a fake tree right after a write) offers
// what it names; "auto" alone offers the switch (offersSwitch()). Each
// provider field is the providers() joined with ", ", for each control
// offered. Never throws: an attribute that cannot be read offers nothing.
Capabilities readCapabilities(const Attributes& attributes, const std::string& battery);

// One line of why a battery offers nothing, for the text that says so:
// "BAT0 (charge_behaviour: [auto], no thresholds, no charge_types)",
// "BAT0 (no charge_behaviour, no thresholds, charge_types: [Standard] Fast)".
std::string describeNoControl(const Attributes& attributes, const std::string& battery);

// The part every one of `each` offers: the input switch only where all have
// it; the poorer inhibit (awake below always, none below both); the poorer
// thresholds; the charge types all offer, in the first's order, with the
// limiting type where all name the same one. A provider is kept where all
// name the same, else the distinct ones joined with ", ". Nothing for none.
Capabilities commonCapabilities(const std::vector<Capabilities>& each);

}  // namespace varnelle
