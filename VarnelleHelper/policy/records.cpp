#include "records.h"

namespace varnelle {

std::optional<Phase> phaseFromText(std::string_view text) {
  if (text == "charging") return Phase::charging;
  if (text == "battery") return Phase::battery;
  return std::nullopt;
}

std::string_view phaseText(Phase phase) {
  return phase == Phase::battery ? "battery" : "charging";
}

bool Settings::valid() const {
  return lower >= 5 && upper <= 100 && lower < upper;
}

}  // namespace varnelle
