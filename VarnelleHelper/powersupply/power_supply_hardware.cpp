// PowerSupplyHardware: the charge_behaviour switch with read-back, the
// validated reading and the firmware's charge thresholds. Failures carry the SmcHardware texts,
// with the errno where the SMC path gives its status code, so the controller, the guards and the
// user see one vocabulary whatever the machine.
#include "power_supply_hardware.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "charge_behaviour.h"
#include "discovery.h"
#include "driver_text.h"
#include "families.h"

namespace varnelle {
namespace {

constexpr int kWriteAttempts = 3;
// A value that did not take is given the SMC path's wait before it is
// written again.
constexpr auto kSettleWait = std::chrono::milliseconds(50);
// The SMC path's code for a read-back that differs from the value written.
constexpr int kNotTaken = -4;
// How many times a bare word read back after a write is looked at again,
// kSettleWait apart, before it is believed.
constexpr int kBareWordChecks = 4;

// What a driver answers while its embedded controller is slow or busy, or
// turned the value down: the value may not have taken yet, may take a
// moment later, or may never take. thinkpad_acpi sets the value, reads it
// back, looks again 500 ms later and then gives up with EIO
// (tpacpi_battery_set_validate); a ChromeOS EC's refusals come back as EIO,
// ETIMEDOUT or EBUSY (cros_ec_error_map), ACPI and EC transports give
// EAGAIN. Such a write is written again within the attempts; any other
// errno is the driver's answer and ends it at once. A read-back never
// settles such a write: cros_charge-control and lenovo-wmi-other put the
// value in their cache before the firmware is asked
// (cros_chctl_psy_ext_set_prop, lwmi_psy_ext_set_prop) and answer reads
// from it, so a value the firmware refused reads back as taken.
bool notTakenYet(int error) {
  return error == EIO || error == EBUSY || error == EAGAIN || error == ETIMEDOUT;
}

bool bareWord(std::string_view text) {
  return text.find_first_of("[] \t\n") == std::string_view::npos && !text.empty();
}

// The SMC path's bound on the battery current, in mA.
constexpr double kCurrentLimitMA = 30000.0;

constexpr const char* kSensorsMissing = "Battery sensors missing";
constexpr const char* kTelemetryInvalid =
    "Direct battery/input-power telemetry unavailable or invalid";

// An attribute that was read and holds a decimal integer.
bool integer(const AttributeText& attribute, int64_t* value) {
  if (attribute.error != 0) return false;
  const std::optional<int64_t> number = text::integer(attribute.text);
  if (number) *value = *number;
  return number.has_value();
}

bool isUsb(const std::string& type) {
  // "USB", and the per-port types older kernels give (USB_C, USB_PD, USB_DCP...).
  return type == "USB" || type.rfind("USB_", 0) == 0;
}

bool knownStatus(const std::string& status) {
  return status == "Charging" || status == "Discharging" || status == "Not charging" ||
         status == "Full" || status == "Unknown";
}

constexpr const char* kStartThreshold = "charge_control_start_threshold";
constexpr const char* kEndThreshold = "charge_control_end_threshold";
constexpr int64_t kThresholdMax = 100;
// dell-laptop's choice of charge types: the offered ones, the active one in
// brackets ("[Standard] Fast Trickle Adaptive Custom", charge_types_show).
constexpr const char* kChargeTypes = "charge_types";
bool thresholdInRange(int64_t value) {
  return value >= 0 && value <= kThresholdMax;
}

std::string quoted(std::string_view value) {
  return text::quoted(value);
}

std::string quotedName(std::string_view name) {
  return text::quoted(name, text::kQuotedNameLimit);
}

}  // namespace

PowerSupplyHardware::PowerSupplyHardware(std::unique_ptr<Attributes> attributes,
                                         std::string battery, SettleWait settle)
    : attributes_(std::move(attributes)),
      battery_(std::move(battery)),
      settle_(std::move(settle)) {}

void PowerSupplyHardware::settle() const {
  const double seconds = std::chrono::duration<double>(kSettleWait).count();
  if (settle_) {
    settle_(seconds);
  } else {
    std::this_thread::sleep_for(kSettleWait);
  }
}

bool PowerSupplyHardware::adapter() {
  return adapterAt(battery_);
}

bool PowerSupplyHardware::adapterAt(const std::string& battery) const {
  AttributeText value = attributes_->read(battery, kBehaviour);
  // A driver always shows its values: an empty one is a plain file caught
  // between another writer's truncation and its write (the simulator's
  // tree, where the daemon and the watchdog may switch at the same moment),
  // looked at again before it is believed.
  for (int check = 0; check < kBareWordChecks && value.error == 0 && value.text.empty(); ++check) {
    settle();
    value = attributes_->read(battery, kBehaviour);
  }
  if (value.error != 0) throw ControlError("No supported adapter control key");
  const std::optional<std::string> active = activeBehaviour(value.text);
  if (active && *active == kInputOn) return true;
  if (active && *active == kInputOff) return false;
  throw ControlError("Unrecognized adapter control value " + quotedName(value.text));
}

int PowerSupplyHardware::writeAdapter(const std::string& battery, bool enabled, bool* again) {
  const char* word = enabled ? kInputOn : kInputOff;
  *again = false;
  const int written = attributes_->write(battery, kBehaviour, word);
  if (written != 0) {
    // Whatever the attribute shows now may be a driver's cache: only a
    // later write that returns 0 settles this one.
    *again = notTakenYet(written);
    return written;
  }
  AttributeText back = attributes_->read(battery, kBehaviour);
  // A bare word is the value as written, before anything rendered the list
  // again: a driver that turns the value down may still put its old list
  // back. So a bare word is believed only once it has stood for a moment
  // (a store that keeps the word as written stays bare); a list, which is
  // the driver's own answer, at once.
  for (int check = 0; check < kBareWordChecks && back.error == 0 && bareWord(back.text); ++check) {
    settle();
    back = attributes_->read(battery, kBehaviour);
  }
  if (back.error != 0) return back.error;
  const std::optional<std::string> active = activeBehaviour(back.text);
  if (active && *active == word) return 0;
  *again = true;
  return kNotTaken;
}

void PowerSupplyHardware::setAdapter(bool enabled) {
  setAdapterAt(battery_, enabled, false);
}

void PowerSupplyHardware::setAdapterAt(const std::string& battery, bool enabled, bool always) {
  // Read first: a value the switch does not know ends it before anything
  // is written, and a switch already where it is asked is left alone (the
  // daemon asks every step). A restore writes on all the same, since a cache
  // may show auto while the firmware still discharges (lenovo-wmi-other's,
  // after the driver loaded again), and has read the switch itself; a step
  // that believes such a cache is caught by the power-flow check, which
  // ends in a restore.
  const bool unconditional = enabled && always;
  if (!unconditional && adapterAt(battery) == enabled) return;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0) settle();
    bool again = false;
    const int code = writeAdapter(battery, enabled, &again);
    if (code == 0) return;
    if (!again || attempt == kWriteAttempts - 1) {
      throw ControlError("Adapter write/readback failed: " + std::to_string(code));
    }
  }
}

