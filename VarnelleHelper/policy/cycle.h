// Cycle: the persisted two-phase charge cycle with its debounced view of the
// charger connection. `evaluate` answers whether the adapter input should be
// enabled; it answers false (input off) only when automation is on, no error
// is recorded, the machine is awake, a charger is present and confirmed, and
// the phase is `battery`. Only the daemon's main thread touches a cycle.
#pragma once

#include <optional>
#include <string>

#include "policy/records.h"

namespace varnelle {

struct Cycle {
  Settings settings;
  Phase phase = Phase::charging;
  std::optional<bool> connected;
  std::optional<bool> candidate;
  double candidateSince = 0;
  bool sleeping = false;
  // The recorded error, as people read it, and what kind it is (meaningful
  // only while `error` is set). Set with fail(), cleared with clearError().
  std::optional<std::string> error;
  ErrorCode errorCode = ErrorCode::failure;

  // Throws ControlError "Choose 5 ≤ lower < upper ≤ 100." and changes nothing
  // when `next` is not valid.
  void configure(const Settings& next);
  void newCycle();
  void fail(std::string message, ErrorCode code = ErrorCode::failure);
  void clearError();
  bool failedWith(ErrorCode code) const { return error && errorCode == code; }
  void sleep();
  void wake();
  // True: adapter input enabled. Never throws. Connection changes need 2.0 s
  // of agreeing readings before they are accepted.
  bool evaluate(const Reading& reading, double now);

  bool operator==(const Cycle&) const = default;
};

inline constexpr const char* kInvalidSettingsMessage = "Choose 5 ≤ lower < upper ≤ 100.";
inline constexpr const char* kInvalidReadingMessage = "Invalid battery reading or thresholds";

}  // namespace varnelle
