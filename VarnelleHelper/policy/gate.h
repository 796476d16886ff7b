// The watchdog gate: lets the cycle switch the adapter input off only while
// the independent recovery watchdog's heartbeat is fresh (younger than 6 s)
// and was written after the daemon's latest start or wake. For 15 s after a
// start or wake a missing heartbeat holds the input on ("waiting"); after
// that the gate throws "Independent recovery watchdog unavailable".
#pragma once

#include <functional>
#include <string>

#include "policy/cycle.h"
#include "policy/records.h"

namespace varnelle {

// The inputs of one control step.
struct WatchdogSample {
  Reading reading;
  double heartbeat = 0;
  double now = 0;

  // Calls `reading` first (its error propagates and nothing else is called),
  // then `heartbeat`, then `clock`.
  static WatchdogSample capture(const std::function<Reading()>& reading,
                                const std::function<double()>& heartbeat,
                                const std::function<double()>& clock = currentTime);
};

struct WatchdogDecision {
  bool adapterEnabled = true;
  bool waiting = false;
  bool operator==(const WatchdogDecision&) const = default;
};

class WatchdogGate {
 public:
  static const std::string unavailable;  // "Independent recovery watchdog unavailable"
  static constexpr double freshnessLimit = 6.0;
  static constexpr double graceWindow = 15.0;

  explicit WatchdogGate(double now) : resumedAt_(now) {}
  void resumed(double now) { resumedAt_ = now; }
  double resumedAt() const { return resumedAt_; }

  // May change `cycle` (clears its own error on a fresh heartbeat, runs
  // Cycle::evaluate); changes stay when it throws ControlError(unavailable).
  WatchdogDecision decide(Cycle& cycle, const Reading& reading, double now, double heartbeat) const;

 private:
  double resumedAt_;
};

}  // namespace varnelle
