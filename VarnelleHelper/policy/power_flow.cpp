/*
 * Judges whether a reading looks like what was last requested. Band and hold share the test for
 * "on", which an unplugged charger passes, but differ for "off": band wants a discharging battery
 * and an unusable input, hold a resting battery on a live charger. Modes that switch nothing
 * always match.
 */
#include "policy/power_flow.h"

namespace varnelle {
namespace {

bool onMatches(const Reading& reading, std::optional<int64_t> bleedsTo) {
  const bool firmwareBleeds = bleedsTo && reading.percent >= *bleedsTo;
  return !reading.physical ||
         ((reading.externalUsable || firmwareBleeds) && reading.inputAbove(kInputProvesOnMW));
}

bool offMatches(const Reading& reading) {
  return reading.physical && !reading.externalUsable && reading.currentMA < kDischargeRequiredMA &&
         reading.inputBelow(kInputAllowedOffMW);
}

bool inhibitMatches(const Reading& reading) {
  // Only an explicit false rejects; an absent value compares unequal to false and leaves the
  // verdict to the current. Writing !reading.inhibited would reject every reading without one.
  if (reading.inhibited == false) return false;
  const bool resting = (reading.currentMA <= kRestingMA && reading.currentMA >= -kRestingMA) ||
                       (!reading.charging && reading.currentMA >= -kRestingMA);
  return reading.physical && reading.externalUsable && reading.inputAbove(kInputProvesOnMW) &&
         resting;
}

}  // namespace

bool powerFlowMatches(ControlMode mode, bool requestedOn, const Reading& reading,
                      std::optional<int64_t> bleedsTo) {
  switch (mode) {
    case ControlMode::band:
      return requestedOn ? onMatches(reading, bleedsTo) : offMatches(reading);
    case ControlMode::hold:
      return requestedOn ? onMatches(reading, bleedsTo) : inhibitMatches(reading);
    case ControlMode::thresholds:
    case ControlMode::chargeType:
      return true;
  }
  return true;
}

}  // namespace varnelle
