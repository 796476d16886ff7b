/*
 * Plays a battery's driver and firmware from plain fields and a clock. input is what the firmware
 * does, cached_ what the driver shows after a write, and pending_ a switch the firmware has yet to
 * follow. settle() carries a due pending_ into input, and runs before the switch or a reading is
 * looked at. Scheduled failures count down as calls reach them, and several requests the battery
 * does not offer go to the Hardware base class.
 */
#include "tests/support/fake_hardware.h"

namespace support {

using varnelle::ControlError;
using varnelle::Reading;

// Replaces the count left for that call rather than adding to it: 2 and then 1 leaves one failure.
// A call that returns or throws before its failure check uses none up.
void FakeHardware::fail(FakeFailure what, int times) {
  switch (what) {
    case FakeFailure::readFails:
      readFailures_ = times;
      break;
    case FakeFailure::writeFails:
      writeFailures_ = times;
      break;
    case FakeFailure::inhibitFails:
      inhibitFailures_ = times;
      break;
    case FakeFailure::capabilitiesFail:
      capabilityFailures_ = times;
      break;
  }
}

void FakeHardware::throwIfAbsent() const {
  if (absent) throw ControlError(absent->why);
}

// Nothing runs in the background: a due switch takes effect only when a call comes here after the
// clock has passed its time.
void FakeHardware::settle() {
  if (pending_ && clock_.now() >= pending_->second) {
    input = pending_->first;
    pending_.reset();
  }
}

bool FakeHardware::shown() const {
  // Before the first cached write there is nothing in cached_, so the firmware's own state shows
  // in every mode.
  return readBack != ReadBack::firmware && cached_ ? *cached_ : input;
}

bool FakeHardware::adapter() {
  throwIfAbsent();
  settle();
  return shown();
}

void FakeHardware::setAdapter(bool enabled) {
  // Runs ahead of the checks, so a battery it removes or a clock it moves already counts for this
  // same call.
  if (duringWrite) duringWrite();
  throwIfAbsent();
  settle();
  // Compared with what the driver shows, not with input: repeating a cached value is no new write
  // and uses up no scheduled failure, even if the firmware has not followed.
  if (shown() == enabled) return;
  if (!caps.inputSwitch && !enabled) throw ControlError("This battery offers no input switch");
  if (writeFailures_ > 0) {
    --writeFailures_;
    ++failedWrites;
    throw ControlError("Adapter write/readback failed: 5");
  }
  ++writes;
  switch (readBack) {
    case ReadBack::firmware:
      input = enabled;
      break;
    case ReadBack::cache:
      cached_ = enabled;
      // With the clock at 1000 and a delay of 2, input changes at the first settle() from 1002 on.
      // A further write before then replaces the pending one. With a delay of 0 the settle() below
      // applies it at once.
      pending_ = {enabled, clock_.now() + firmwareFollowsAfter};
      settle();
      break;
    case ReadBack::ignored:
      cached_ = enabled;
      break;
  }
}

// Auto over the switch and the inhibit alike, as a Linux battery's restore.
std::vector<varnelle::SwitchedBack> FakeHardware::restoreInput() {
  if (absent) return {};
  // Cleared directly, so it adds nothing to inhibitWrites and meets no scheduled inhibit failure.
  inhibited = false;
  return Hardware::restoreInput();
}

Reading FakeHardware::read() {
  throwIfAbsent();
  if (readFailures_ > 0) {
    --readFailures_;
    throw ControlError("Battery service unavailable");
  }
  settle();
  // Power flow follows input while adapterEnabled follows shown(), so a cached "off" can stand
  // beside a charging current. With charger and input on and the inhibit set, the current is 0 and
  // charging false, yet externalUsable stays true.
  const bool feeding = charger && input;
  const bool resting = feeding && inhibited;
  Reading reading;
  reading.percent = percent;
  reading.physical = charger;
  reading.adapterEnabled = shown();
  reading.charging = feeding && !resting && percent < 100;
  reading.currentMA = resting ? 0 : feeding ? chargingMA : dischargingMA;
  reading.externalUsable = feeding;
  if (caps.inhibit != varnelle::Inhibit::none) reading.inhibited = inhibited;
  reading.inputMW = measuresInput ? std::optional<int64_t>(feeding ? 45000 : 0) : std::nullopt;
  reading.time = clock_.now();
  if (shape) shape(reading);
  return reading;
}

std::optional<varnelle::ChargeThresholds> FakeHardware::thresholds() {
  throwIfAbsent();
  return firmwareThresholds;
}

namespace {
// A limit left unset in the request keeps its held value: 40 to 80 with only an end of 60 wanted
// becomes 40 to 60.
void take(varnelle::ChargeThresholds& held, const varnelle::ChargeThresholds& wanted) {
  if (wanted.start) held.start = wanted.start;
  if (wanted.end) held.end = wanted.end;
}
}  // namespace

varnelle::ChargeThresholds FakeHardware::setThresholds(const varnelle::ChargeThresholds& wanted) {
  throwIfAbsent();
  if (!firmwareThresholds) return Hardware::setThresholds(wanted);
  take(*firmwareThresholds, wanted);
  for (auto& [battery, held] : otherThresholds) take(held, wanted);
  return *firmwareThresholds;
}

std::vector<varnelle::BatteryThresholds> FakeHardware::thresholdsEach() {
  throwIfAbsent();
  // The list is filled only when there is a second battery; the first battery leads and the others
  // follow in the map's name order.
  if (!firmwareThresholds || otherThresholds.empty()) return {};
  std::vector<varnelle::BatteryThresholds> each{{firstBattery, *firmwareThresholds}};
  for (const auto& [battery, held] : otherThresholds) each.push_back({battery, held});
  return each;
}

varnelle::ChargeThresholds FakeHardware::setThresholdsOf(const std::string& battery,
                                                         const varnelle::ChargeThresholds& wanted) {
  throwIfAbsent();
  if (firmwareThresholds && battery == firstBattery) {
    take(*firmwareThresholds, wanted);
    return *firmwareThresholds;
  }
  const auto other = otherThresholds.find(battery);
  if (other == otherThresholds.end()) return Hardware::setThresholdsOf(battery, wanted);
  take(other->second, wanted);
  return other->second;
}

varnelle::Capabilities FakeHardware::capabilities() {
  throwIfAbsent();
  if (capabilityFailures_ > 0) {
    --capabilityFailures_;
    throw ControlError("Battery service unavailable");
  }
  return caps;
}

std::vector<varnelle::BatteryRow> FakeHardware::batteries() {
  throwIfAbsent();
  return rows;
}

void FakeHardware::setInhibit(bool inhibit) {
  throwIfAbsent();
  if (caps.inhibit == varnelle::Inhibit::none) return Hardware::setInhibit(inhibit);
  if (inhibited == inhibit) return;
  if (inhibitFailures_ > 0) {
    --inhibitFailures_;
    throw ControlError("Inhibit write/readback failed: 5");
  }
  ++inhibitWrites;
  inhibited = inhibit;
}

std::optional<std::string> FakeHardware::chargeType() {
  throwIfAbsent();
  if (caps.chargeTypes.empty()) return std::nullopt;
  return chargeTypeActive;
}

void FakeHardware::setChargeType(const std::string& type) {
  throwIfAbsent();
  if (caps.chargeTypes.empty()) return Hardware::setChargeType(type);
  if (chargeTypeActive == type) return;
  // Counted before the type is refused or ignored, so those attempts are included, unlike
  // setAdapter, which counts its failures apart.
  ++chargeTypeWrites;
  for (const std::string& refused : refusedTypes)
    if (refused == type)
      throw ControlError("charge_types: cannot write " + type + ": Invalid argument");
  for (const std::string& ignored : ignoredTypes)
    if (ignored == type) return;
  chargeTypeActive = type;
}

}  // namespace support
