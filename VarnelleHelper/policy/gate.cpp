#include "policy/gate.h"

#include <cmath>

namespace varnelle {

const std::string WatchdogGate::unavailable = kWatchdogUnavailableMessage;

WatchdogSample WatchdogSample::capture(const std::function<Reading()>& reading,
                                       const std::function<double()>& heartbeat,
                                       const std::function<double()>& clock) {
  // The clock is read last so that the time the reading took never makes the
  // heartbeat look younger than it is.
  Reading taken = reading();
  double beat = heartbeat();
  double now = clock();
  return WatchdogSample{std::move(taken), beat, now};
}

WatchdogDecision WatchdogGate::decide(Cycle& cycle, const Reading& reading, double now,
                                      double heartbeat) const {
  const double age = now - heartbeat;
  // A heartbeat from before the latest start or wake proves nothing about the
  // watchdog that runs now; one from the future means a clock we cannot trust.
  const bool fresh =
      std::isfinite(heartbeat) && age >= 0 && age < freshnessLimit && resumedAt_ <= heartbeat;

  if (fresh && !cycle.sleeping && cycle.failedWith(ErrorCode::watchdogUnavailable)) {
    cycle.clearError();
  }

  const bool wants = cycle.evaluate(reading, now);
  const bool grace = resumedAt_ <= now && now - resumedAt_ < graceWindow;

  if (wants) {
    const bool waiting = !cycle.sleeping && cycle.settings.enabled &&
                         cycle.failedWith(ErrorCode::watchdogUnavailable) && grace && !fresh;
    return WatchdogDecision{true, waiting};
  }
  if (fresh) return WatchdogDecision{false, false};
  if (grace) return WatchdogDecision{true, true};
  throw ControlError(unavailable, ErrorCode::watchdogUnavailable);
}

}  // namespace varnelle
