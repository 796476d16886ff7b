// PowerSupplyHardware: the charge_behaviour switch with read-back, the
// validated reading and the firmware's charge thresholds. Failures carry the SmcHardware texts,
// with the errno where the SMC path gives its status code, so the controller, the guards and the
// user see one vocabulary whatever the machine.
#include "powersupply/power_supply_hardware.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "powersupply/charge_behaviour.h"
#include "powersupply/discovery.h"
#include "powersupply/families.h"
#include "text/driver_text.h"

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
                                         std::vector<std::string> batteries, SettleWait settle)
    : attributes_(std::move(attributes)),
      batteries_(std::move(batteries)),
      settle_(std::move(settle)) {
  if (batteries_.empty()) batteries_.emplace_back();
}

PowerSupplyHardware::PowerSupplyHardware(std::unique_ptr<Attributes> attributes,
                                         std::string battery, SettleWait settle)
    : PowerSupplyHardware(std::move(attributes), std::vector<std::string>{std::move(battery)},
                          std::move(settle)) {}

void PowerSupplyHardware::settle() const {
  const double seconds = std::chrono::duration<double>(kSettleWait).count();
  if (settle_) {
    settle_(seconds);
  } else {
    std::this_thread::sleep_for(kSettleWait);
  }
}

const Capabilities& PowerSupplyHardware::capabilitiesOf(const std::string& battery) const {
  if (const auto known = known_.find(battery); known != known_.end()) {
    return known->second.capabilities;
  }
  return lookAgain(battery, capabilityKey(*attributes_, battery));
}

const Capabilities& PowerSupplyHardware::lookAgain(const std::string& battery,
                                                   CapabilityKey key) const {
  auto known = known_.find(battery);
  if (known != known_.end() && key.asBefore) {
    key.behaviours = known->second.key.behaviours;
    key.asBefore = known->second.key.asBefore;
  }
  if (known == known_.end() || !(known->second.key == key)) {
    Capabilities read = readCapabilities(*attributes_, battery);
    known = known_.insert_or_assign(battery, Known{std::move(key), std::move(read)}).first;
  }
  return known->second.capabilities;
}

std::vector<std::string> PowerSupplyHardware::batteriesWith(
    bool (*offers)(const Capabilities&)) const {
  std::vector<std::string> found;
  for (const std::string& battery : batteries_) {
    if (offers(capabilitiesOf(battery))) found.push_back(battery);
  }
  return found;
}

namespace {

bool hasSwitch(const Capabilities& caps) {
  return caps.inputSwitch;
}
bool hasInhibit(const Capabilities& caps) {
  return caps.inhibit != Inhibit::none;
}
bool hasBehaviour(const Capabilities& caps) {
  return caps.inputSwitch || caps.inhibit != Inhibit::none;
}
bool hasThresholds(const Capabilities& caps) {
  return caps.thresholds != ThresholdKind::none;
}
bool hasChargeTypes(const Capabilities& caps) {
  return !caps.chargeTypes.empty();
}

}  // namespace

void PowerSupplyHardware::rememberFrom(const PowerSupplyHardware& before) {
  for (const std::string& battery : batteries_) {
    if (auto known = before.known_.find(battery); known != before.known_.end()) {
      known_.insert_or_assign(battery, known->second);
    }
  }
}

std::vector<std::string> PowerSupplyHardware::gone() const {
  std::vector<std::string> found;
  for (const std::string& battery : batteries_) {
    if (capabilityKey(*attributes_, battery).gone) found.push_back(battery);
  }
  return found;
}

std::string PowerSupplyHardware::controlAttribute(const std::string& battery) const {
  const Capabilities& caps = capabilitiesOf(battery);
  if (hasBehaviour(caps)) return kBehaviour;
  if (hasThresholds(caps)) return kEndThreshold;
  if (hasChargeTypes(caps)) return kChargeTypes;
  return "";
}

