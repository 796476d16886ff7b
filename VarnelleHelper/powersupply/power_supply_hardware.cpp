// PowerSupplyHardware: discovery, the charge_behaviour switch with read-back,
// the validated reading and the firmware's charge thresholds. Failures carry the SmcHardware texts,
// with the errno where the SMC path gives its status code, so the controller, the guards and the
// user see one vocabulary whatever the machine.
#include "power_supply_hardware.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

namespace varnelle {
namespace {

constexpr const char* kBehaviour = "charge_behaviour";
constexpr const char* kInputOn = "auto";
constexpr const char* kInputOff = "force-discharge";
constexpr int kWriteAttempts = 3;
// A value that did not take is given the SMC path's wait before it is
// written again.
constexpr auto kSettleWait = std::chrono::milliseconds(50);
// The SMC path's code for a read-back that differs from the value written.
constexpr int kNotTaken = -4;
// How many times a bare word read back after a write is looked at again,
// kSettleWait apart, before it is believed.
constexpr int kBareWordChecks = 4;

// What a driver answers while its embedded controller is slow or busy: the
// value may not have taken yet, or may take a moment later. thinkpad_acpi
// sets the value, reads it back, looks again 500 ms later and then gives up
// with EIO (tpacpi_battery_set_validate); ACPI and EC transports give EBUSY,
// EAGAIN or ETIMEDOUT. Such a write is looked at again and retried within
// the attempts; any other errno is the driver's answer and ends it at once.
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

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

bool bracketed(const std::string& word) {
  return word.size() > 2 && word.front() == '[' && word.back() == ']';
}

// The whole text as a decimal integer.
bool integer(const std::string& text, int64_t* value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, *value);
  return !text.empty() && error == std::errc() && stop == end;
}

// An attribute that was read and holds a decimal integer.
bool integer(const AttributeText& attribute, int64_t* value) {
  return attribute.error == 0 && integer(attribute.text, value);
}

// How many supplies a message lists by name; a tree with more says how
// many more there are.
constexpr size_t kListedLimit = 8;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size() && i < kListedLimit; ++i) {
    out += (out.empty() ? "" : ", ") + parts[i];
  }
  if (parts.size() > kListedLimit) {
    out += " and " + std::to_string(parts.size() - kListedLimit) + " more";
  }
  return out;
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
// How much of a driver's text a message quotes, escapes included: enough
// to recognise it, too little for a driver to write a story into the log.
// A value (a threshold, `online`) is one short word; a supply's or a
// driver's name, or a charge_behaviour list, gets room for the longest the
// kernel gives ("[auto] inhibit-charge inhibit-charge-awake force-discharge").
constexpr size_t kQuotedValueLimit = 32;
constexpr size_t kQuotedNameLimit = 64;

bool thresholdInRange(int64_t value) {
  return value >= 0 && value <= kThresholdMax;
}

std::string_view trimmed(std::string_view text) {
  constexpr const char* kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Every text a driver gives (a value, a supply's name, a driver's name)
// enters a message only through here: on one line, printable ASCII only
// (anything else as \xNN, a backslash doubled, so nothing in it can pass for
// a line of its own, a terminal's control sequence or a different
// character), and cut to `limit` bytes of the result, escapes whole, with
// "…" where it was cut.
std::string quoted(std::string_view text, size_t limit = kQuotedValueLimit) {
  if (text.empty()) return "\"\"";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    char piece[5] = {c, 0};
    if (byte == '\\') {
      std::snprintf(piece, sizeof piece, "\\\\");
    } else if (byte < 0x20 || byte >= 0x7f) {
      std::snprintf(piece, sizeof piece, "\\x%02x", byte);
    }
    if (out.size() + std::char_traits<char>::length(piece) > limit) {
      out += "\u2026";
      break;
    }
    out += piece;
  }
  return out;
}

std::string quotedName(std::string_view name) {
  return quoted(name, kQuotedNameLimit);
}

}  // namespace

bool offersSwitch(std::string_view text) {
  const std::vector<std::string> offered = offeredBehaviours(text);
  if (std::find(offered.begin(), offered.end(), kInputOff) != offered.end()) return true;
  // The kernel lists every value it takes; a lone bare word is what a fake
  // tree shows right after a write, and only our own write puts "auto" there.
  return offered.size() == 1 && offered.front() == kInputOn &&
         text.find('[') == std::string_view::npos;
}

