/*
 * Answers the Hardware calls from the fields a test sets. input is what the firmware does and
 * cached_ what the driver claims; shown() picks between them, so a reading's adapterEnabled can
 * disagree with its charging and current. Nothing runs in the background: a delayed switch takes
 * effect when a later call reaches settle().
 */
#include "fake_hardware.h"

namespace support {

using varnelle::ControlError;
using varnelle::Reading;

void FakeHardware::fail(FakeFailure what, int times) {
  switch (what) {
    case FakeFailure::readFails:
      readFailures_ = times;
      break;
    case FakeFailure::writeFails:
      writeFailures_ = times;
      break;
  }
}

void FakeHardware::throwIfAbsent() const {
  if (absent) throw ControlError(absent->why);
}

void FakeHardware::settle() {
  if (pending_ && clock_.now() >= pending_->second) {
    input = pending_->first;
    pending_.reset();
  }
}

bool FakeHardware::shown() const {
  return readBack != ReadBack::firmware && cached_ ? *cached_ : input;
}

bool FakeHardware::adapter() {
  throwIfAbsent();
  settle();
  return shown();
}

void FakeHardware::setAdapter(bool enabled) {
  if (duringWrite) duringWrite();
  throwIfAbsent();
  settle();
  // Asking for the state already shown is not a write: it changes no counter and uses up no
  // planned failure. With a cache, the cached value decides, even while input still differs.
  if (shown() == enabled) return;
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
      // Written at time 100 with firmwareFollowsAfter 5, input changes at the first settle() at
      // 105 or later; another write before that replaces this one. The settle() below makes a
      // delay of 0 take at once.
      pending_ = {enabled, clock_.now() + firmwareFollowsAfter};
      settle();
      break;
    case ReadBack::ignored:
      cached_ = enabled;
      break;
  }
}

std::vector<varnelle::SwitchedBack> FakeHardware::restoreInput() {
  if (absent) return {};
  return Hardware::restoreInput();
}

Reading FakeHardware::read() {
  throwIfAbsent();
  if (readFailures_ > 0) {
    --readFailures_;
    throw ControlError("Battery service unavailable");
  }
  settle();
  // With the charger connected but input off, the reading has physical true, externalUsable false,
  // the discharging current and, if measured, 0 mW.
  const bool feeding = charger && input;
  Reading reading;
  reading.percent = percent;
  reading.physical = charger;
  reading.adapterEnabled = shown();
  reading.charging = feeding && percent < 100;
  reading.currentMA = feeding ? chargingMA : dischargingMA;
  reading.externalUsable = feeding;
  reading.inputMW = measuresInput ? std::optional<int64_t>(feeding ? 45000 : 0) : std::nullopt;
  reading.time = clock_.now();
  if (shape) shape(reading);
  return reading;
}

std::optional<varnelle::ChargeThresholds> FakeHardware::thresholds() {
  throwIfAbsent();
  return firmwareThresholds;
}

varnelle::ChargeThresholds FakeHardware::setThresholds(const varnelle::ChargeThresholds& wanted) {
  throwIfAbsent();
  if (!firmwareThresholds) return Hardware::setThresholds(wanted);
  // Only a side set in `wanted` changes: 40/80 with just an end of 90 becomes 40/90.
  if (wanted.start) firmwareThresholds->start = wanted.start;
  if (wanted.end) firmwareThresholds->end = wanted.end;
  return *firmwareThresholds;
}

}  // namespace support