std::vector<SwitchedBack> PowerSupplyHardware::restoreInput() {
  std::vector<SwitchedBack> found;
  // Its own battery first: auto is written even where it reads auto, and
  // only one seen off is reported switched back.
  // One that reads auto and refuses is reported too: its firmware may be
  // off behind a cache.
  bool wasOn = false;
  try {
    wasOn = adapter();
    setAdapterAt(battery_, true, true);
    if (!wasOn) found.push_back({battery_, true, ""});
  } catch (const ControlError& error) {
    found.push_back({battery_, true, error.message()});
  }

  // Then every other system battery that offers the switch, the same way.
  // The own battery was the one to switch: a listing that fails leaves
  // nothing else to be seen.
  for (const OtherSwitch& other : otherSwitches(*attributes_, battery_)) {
    try {
      setAdapterAt(other.battery, true, true);
      if (other.shownOff) found.push_back({other.battery, false, ""});
    } catch (const ControlError& error) {
      found.push_back({other.battery, false, error.message()});
    }
  }
  return found;
}

bool PowerSupplyHardware::chargerOnline() const {
  std::vector<std::string> names;
  if (const int error = attributes_->list(&names)) {
    throw ControlError("Physical connection signal unavailable: " + std::to_string(error));
  }
  // Supplies no longer listed are forgotten, so one registered again under
  // the same name is read afresh.
  for (auto known = types_.begin(); known != types_.end();) {
    known = std::find(names.begin(), names.end(), known->first) == names.end() ? types_.erase(known)
                                                                               : std::next(known);
  }
  bool online = false;
  for (const std::string& name : names) {
    auto known = types_.find(name);
    if (known == types_.end()) {
      const AttributeText type = attributes_->read(name, "type");
      if (type.error != 0) continue;  // looked at again next time
      known = types_.emplace(name, type.text).first;
    }
    if (known->second != "Mains" && !isUsb(known->second)) continue;
    const AttributeText value = attributes_->read(name, "online");
    int64_t state = 0;
    if (!integer(value, &state) || state < 0) {
      throw ControlError("Physical connection signal " + quotedName(name) +
                         "/online unavailable: " +
                         (value.error != 0 ? std::to_string(value.error) : quoted(value.text)));
    }
    // 1: online; 2: online with a programmable voltage (USB power delivery).
    if (state > 0) online = true;
  }
  return online;
}