Capabilities PowerSupplyHardware::capabilities() {
  std::vector<Capabilities> each;
  // The one look a call makes at each battery: the other calls go by what
  // it found, so a step that asks this first (the controller, the follower
  // of the battery) reads each driver's words once, not at every call.
  for (const std::string& battery : batteries_) {
    CapabilityKey key = capabilityKey(*attributes_, battery);
    if (key.gone) throw ControlError(quotedName(battery) + " is gone");
    each.push_back(lookAgain(battery, std::move(key)));
  }
  return commonCapabilities(each);
}

std::string PowerSupplyHardware::uncontrolled() {
  if (capabilities().any()) return {};
  std::vector<std::string> described;
  for (const std::string& battery : batteries_) {
    if (!capabilitiesOf(battery).any()) {
      described.push_back(describeNoControl(*attributes_, battery));
    }
  }
  return described.empty() ? std::string() : noControlText(described);
}

std::vector<BatteryRow> PowerSupplyHardware::batteries() {
  std::vector<BatteryRow> rows;
  for (const std::string& battery : batteries_) {
    BatteryRow row;
    row.name = quotedName(battery);
    int64_t level = 0;
    if (integer(attributes_->read(battery, "capacity"), &level) && level >= 0 && level <= 100) {
      row.percent = level;
    }
    row.capabilities = capabilitiesOf(battery);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool PowerSupplyHardware::adapter() {
  std::vector<std::string> switched = batteriesWith(hasSwitch);
  if (switched.empty()) switched.push_back(battery());
  bool on = true;
  for (const std::string& battery : switched) {
    if (behaviourAt(battery) == kInputOff) on = false;
  }
  return on;
}

std::string PowerSupplyHardware::behaviourAt(const std::string& battery) const {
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
  if (active && knownBehaviour(*active)) return *active;
  throw ControlError("Unrecognized adapter control value " + quotedName(value.text));
}

int PowerSupplyHardware::writeBehaviour(const std::string& battery, const std::string& word,
                                        bool* again) {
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
  const std::vector<std::string> switched = batteriesWith(hasSwitch);
  if (switched.empty()) throw ControlError("This battery offers no input switch (force-discharge)");
  setBehaviourOn(
      switched, [enabled](const std::string&) { return enabled ? kInputOn : kInputOff; },
      "Adapter write/readback failed: ");
}

void PowerSupplyHardware::setInhibit(bool inhibited) {
  const std::vector<std::string> inhibiting = batteriesWith(hasInhibit);
  if (inhibiting.empty()) throw ControlError("This battery offers no charge inhibit");
  setBehaviourOn(
      inhibiting,
      [this, inhibited](const std::string& battery) -> std::string {
        if (!inhibited) return kInputOn;
        return capabilitiesOf(battery).inhibit == Inhibit::always ? kInhibitCharge
                                                                  : kInhibitChargeAwake;
      },
      "Charge inhibit write/readback failed: ");
}

void PowerSupplyHardware::setBehaviourOn(const std::vector<std::string>& batteries,
                                         const std::function<std::string(const std::string&)>& word,
                                         const char* failure) {
  // Every battery is tried: one that refuses stops none of the others, and
  // the first failure is thrown once all were tried.
  std::optional<ControlError> first;
  for (const std::string& battery : batteries) {
    try {
      setBehaviourAt(battery, word(battery), false, failure);
    } catch (const ControlError& error) {
      // One of several that left the class while it was written (BAT1 out
      // of its bay, its driver gone) is no failure of the others: it drains
      // nothing from here, and the next look finds the machine without it.
      if (batteries.size() > 1 && gone(battery)) continue;
      if (first) continue;
      first =
          batteries.size() > 1 ? ControlError(quotedName(battery) + ": " + error.message()) : error;
    }
  }
  if (first) throw *first;
}

bool PowerSupplyHardware::gone(const std::string& battery) const {
  std::vector<std::string> names;
  if (attributes_->list(&names) != 0) return false;
  return std::find(names.begin(), names.end(), battery) == names.end();
}

void PowerSupplyHardware::setBehaviourAt(const std::string& battery, const std::string& word,
                                         bool always, const char* failure) {
  // Read first: a value the switch does not know ends it before anything
  // is written, and a switch already where it is asked is left alone (the
  // daemon asks every step). A restore writes on all the same, since a cache
  // may show auto while the firmware still discharges (lenovo-wmi-other's,
  // after the driver loaded again), and has read the switch itself; a step
  // that believes such a cache is caught by the power-flow check, which
  // ends in a restore.
  if (!always && behaviourAt(battery) == word) return;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0) settle();
    bool again = false;
    const int code = writeBehaviour(battery, word, &again);
    if (code == 0) return;
    if (!again || attempt == kWriteAttempts - 1) {
      throw ControlError(failure + std::to_string(code));
    }
  }
}