std::optional<std::string> activeBehaviour(std::string_view text) {
  const std::vector<std::string> all = words(text);
  std::optional<std::string> active;
  for (const std::string& word : all) {
    if (word.find_first_of("[]") == std::string::npos) continue;
    if (!bracketed(word) || active) return std::nullopt;
    active = word.substr(1, word.size() - 2);
    if (active->find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  if (active) return active;
  if (all.size() == 1) return all.front();
  return std::nullopt;
}

std::vector<std::string> offeredBehaviours(std::string_view text) {
  std::vector<std::string> out;
  for (std::string word : words(text)) {
    if (bracketed(word)) word = word.substr(1, word.size() - 2);
    out.push_back(word);
  }
  return out;
}

namespace {

// A battery of the machine's own: not a peripheral's (a mouse, a game pad
// report their batteries too), and one that belongs to a device. The
// kernel links `device` to a supply's parent (device_add_class_symlinks);
// a supply registered without one is no hardware's: test_power registers
// its test_battery so (test_power_init), with a charge_behaviour whose
// force-discharge switches nothing.
bool systemBattery(const Attributes& attributes, const std::string& name) {
  if (attributes.read(name, "type").text != "Battery") return false;
  if (name.rfind("hid-", 0) == 0) return false;
  const AttributeText scope = attributes.read(name, "scope");
  if (scope.error == 0 && scope.text == "Device") return false;
  return !attributes.linkName(name, "device").empty();
}

}  // namespace

Discovery discoverBattery(const Attributes& attributes) {
  std::vector<std::string> names;
  if (const int error = attributes.list(&names); error != 0 && error != ENOENT) {
    return {"", false, "Cannot list " + attributes.root() + ": " + std::to_string(error), {}};
  }

  std::vector<std::string> usable;
  std::vector<std::string> without;  // system batteries without the switch, described
  for (const std::string& name : names) {
    if (!systemBattery(attributes, name)) continue;
    const AttributeText behaviour = attributes.read(name, kBehaviour);
    if (behaviour.error == 0) {
      if (offersSwitch(behaviour.text)) {
        usable.push_back(name);
        continue;
      }
      without.push_back(quotedName(name) +
                        " (charge_behaviour: " + quoted(behaviour.text, kQuotedNameLimit) + ")");
    } else if (behaviour.error == ENOENT) {
      without.push_back(quotedName(name) + " (no charge_behaviour)");
    } else {
      without.push_back(quotedName(name) +
                        " (charge_behaviour unreadable: " + std::to_string(behaviour.error) + ")");
    }
  }

  if (usable.size() == 1) return {usable.front(), false, "", usable};
  if (usable.size() > 1) {
    std::vector<std::string> quotedUsable;
    for (const std::string& name : usable) quotedUsable.push_back(quotedName(name));
    return {"", true, "Several batteries offer force-discharge: " + joined(quotedUsable), usable};
  }
  if (!without.empty()) {
    return {"", false, "No battery offers force-discharge: " + joined(without), {}};
  }
  std::string error = "No system battery in " + attributes.root();
  std::vector<std::string> found;
  for (const std::string& name : names) found.push_back(quotedName(name));
  if (!found.empty()) error += " (found: " + joined(found) + ")";
  return {"", false, error, {}};
}

PowerSupplyHardware::PowerSupplyHardware(std::unique_ptr<Attributes> attributes,
                                         std::string battery)
    : attributes_(std::move(attributes)), battery_(std::move(battery)) {}

bool PowerSupplyHardware::adapter() {
  return adapterAt(battery_);
}

bool PowerSupplyHardware::adapterAt(const std::string& battery) const {
  const AttributeText value = attributes_->read(battery, kBehaviour);
  if (value.error != 0) throw ControlError("No supported adapter control key");
  const std::optional<std::string> active = activeBehaviour(value.text);
  if (active && *active == kInputOn) return true;
  if (active && *active == kInputOff) return false;
  throw ControlError("Unrecognized adapter control value " + quoted(value.text, kQuotedNameLimit));
}

int PowerSupplyHardware::writeAdapter(const std::string& battery, bool enabled, bool* again) {
  const char* word = enabled ? kInputOn : kInputOff;
  *again = false;
  const int written = attributes_->write(battery, kBehaviour, word);
  if (written != 0 && !notTakenYet(written)) return written;
  AttributeText back = attributes_->read(battery, kBehaviour);
  // A bare word is the value as written, before anything rendered the list
  // again: a driver that turns the value down may still put its old list
  // back. So a bare word is believed only once it has stood for a moment
  // (a store that keeps the word as written stays bare); a list, which is
  // the driver's own answer, at once.
  for (int check = 0; check < kBareWordChecks && back.error == 0 && bareWord(back.text); ++check) {
    std::this_thread::sleep_for(kSettleWait);
    back = attributes_->read(battery, kBehaviour);
  }
  if (back.error != 0) return back.error;
  const std::optional<std::string> active = activeBehaviour(back.text);
  if (active && *active == word) return 0;
  *again = true;
  // A slow controller's own errno says more than a mismatch would.
  return written != 0 ? written : kNotTaken;
}

void PowerSupplyHardware::setAdapter(bool enabled) {
  setAdapterAt(battery_, enabled);
}

void PowerSupplyHardware::setAdapterAt(const std::string& battery, bool enabled) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (adapterAt(battery) == enabled) return;
    bool again = false;
    const int code = writeAdapter(battery, enabled, &again);
    if (code == 0) return;
    if (again && attempt < kWriteAttempts - 1) {
      std::this_thread::sleep_for(kSettleWait);
      continue;
    }
    throw ControlError("Adapter write/readback failed: " + std::to_string(code));
  }
}