Reading PowerSupplyHardware::read() {
  const bool physical = chargerOnline();

  const AttributeText status = attributes_->read(battery_, "status");
  const AttributeText capacity = attributes_->read(battery_, "capacity");
  int64_t level = 0;
  if (status.error != 0 || !knownStatus(status.text) || !integer(capacity, &level)) {
    throw ControlError(kSensorsMissing);
  }
  if (level < 0 || level > 100) throw ControlError("Battery percentage outside 0\u2026100");

  // The current in mA: current_now in µA, or, where the driver gives only
  // power, power_now (µW) over voltage_now (µV).
  double milliamps = 0;
  const AttributeText current = attributes_->read(battery_, "current_now");
  if (current.error == 0) {
    int64_t microamps = 0;
    if (!integer(current, &microamps)) throw ControlError(kTelemetryInvalid);
    milliamps = static_cast<double>(microamps) / 1000.0;
  } else if (current.error == ENOENT) {
    const AttributeText power = attributes_->read(battery_, "power_now");
    const AttributeText voltage = attributes_->read(battery_, "voltage_now");
    int64_t microwatts = 0;
    int64_t microvolts = 0;
    if (!integer(power, &microwatts) || !integer(voltage, &microvolts) || microvolts <= 0) {
      throw ControlError(kTelemetryInvalid);
    }
    milliamps = static_cast<double>(microwatts) / static_cast<double>(microvolts) * 1000.0;
  } else {
    throw ControlError(kTelemetryInvalid);
  }
  const bool discharging = status.text == "Discharging";
  // Drivers that give a magnitude without sign leave the direction to the
  // status.
  if (discharging) milliamps = -std::fabs(milliamps);
  if (!std::isfinite(milliamps) || std::fabs(milliamps) >= kCurrentLimitMA) {
    throw ControlError(kTelemetryInvalid);
  }

  const bool adapterEnabled = adapter();
  return Reading{level,
                 physical,
                 adapterEnabled,
                 status.text == "Charging",
                 static_cast<int64_t>(std::llround(milliamps)),
                 physical && !discharging,
                 std::nullopt,
                 currentTime()};
}

std::optional<int64_t> PowerSupplyHardware::threshold(const char* attribute) const {
  const AttributeText value = attributes_->read(battery_, attribute);
  if (value.error == ENOENT) return std::nullopt;
  int64_t level = 0;
  if (value.error == 0 && integer(value, &level) && thresholdInRange(level)) {
    return level;
  }
  throw ControlError(std::string("Unreadable charge threshold ") + attribute + ": " +
                     (value.error != 0 ? std::to_string(value.error) : quoted(value.text)));
}

std::optional<PowerSupplyHardware::ChargeTypes> PowerSupplyHardware::chargeTypes() const {
  const AttributeText value = attributes_->read(battery_, kChargeTypes);
  if (value.error == ENOENT) return std::nullopt;
  ChargeTypes types;
  bool readable = value.error == 0;
  int active = 0;
  size_t at = 0;
  while (readable && at < value.text.size()) {
    const size_t end = std::min(value.text.find(' ', at), value.text.size());
    std::string_view word = std::string_view(value.text).substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    const bool bracketed = word.size() > 2 && word.front() == '[' && word.back() == ']';
    if (bracketed) word = word.substr(1, word.size() - 2);
    readable = isChargeTypeWord(word);
    if (word == kCustomChargeType) types.custom = true;
    if (bracketed && ++active == 1) types.active = word;
  }
  if (!readable || active != 1) {
    throw ControlError(std::string("Unreadable ") + kChargeTypes + ": " +
                       (value.error != 0 ? std::to_string(value.error) : quoted(value.text)));
  }
  return types;
}

std::optional<ChargeThresholds> PowerSupplyHardware::thresholds() {
  ChargeThresholds held{threshold(kStartThreshold), threshold(kEndThreshold)};
  if (!held.start && !held.end) return std::nullopt;
  if (const std::optional<ChargeTypes> types = chargeTypes()) {
    // Without Custom the thresholds never hold: there are none to go by.
    if (!types->custom) return ChargeThresholds{std::nullopt, std::nullopt, types->active};
    held.chargeType = types->active;
  }
  return held;
}