std::vector<SwitchedBack> PowerSupplyHardware::restoreInput() {
  std::vector<SwitchedBack> found;
  // Its own batteries first: auto is written even where one reads auto,
  // and only one seen off (force-discharge or an inhibit) is reported
  // switched back. One that reads auto and refuses is reported too: its
  // firmware may be off behind a cache. A battery without charge_behaviour
  // (thresholds only) has no switch to leave off.
  for (const std::string& battery : batteries_) {
    const bool own = battery == batteries_.front();
    if (attributes_->read(battery, kBehaviour).error == ENOENT) continue;
    try {
      const bool wasOn = behaviourAt(battery) == kInputOn;
      setBehaviourAt(battery, kInputOn, true, "Adapter write/readback failed: ");
      if (!wasOn) found.push_back({quotedName(battery), own, ""});
    } catch (const ControlError& error) {
      found.push_back({quotedName(battery), own, error.message()});
    }
  }

  // Then every other system battery that offers the switch or an inhibit,
  // the same way. A listing that fails leaves nothing else to be seen.
  for (const OtherSwitch& other : otherSwitches(*attributes_, batteries_)) {
    try {
      setBehaviourAt(other.battery, kInputOn, true, "Adapter write/readback failed: ");
      if (other.shownOff) found.push_back({quotedName(other.battery), false, ""});
    } catch (const ControlError& error) {
      found.push_back({quotedName(other.battery), false, error.message()});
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

namespace {

// One battery's share of a reading.
struct BatteryReading {
  int64_t percent = 0;
  double milliamps = 0;
  bool charging = false;
  bool discharging = false;
  // energy_now and energy_full (µWh), charge_now and charge_full (µAh),
  // where the battery gives them; -1 where it does not.
  double energy = -1;
  double energyFull = -1;
  double charge = -1;
  double chargeFull = -1;
};

double amount(const Attributes& attributes, const std::string& battery, const char* attribute) {
  int64_t value = 0;
  if (!integer(attributes.read(battery, attribute), &value) || value < 0) return -1;
  return static_cast<double>(value);
}

BatteryReading readBattery(const Attributes& attributes, const std::string& battery) {
  const AttributeText status = attributes.read(battery, "status");
  const AttributeText capacity = attributes.read(battery, "capacity");
  BatteryReading out;
  if (status.error != 0 || !knownStatus(status.text) || !integer(capacity, &out.percent)) {
    throw ControlError(kSensorsMissing);
  }
  if (out.percent < 0 || out.percent > 100) {
    throw ControlError("Battery percentage outside 0\u2026100");
  }

  // The current in mA: current_now in µA, or, where the driver gives only
  // power, power_now (µW) over voltage_now (µV).
  const AttributeText current = attributes.read(battery, "current_now");
  if (current.error == 0) {
    int64_t microamps = 0;
    if (!integer(current, &microamps)) throw ControlError(kTelemetryInvalid);
    out.milliamps = static_cast<double>(microamps) / 1000.0;
  } else if (current.error == ENOENT) {
    const AttributeText power = attributes.read(battery, "power_now");
    const AttributeText voltage = attributes.read(battery, "voltage_now");
    int64_t microwatts = 0;
    int64_t microvolts = 0;
    if (!integer(power, &microwatts) || !integer(voltage, &microvolts) || microvolts <= 0) {
      throw ControlError(kTelemetryInvalid);
    }
    out.milliamps = static_cast<double>(microwatts) / static_cast<double>(microvolts) * 1000.0;
  } else {
    throw ControlError(kTelemetryInvalid);
  }
  out.discharging = status.text == "Discharging";
  out.charging = status.text == "Charging";
  // Drivers that give a magnitude without sign leave the direction to the
  // status.
  if (out.discharging) out.milliamps = -std::fabs(out.milliamps);
  if (!std::isfinite(out.milliamps) || std::fabs(out.milliamps) >= kCurrentLimitMA) {
    throw ControlError(kTelemetryInvalid);
  }
  return out;
}

// UPower's display device (up_daemon_update_display_battery): for several
// batteries, 100 × the energy they hold over the energy they hold full,
// else the mean of their percentages. UPower has energy for every battery
// (it turns charge into energy by the voltage); here charge stands in where
// every battery gives charge but not energy.
int64_t combinedPercent(const std::vector<BatteryReading>& each) {
  if (each.size() == 1) return each.front().percent;
  const auto weighted = [&](double BatteryReading::*now,
                            double BatteryReading::*full) -> std::optional<double> {
    double held = 0;
    double whole = 0;
    for (const BatteryReading& one : each) {
      if (one.*now < 0 || one.*full <= 0) return std::nullopt;
      held += one.*now;
      whole += one.*full;
    }
    return 100.0 * held / whole;
  };
  std::optional<double> percent = weighted(&BatteryReading::energy, &BatteryReading::energyFull);
  if (!percent) percent = weighted(&BatteryReading::charge, &BatteryReading::chargeFull);
  if (!percent) {
    double sum = 0;
    for (const BatteryReading& one : each) sum += static_cast<double>(one.percent);
    percent = sum / static_cast<double>(each.size());
  }
  return std::clamp<int64_t>(std::llround(*percent), 0, 100);
}

}  // namespace

Reading PowerSupplyHardware::read() {
  const bool physical = chargerOnline();

  // One of several that left the class since it was found (BAT1 out of its
  // bay) is read as gone, not as a failure: the others are the machine now,
  // and the next look finds it without that one.
  // One listing of the class for all of them.
  std::vector<std::string> present = batteries_;
  if (std::vector<std::string> names; batteries_.size() > 1 && attributes_->list(&names) == 0) {
    std::erase_if(present, [&names](const std::string& battery) {
      return std::find(names.begin(), names.end(), battery) == names.end();
    });
    if (present.empty()) present = batteries_;
  }

  std::vector<BatteryReading> each;
  for (const std::string& battery : present) {
    BatteryReading one = readBattery(*attributes_, battery);
    if (present.size() > 1) {
      one.energy = amount(*attributes_, battery, "energy_now");
      one.energyFull = amount(*attributes_, battery, "energy_full");
      one.charge = amount(*attributes_, battery, "charge_now");
      one.chargeFull = amount(*attributes_, battery, "charge_full");
    }
    each.push_back(one);
  }
  double milliamps = 0;
  bool charging = false;
  bool discharging = false;
  for (const BatteryReading& one : each) {
    milliamps += one.milliamps;
    charging = charging || one.charging;
    discharging = discharging || one.discharging;
  }
  if (std::fabs(milliamps) >= kCurrentLimitMA) throw ControlError(kTelemetryInvalid);

  // The switch as each battery shows it: every battery with charge_behaviour
  // is read (one that shows a value the kernel does not know stops the
  // reading, as ever); one without has no switch to leave off.
  bool adapterEnabled = true;
  std::optional<bool> inhibited;
  for (const std::string& battery : present) {
    if (attributes_->read(battery, kBehaviour).error == ENOENT) continue;
    const std::string active = behaviourAt(battery);
    if (active == kInputOff) adapterEnabled = false;
    if (hasInhibit(capabilitiesOf(battery))) {
      inhibited =
          inhibited.value_or(false) || active == kInhibitCharge || active == kInhibitChargeAwake;
    }
  }
  Reading reading{combinedPercent(each),
                  physical,
                  adapterEnabled,
                  charging,
                  static_cast<int64_t>(std::llround(milliamps)),
                  physical && !discharging,
                  std::nullopt,
                  currentTime()};
  reading.inhibited = inhibited;
  return reading;
}

std::optional<int64_t> PowerSupplyHardware::threshold(const std::string& battery,
                                                      const char* attribute) const {
  const AttributeText value = attributes_->read(battery, attribute);
  if (value.error == ENOENT) return std::nullopt;
  int64_t level = 0;
  if (value.error == 0 && integer(value, &level) && thresholdInRange(level)) {
    return level;
  }
  throw ControlError(std::string("Unreadable charge threshold ") + attribute + ": " +
                     (value.error != 0 ? std::to_string(value.error) : quoted(value.text)));
}

std::optional<PowerSupplyHardware::ChargeTypes> PowerSupplyHardware::chargeTypes(
    const std::string& battery) const {
  const AttributeText value = attributes_->read(battery, kChargeTypes);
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
  // The first battery that has either threshold; a battery whose thresholds
  // hold under no charge type (dell-laptop without Custom) still shows its
  // type, as ever.
  for (const std::string& battery : batteries_) {
    if (std::optional<ChargeThresholds> held = thresholdsAt(battery)) return held;
  }
  return std::nullopt;
}

std::optional<ChargeThresholds> PowerSupplyHardware::thresholdsAt(const std::string& battery) {
  ChargeThresholds held{threshold(battery, kStartThreshold), threshold(battery, kEndThreshold)};
  if (!held.start && !held.end) return std::nullopt;
  if (const std::optional<ChargeTypes> types = chargeTypes(battery)) {
    // Without Custom the thresholds never hold: there are none to go by.
    if (!types->custom) return ChargeThresholds{std::nullopt, std::nullopt, types->active};
    held.chargeType = types->active;
  }
  return held;
}

void PowerSupplyHardware::selectChargeType(const std::string& battery, const std::string& type) {
  // Once: charge_types_store asks the firmware at each write
  // (dell_battery_set_mode); a refusal is shown, never fought.
  const int error = attributes_->write(battery, kChargeTypes, type + "\n");
  if (error != 0) {
    throw ControlError(std::string("Charge type refused: ") + kChargeTypes + " " + type + ": " +
                       std::generic_category().message(error));
  }
}

ChargeThresholds PowerSupplyHardware::setThresholds(const ChargeThresholds& wanted) {
  // Each battery that has thresholds gets them, in name order; the first
  // refusal ends it. What the first then holds is returned.
  std::optional<ChargeThresholds> first;
  for (const std::string& battery : batteries_) {
    if (!thresholdsAt(battery) && batteries_.size() > 1) continue;
    ChargeThresholds held = setThresholdsAt(battery, wanted);
    if (!first) first = std::move(held);
  }
  return first.value_or(ChargeThresholds{});
}

std::vector<BatteryThresholds> PowerSupplyHardware::thresholdsEach() {
  std::vector<BatteryThresholds> each;
  for (const std::string& battery : batteries_) {
    if (std::optional<ChargeThresholds> held = thresholdsAt(battery))
      each.push_back({battery, std::move(*held)});
  }
  if (each.size() < 2) each.clear();
  return each;
}

ChargeThresholds PowerSupplyHardware::setThresholdsOf(const std::string& battery,
                                                      const ChargeThresholds& wanted) {
  const bool ours = std::find(batteries_.begin(), batteries_.end(), battery) != batteries_.end();
  if (!ours || !thresholdsAt(battery))
    throw ControlError(quotedName(battery) + " offers no charge thresholds now");
  return setThresholdsAt(battery, wanted);
}

ChargeThresholds PowerSupplyHardware::setThresholdsAt(const std::string& battery,
                                                      const ChargeThresholds& wanted) {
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

  ChargeThresholds held = thresholdsAt(battery).value_or(ChargeThresholds{});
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
      error = attributes_->write(battery, attribute, std::to_string(value) + "\n");
      if (!notTakenYet(error)) break;
    }
    if (error != 0) {
      throw ControlError(std::string("Charge threshold refused: ") + attribute + " " +
                         std::to_string(value) + ": " + std::generic_category().message(error));
    }
  };
  // thinkpad_acpi turns down a start above the end it holds and an end
  // below the start it holds (tpacpi_batterystore; start = end is taken),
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
  ChargeThresholds now = thresholdsAt(battery).value_or(ChargeThresholds{});
  if ((newStart && now.start == wanted.start) || (newEnd && now.end == wanted.end)) {
    settle();
    now = thresholdsAt(battery).value_or(ChargeThresholds{});
  }
  // The type after the thresholds, both ways: dell-laptop keeps the custom
  // start and end whatever the type (dell_batteryset_custom_charge_start/
  // _end write their tokens alone), so Custom comes into force with the new
  // ones already in place, and a type put back leaves them behind.
  if (newType) {
    selectChargeType(battery, wanted.chargeType);
    // A list is the driver's own answer; the bare word written may show
    // for a moment where the attribute is a plain file (the simulator's
    // tree), as with charge_behaviour: looked at again, then believed.
    for (int check = 0;; ++check) {
      try {
        now = thresholdsAt(battery).value_or(ChargeThresholds{});
        break;
      } catch (const ControlError&) {
        if (check + 1 >= kBareWordChecks) throw;
        settle();
      }
    }
  }
  return now;
}

std::optional<std::string> PowerSupplyHardware::chargeType() {
  for (const std::string& battery : batteries_) {
    if (std::optional<ChargeTypes> types = chargeTypes(battery)) return types->active;
  }
  return std::nullopt;
}

void PowerSupplyHardware::setChargeType(const std::string& type) {
  std::vector<std::string> offering;
  for (const std::string& battery : batteriesWith(hasChargeTypes)) {
    const std::vector<std::string>& offered = capabilitiesOf(battery).chargeTypes;
    if (std::find(offered.begin(), offered.end(), type) != offered.end()) {
      offering.push_back(battery);
    }
  }
  if (offering.empty()) {
    throw ControlError("Not a charge type this battery offers: " + quotedName(type));
  }
  for (const std::string& battery : offering) {
    const std::optional<ChargeTypes> types = chargeTypes(battery);
    if (types && types->active == type) continue;
    selectChargeType(battery, type);
    // As after the thresholds' type (setThresholdsAt): the bare word
    // written may show for a moment where the attribute is a plain file;
    // looked at again until the driver's list shows, then believed.
    for (int check = 1; check < kBareWordChecks; ++check) {
      try {
        chargeTypes(battery);
        break;
      } catch (const ControlError&) {
        settle();
      }
    }
  }
}

std::string PowerSupplyHardware::machine() const {
  return machineName(*attributes_, batteries_);
}

bool PowerSupplyHardware::firmwareBleedsTo(int64_t end) const {
  std::vector<std::string> all;
  for (const std::string& battery : batteries_) {
    for (std::string& provider : providers(*attributes_, battery))
      all.push_back(std::move(provider));
  }
  return varnelle::firmwareBleedsTo(all, end);
}

}  // namespace varnelle