std::vector<SwitchedBack> PowerSupplyHardware::restoreInput() {
  std::vector<SwitchedBack> found;
  // Its own battery as setAdapter(true) switches it, read first.
  try {
    if (!adapter()) {
      setAdapter(true);
      found.push_back({battery_, true, ""});
    }
  } catch (const ControlError& error) {
    found.push_back({battery_, true, error.message()});
  }

  // Then every other system battery whose switch shows the input off. A
  // guard runs this every pass: a supply without charge_behaviour costs one
  // read, and one that shows auto is not written. The own battery was the
  // one to switch: a listing that fails leaves nothing else to be seen.
  std::vector<std::string> names;
  if (attributes_->list(&names) != 0) return found;
  for (const std::string& name : names) {
    if (name == battery_) continue;
    const AttributeText behaviour = attributes_->read(name, kBehaviour);
    if (behaviour.error != 0 || activeBehaviour(behaviour.text) != kInputOff) continue;
    if (!systemBattery(*attributes_, name)) continue;
    try {
      setAdapterAt(name, true);
      found.push_back({name, false, ""});
    } catch (const ControlError& error) {
      found.push_back({name, false, error.message()});
    }
  }
  return found;
}

bool PowerSupplyHardware::chargerOnline() const {
  std::vector<std::string> names;
  if (const int error = attributes_->list(&names)) {
    throw ControlError("Physical connection signal unavailable: " + std::to_string(error));
  }
  bool online = false;
  for (const std::string& name : names) {
    const AttributeText type = attributes_->read(name, "type");
    if (type.error != 0 || (type.text != "Mains" && !isUsb(type.text))) continue;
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
  if (value.error == 0 && integer(std::string(trimmed(value.text)), &level) &&
      thresholdInRange(level)) {
    return level;
  }
  throw ControlError(std::string("Unreadable charge threshold ") + attribute + ": " +
                     (value.error != 0 ? std::to_string(value.error) : quoted(value.text)));
}

std::optional<ChargeThresholds> PowerSupplyHardware::thresholds() {
  ChargeThresholds held{threshold(kStartThreshold), threshold(kEndThreshold)};
  if (!held.start && !held.end) return std::nullopt;
  return held;
}

ChargeThresholds PowerSupplyHardware::setThresholds(const ChargeThresholds& wanted) {
  for (const auto& [attribute, value] :
       {std::pair{kStartThreshold, wanted.start}, std::pair{kEndThreshold, wanted.end}}) {
    if (value && !thresholdInRange(*value)) {
      throw ControlError(std::string("Charge threshold outside 0\u2026100: ") + attribute + " " +
                         std::to_string(*value));
    }
  }

  const ChargeThresholds held = thresholds().value_or(ChargeThresholds{});
  // Only what the battery has and what would change is written.
  const bool newStart = wanted.start && held.start && *wanted.start != *held.start;
  const bool newEnd = wanted.end && held.end && *wanted.end != *held.end;
  if (!newStart && !newEnd) return held;

  auto write = [&](const char* attribute, int64_t value) {
    int error = 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      // A slow controller may take the value a moment after it said it
      // could not: looked at again before it is written again.
      if (attempt > 0) {
        std::this_thread::sleep_for(kSettleWait);
        if (threshold(attribute) == value) return;
      }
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
    std::this_thread::sleep_for(kSettleWait);
    now = thresholds().value_or(ChargeThresholds{});
  }
  return now;
}

// The switch is the driver's that provides charge_behaviour. A driver that
// extends a battery it does not own registers itself with the power-supply
// core (power_supply_register_extension), which links it by its name in
// the battery's extensions/ (power_supply_sysfs_add_extension); otherwise
// the battery's own driver has it. thinkpad_acpi adds its attributes to the
// battery directly (tpacpi_battery_add), and kernels before extensions/
// show every hook so: such a battery names its own driver, "battery".
std::string PowerSupplyHardware::machine() const {
  std::vector<std::string> extensions;
  std::string providers;
  if (attributes_->entries(battery_, "extensions", &extensions) == 0) {
    for (const std::string& extension : extensions) {
      providers += (providers.empty() ? "" : ", ") + extension;
    }
  }
  if (providers.empty()) providers = attributes_->linkName(battery_, "device/driver");
  std::string name = "Linux power supply " + quotedName(battery_);
  // One text, escaped and cut short as a whole: the names a kernel gives
  // are short words, and a planted tree's are still one line.
  if (!providers.empty()) name += " (" + quotedName(providers) + ")";
  return name;
}

}  // namespace varnelle
