// The Linux face's driver families (--family): what each named kernel
// driver offers a battery and what it makes of a value written, as one
// table entry and a small function per family, so that a family is added
// here and nowhere else — its command-line name too. Per family:
// charge_behaviour's words (none at all where the driver has no such
// hook), whether it answers from its own cache, the extension it links,
// which thresholds it adds and what a threshold written becomes, and the
// charge_types it offers with the limit its limiting type holds. Pure: no
// files, no model; the face's writes (tree_writes.cpp) and its start
// (power_supply_face.cpp) ask it, the rendering (tree_render.cpp) asks
// which attributes exist, the command line which names there are. One
// thread, the face's; the table is constant.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine.h"
#include "sim/power_supply_face.h"

namespace sim::linux_face {

constexpr const char* kStartThreshold = "charge_control_start_threshold";
constexpr const char* kEndThreshold = "charge_control_end_threshold";
constexpr const char* kChargeTypes = "charge_types";

using Behaviour = PowerSupplyOptions::Behaviour;

// The charge types a driver offers and the one that limits the charge.
struct ChargeTypes {
  std::span<const char* const> types;  // in the order the driver shows them
  const char* limiting;                // the type that holds the charge below full
  // The firmware's fixed end under `limiting`; none: the thresholds hold
  // under it (dell's Custom).
  std::optional<int> limit;
};

struct Family {
  const char* name;     // on the command line
  const char* summary;  // its usage line: charge_behaviour / thresholds / charge_types
  PowerSupplyOptions::ThresholdDriver driver;
  const char* module;  // the kernel driver, as the model's changes name it
  Behaviour behaviour;
  bool cached;            // charge_behaviour read back from the driver's cache
  const char* extension;  // linked in extensions/, or nullptr
  bool start, end;        // adds charge_control_start_threshold / _end_threshold
  // The ranges it parses a threshold written from, before anything else.
  std::pair<int, int> startRange, endRange;
  // The options' values are held as given at start, not as a write would
  // make them.
  bool keptAtStart;
  // The end every battery add writes (asus-wmi's 100), or none.
  std::optional<int> endAtAdd;
  const ChargeTypes* chargeTypes;  // or nullptr
  // What the firmware holds after `value` (in range) is written to the
  // start (or the end) while it holds `t`; nullopt when the driver turns it
  // down. The order of start and end is checked after it.
  std::optional<FirmwareThresholds> (*after)(FirmwareThresholds t, bool start, int value);
};

// The family of `options`' driver.
const Family& family(const PowerSupplyOptions& options);
// What `battery`'s charge_behaviour offers: --charge-behaviour, else the
// family's; BAT1's --second-charge-behaviour where it is given.
Behaviour behaviour(const PowerSupplyOptions& options, const std::string& battery = "BAT0");
// The family named `name` on the command line, or nullptr.
const Family* familyNamed(const std::string& name);
// Every family's name, in the table's order.
std::vector<std::string> familyNames();
// One line per family, its name and summary, for the usage text.
std::string familyList();

bool hasStart(const PowerSupplyOptions& options);
bool hasEnd(const PowerSupplyOptions& options);
// charge_types shown (dell only with an end: its types hold its custom
// thresholds).
bool hasChargeTypes(const PowerSupplyOptions& options);
// The thresholds the firmware applies while `type` is active: dell's custom
// ones under Custom, the fixed limit under a limiting type, else none.
FirmwareThresholds typeThresholds(const PowerSupplyOptions& options, const std::string& type,
                                  const FirmwareThresholds& custom);

// A threshold as the driver takes it: one decimal integer in its range,
// blanks around it aside; nullopt for anything else.
std::optional<int> thresholdValue(const PowerSupplyOptions& options, bool start,
                                  const std::string& content);

// What the firmware holds after `value` is written while it holds `t`,
// start above end turned down unless --threshold-any-order; nullopt when
// the driver turns it down.
std::optional<FirmwareThresholds> thresholdsAfter(const PowerSupplyOptions& options,
                                                  FirmwareThresholds t, bool start, int value);

// What the firmware holds when the machine starts: the options' values as
// this driver would hold them.
FirmwareThresholds initialThresholds(const PowerSupplyOptions& options);

}  // namespace sim::linux_face
