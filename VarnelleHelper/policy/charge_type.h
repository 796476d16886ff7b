// Charge-type mode's policy: where the battery offers only a choice of
// charge types, one of which limits the charge (ideapad's conservation
// mode, samsung-laptop, Legion's Long_Life). With automation on the
// limiting type is selected: the firmware then holds its own fixed limit,
// and the user's limits cannot be set. With automation off the type found
// first (kept in thresholds.json beside the original thresholds, before
// anything is changed) is put back, and the kept record goes once it holds.
//
// Each wish is written once: a driver that refuses a type is shown, never
// asked again every step; only a change someone else made since the last
// look (a firmware update, another program) makes it write again.
// chargeTypeStep() decides one look. Pure.
#pragma once

#include <optional>
#include <string>

namespace varnelle {

struct ChargeTypeLook {
  bool enabled = false;
  std::string limiting;              // Capabilities::limitingType
  std::optional<std::string> kept;   // the original type kept, if any
  std::string active;                // what the driver shows now
  std::optional<std::string> asked;  // the last type written, if any
  std::optional<std::string> seen;   // what the driver showed at the last look
};

struct ChargeTypeStep {
  std::optional<std::string> wanted;  // the type this look aims for
  bool write = false;                 // select `wanted` now
  bool keepFirst = false;             // keep `active` as the original before writing
  bool forgetKept = false;            // the original is back: the kept record goes
  bool operator==(const ChargeTypeStep&) const = default;
};

ChargeTypeStep chargeTypeStep(const ChargeTypeLook& look);

}  // namespace varnelle
