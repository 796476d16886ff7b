// The charge policy's value records: Phase, Settings, Reading, and
// ControlError, the one error type thrown above the shim. Plain values,
// copied freely; their JSON forms are in json.h.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/clock.h"
#include "policy/modes.h"

namespace varnelle {

// Which half of the charge cycle runs: `charging` keeps the adapter input
// enabled until `upper`; `battery` disables it until `lower`.
enum class Phase { charging, battery };

// Exact, case-sensitive: "charging" or "battery"; anything else is no phase.
std::optional<Phase> phaseFromText(std::string_view text);
std::string_view phaseText(Phase phase);

// What the user asked for. `valid()`: lower >= 5, upper <= 100, lower < upper.
struct Settings {
  bool enabled = false;
  int64_t upper = 100;
  int64_t lower = 20;
  bool resetOnReconnect = true;
  // The control mode the user chose (`varnelle control`); absent: "auto",
  // the richest the battery offers (chooseMode, modes.h). Left out of the
  // JSON when absent, so a state.json without it reads and writes as before.
  std::optional<ControlMode> mode = {};

  bool valid() const;
  bool operator==(const Settings&) const = default;
};

// One snapshot of battery and power telemetry, built only by the hardware
// layer after every field passed its plausibility checks. `time` defaults to
// the moment of construction.
struct Reading {
  int64_t percent = 0;
  bool physical = false;
  bool adapterEnabled = true;
  bool charging = false;
  int64_t currentMA = 0;
  bool externalUsable = false;
  // The charger's input power; absent where the machine does not measure it
  // (a Linux kernel's power-supply class gives none), never guessed.
  std::optional<int64_t> inputMW = 0;
  double time = currentTime();
  // Whether charging is inhibited (charge_behaviour inhibit-charge or
  // inhibit-charge-awake): the charger runs the machine, the battery rests.
  // Absent where the battery offers no inhibit, so the bytes stay as they
  // were for every other machine.
  std::optional<bool> inhibited = {};

  bool operator==(const Reading&) const = default;

  // Whether the measured input power is above / below `milliwatts`. Where
  // the machine does not measure it the other fields must prove the power
  // flow on their own, so an unknown input never decides.
  bool inputAbove(int64_t milliwatts) const { return !inputMW || *inputMW > milliwatts; }
  bool inputBelow(int64_t milliwatts) const { return !inputMW || *inputMW < milliwatts; }
};

// The charge levels a battery's firmware holds by itself, whether or not
// anything runs (asleep, switched off, no helper): it stops charging at
// `end` and begins again only below `start`. A driver may offer just one of
// them (most often the end); the other is then absent.
//
// Some drivers apply the two only under one of several charge types
// (dell-laptop's charge_types: "Standard", "Fast", "Trickle", "Adaptive",
// "Custom"; the thresholds hold under "Custom" alone). There `chargeType` is
// the type active, a plain word (isChargeTypeWord); empty where the battery
// offers no such choice. A battery whose choice lacks "Custom" has
// thresholds that never hold: it reads as neither a start nor an end, with
// its chargeType. Written (setThresholds, the kept originals), an empty
// chargeType leaves the type alone.
struct ChargeThresholds {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  std::string chargeType = {};

  bool operator==(const ChargeThresholds&) const = default;
};

// The charge type under which dell-laptop applies the thresholds.
inline constexpr const char* kCustomChargeType = "Custom";

// One battery's own thresholds, by its supply name (a ThinkPad's "BAT1"),
// where a machine has several batteries whose thresholds are kept.
struct BatteryThresholds {
  std::string battery;
  ChargeThresholds thresholds;

  bool operator==(const BatteryThresholds&) const = default;
};

// What the kept originals' file holds: the first battery's thresholds (the
// only ones a machine of one battery has, and all a file of before several
// batteries were kept holds), its name where the others are kept too, and
// each other battery's own, in name order. Written with no others and no
// name, the bytes are the first's alone, as ever.
struct KeptOriginals {
  ChargeThresholds first;
  std::vector<BatteryThresholds> others = {};
  std::string firstBattery = {};

  bool operator==(const KeptOriginals&) const = default;
};

// A power supply's name as the kept file may hold it: 1 to 64 printable
// ASCII characters other than a space and '/', and neither "." nor "..".
// The kernel allows more; a battery named otherwise is not kept.
bool isSupplyNameWord(std::string_view name);

// A charge type as drivers name them: 1 to 32 ASCII letters, digits, '_'
// or '-'. Anything else (a space, a bracket, a control byte) is no type.
bool isChargeTypeWord(std::string_view word);

// What an error is, for the code that acts on it. The text is for people
// (clients show it, the cycle records it, state.json keeps it); decisions
// compare the code. Only errors some code tells apart get a code of their own.
enum class ErrorCode {
  failure,              // anything else
  watchdogUnavailable,  // the watchdog gate's own: no fresh heartbeat
};

// The watchdog gate's own error.
inline constexpr const char* kWatchdogUnavailableMessage =
    "Independent recovery watchdog unavailable";

// The code of an error kept as text only (state.json has always stored the
// text alone): the one place a text is mapped to a code.
ErrorCode errorCodeOf(std::string_view text);

// The one error type of the policy, hardware, controller and process modes.
// Its description is exactly its message.
class ControlError : public std::exception {
 public:
  explicit ControlError(std::string message, ErrorCode code = ErrorCode::failure)
      : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  const std::string& description() const { return message_; }
  ErrorCode code() const { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  ErrorCode code_;
};

// The daemon's status message after a recovery: "Power control unavailable —
// <error>. Adapter input restored." or "… Restore failed; reconnect charger
// and inspect logs.". The daemon writes it and a client reads it back (the
// status on the wire carries no other sign of a recovery) through this pair.
inline constexpr const char* kUnavailablePrefix = "Power control unavailable — ";
struct Recovery {
  std::string error;
  bool restored = false;
  bool operator==(const Recovery&) const = default;
};
std::string recoveryMessage(const Recovery& recovery);
std::optional<Recovery> recoveryFrom(const std::string& message);

}  // namespace varnelle
