#include "policy/cycle.h"

namespace varnelle {
namespace {
// A connection change must be seen unchanged for this long before the cycle
// believes it: plugging a charger in makes the connection signal bounce.
constexpr double kDebounceSeconds = 2.0;
}  // namespace

void Cycle::configure(const Settings& next) {
  if (!next.valid()) throw ControlError(kInvalidSettingsMessage);
  // Switching automation on starts a fresh cycle; keeping it on only moves
  // the bounds, which the next evaluation judges.
  if (next.enabled && !settings.enabled) {
    phase = Phase::charging;
    clearError();
  }
  settings = next;
  if (!next.enabled) clearError();
}

void Cycle::newCycle() {
  phase = Phase::charging;
  clearError();
}

void Cycle::fail(std::string message, ErrorCode code) {
  error = std::move(message);
  errorCode = code;
}

void Cycle::clearError() {
  error.reset();
  errorCode = ErrorCode::failure;
}

// A change seen before a sleep says nothing about the machine after it.
void Cycle::sleep() {
  sleeping = true;
  candidate.reset();
}

void Cycle::wake() {
  sleeping = false;
  candidate.reset();
}

bool Cycle::evaluate(const Reading& reading, double now) {
  if (reading.percent < 0 || reading.percent > 100 || !settings.valid()) {
    fail(kInvalidReadingMessage);
    return true;
  }

  // The first observation has nothing to bounce against.
  if (!connected) connected = reading.physical;

  if (reading.physical == *connected) {
    candidate.reset();
  } else {
    if (!candidate || *candidate != reading.physical) {
      candidate = reading.physical;
      candidateSince = now;
    }
    // Written so that a clock that went back (negative) or a NaN time
    // accepts nothing.
    if (now - candidateSince >= kDebounceSeconds) {
      connected = reading.physical;
      candidate.reset();
      if (reading.physical && settings.resetOnReconnect) phase = Phase::charging;
    }
  }

  // Every doubt keeps the charger feeding the machine, and freezes the phase.
  if (!settings.enabled || error || sleeping || !reading.physical || connected != true) {
    return true;
  }

  if (phase == Phase::charging && reading.percent >= settings.upper) {
    phase = Phase::battery;
  } else if (phase == Phase::battery && reading.percent <= settings.lower) {
    phase = Phase::charging;
  }
  return phase == Phase::charging;
}

}  // namespace varnelle
