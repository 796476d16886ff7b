// The Linux face's threshold families (--threshold-driver): what each named
// kernel driver makes of a charge threshold written, as one table entry and
// a small function per family, so that a family is added here and nowhere
// else. Pure: no files, no model; the face's writes (tree_writes.cpp) and
// its start (power_supply_face.cpp) ask it, the rendering
// (tree_render.cpp) asks which attributes exist. One thread, the face's;
// the table is constant.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "machine.h"
#include "power_supply_face.h"

namespace sim::linux_face {

constexpr const char* kStartThreshold = "charge_control_start_threshold";
constexpr const char* kEndThreshold = "charge_control_end_threshold";
constexpr const char* kChargeTypes = "charge_types";
// dell-laptop's battery_modes, in its order (charge_types_show).
constexpr const char* kDellChargeTypes[] = {"Standard", "Fast", "Trickle", "Adaptive", "Custom"};

struct ThresholdFamily {
  PowerSupplyOptions::ThresholdDriver driver;
  const char* module;  // the kernel driver, as the model's changes name it
  bool start;          // adds charge_control_start_threshold at all
  // The ranges it parses a threshold written from, before anything else.
  std::pair<int, int> startRange, endRange;
  // The options' values are held as given at start, not as a write would
  // make them.
  bool keptAtStart;
  // The end every battery add writes (asus-wmi's 100), or none.
  std::optional<int> endAtAdd;
  bool chargeTypes;  // charge_types, with the thresholds applied under Custom alone
  // What the firmware holds after `value` (in range) is written to the
  // start (or the end) while it holds `t`; nullopt when the driver turns it
  // down. The order of start and end is checked after it.
  std::optional<FirmwareThresholds> (*after)(FirmwareThresholds t, bool start, int value);
};

// The family of `options`' driver.
const ThresholdFamily& family(const PowerSupplyOptions& options);

bool hasStart(const PowerSupplyOptions& options);
bool hasEnd(const PowerSupplyOptions& options);
// dell with an end: charge_types shown, the thresholds its custom ones.
bool hasChargeTypes(const PowerSupplyOptions& options);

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