void PowerSupplyHardware::selectChargeType(const std::string& type) {
  // Once: charge_types_store asks the firmware at each write
  // (dell_battery_set_mode); a refusal is shown, never fought.
  const int error = attributes_->write(battery_, kChargeTypes, type + "\n");
  if (error != 0) {
    throw ControlError(std::string("Charge type refused: ") + kChargeTypes + " " + type + ": " +
                       std::generic_category().message(error));
  }
}

ChargeThresholds PowerSupplyHardware::setThresholds(const ChargeThresholds& wanted) {
  for (const auto& [attribute, value] :
       {std::pair{kStartThreshold, wanted.start}, std::pair{kEndThreshold, wanted.end}}) {
    if (value && !thresholdInRange(*value)) {
      throw ControlError(std::string("Charge threshold outside 0\u2026100: ") + attribute + " " +
                         std::to_string(*value));
    }
  }
  if (!wanted.chargeType.empty() && !isChargeTypeWord(wanted.chargeType)) {
    throw ControlError("Not a charge type: " + quoted(wanted.chargeType));
  }

  ChargeThresholds held = thresholds().value_or(ChargeThresholds{});
  // Only what the battery has and what would change is written.
  const bool newStart = wanted.start && held.start && *wanted.start != *held.start;
  const bool newEnd = wanted.end && held.end && *wanted.end != *held.end;
  const bool newType = !wanted.chargeType.empty() && !held.chargeType.empty() &&
                       wanted.chargeType != held.chargeType;
  if (!newStart && !newEnd && !newType) return held;

  auto write = [&](const char* attribute, int64_t value) {
    int error = 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      // Written again after a moment, never looked at instead: a cache
      // shows the value the firmware refused (cros_chctl_psy_ext_set_threshold
      // keeps it before the EC is asked).
      if (attempt > 0) settle();
      // As `echo N >` writes it; every driver's parser takes the line feed.
      error = attributes_->write(battery_, attribute, std::to_string(value) + "\n");
      if (!notTakenYet(error)) break;
    }
    if (error != 0) {
      throw ControlError(std::string("Charge threshold refused: ") + attribute + " " +
                         std::to_string(value) + ": " + std::generic_category().message(error));
    }
  };
  // thinkpad_acpi turns down a start above the end it holds and an end
  // below the start it holds (tpacpi_battery_store; start = end is taken),
  // and so do cros_charge-control and others: the two are written in the
  // order that never passes start > end, even for a moment. A start at or
  // above the end held now goes after the new end; otherwise the start goes
  // first, so that an end moving down never meets the old start.
  const bool endFirst = newStart && newEnd && *wanted.start >= *held.end;
  if (endFirst) write(kEndThreshold, *wanted.end);
  if (newStart) write(kStartThreshold, *wanted.start);
  if (newEnd && !endFirst) write(kEndThreshold, *wanted.end);

  // A value that reads back as written may be the write itself, before the
  // driver has snapped or turned it down: it is looked at once more after a
  // moment. One that already differs is the driver's own answer.
  ChargeThresholds now = thresholds().value_or(ChargeThresholds{});
  if ((newStart && now.start == wanted.start) || (newEnd && now.end == wanted.end)) {
    settle();
    now = thresholds().value_or(ChargeThresholds{});
  }
  // The type after the thresholds, both ways: dell-laptop keeps the custom
  // start and end whatever the type (dell_battery_set_custom_charge_start/
  // _end write their tokens alone), so Custom comes into force with the new
  // ones already in place, and a type put back leaves them behind.
  if (newType) {
    selectChargeType(wanted.chargeType);
    // A list is the driver's own answer; the bare word written may show
    // for a moment where the attribute is a plain file (the simulator's
    // tree), as with charge_behaviour: looked at again, then believed.
    for (int check = 0;; ++check) {
      try {
        now = thresholds().value_or(ChargeThresholds{});
        break;
      } catch (const ControlError&) {
        if (check + 1 >= kBareWordChecks) throw;
        settle();
      }
    }
  }
  return now;
}

std::string PowerSupplyHardware::machine() const {
  return machineName(*attributes_, battery_);
}

bool PowerSupplyHardware::firmwareBleedsTo(int64_t end) const {
  return varnelle::firmwareBleedsTo(providers(*attributes_, battery_), end);
}

}  // namespace varnelle
