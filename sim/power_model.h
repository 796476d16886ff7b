// The simulated Mac's battery and power path in physical terms: the battery's
// charge, the charger and the load, the plug, the input switch, the lag
// between switching the input (or plugging in) and power actually (not)
// flowing, the smaller load while asleep, model time, and a history of every
// change. It knows no SMC key, registry property or power message: the faces
// over it (the SMC key store, the registry with its power sources, and any
// later one such as a kernel power-supply tree) read it and drive it in these
// terms.
//
// Time: everything runs on model time = clock() + everything advance()
// added; an empty clock means wall time. The model is integrated lazily:
// update() brings it up to now, and every other call acts at time(), the
// moment it was last brought up to. A face calls update() once per request,
// so that the request sees one consistent moment. `speed` scales only the
// battery's charge rate, never the lag or sleep lengths.
//
// Physics, at speed 1 (a real battery): a 40 Wh battery; plugged in with the
// input enabled the charger covers the load and charges the battery with what
// is left (tapering above 80 %); otherwise the battery carries the load (0.5 W
// asleep). The voltage runs from 11.0 V (empty) to 12.6 V (full); the battery
// current is battery power / voltage. A change of the input switch (or a
// plug-in) reaches the power path 0.5 s of model time later; unplugging is
// immediate.
//
// Firmware thresholds (none by default, as on the Mac): a battery's own
// firmware may hold a start and an end percentage, awake or asleep. It stops
// charging when the charge reaches `end` (the charge lands on it exactly,
// never beyond) and charges again only once the charge has fallen below
// `start` (below `end` when there is no start, or when start is not below
// end). While it has stopped, power from the charger carries the load and
// the battery gets nothing. Thresholds set while the battery charges below
// `end` let the charge go on up to it. A firmware that bleeds
// (`firmwareBleeds`, a ChromeOS EC's charge sustainer) goes further: while
// it has stopped above `end` the battery carries the load with the input
// on, down to `end` exactly, and then the charger carries it again.
//
// Charge inhibit (none by default): a battery's firmware told not to charge
// (a Linux driver's charge_behaviour inhibit-charge) leaves the battery at
// rest while power flows: the charger carries the load, the battery gets
// nothing; unplugged, the battery carries the load as ever. An inhibit
// "while awake" (inhibit-charge-awake) is lifted by the firmware while the
// machine sleeps, so the battery charges asleep, and holds again at the
// wake.
//
// Threading: none of its own. The Machine facade owns the model and calls it,
// directly and through the faces, under the facade's one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sim {

// The firmware's charge thresholds, percent; an absent one does not exist.
struct FirmwareThresholds {
  std::optional<int> start;
  std::optional<int> end;
  bool operator==(const FirmwareThresholds&) const = default;
};

// Whether the firmware holds the battery from charging.
enum class ChargeInhibit { kNone, kAlways, kAwake };

struct PowerSettings {
  double percent = 70;
  double speed = 1;  // charge-rate multiplier; not above 0 means 1
  double chargerWatts = 60;
  double loadWatts = 11;
  double capacityWh = 40;
  bool plugged = true;
  bool inputEnabled = true;
  bool firmwareBleeds = false;  // a sustainer: above `end` the battery carries the load
};

class PowerModel {
 public:
  // `switchName` names the input switch in the history's input events.
  PowerModel(PowerSettings settings, std::function<double()> clock, std::string switchName);
  PowerModel(const PowerModel&) = delete;
  PowerModel& operator=(const PowerModel&) = delete;

  // ---- Time ---------------------------------------------------------------
  double now() const;
  double time() const { return t_; }
  // Integrates the charge up to now, switching the power path at its own
  // moment on the way.
  void update();
  // Moves model time forward by `seconds` (on top of the clock) and updates.
  void advance(double seconds);
  // The battery's charge and the firmware go on as if `seconds` had passed,
  // while the clock stays where it is: hours of a long sleep in a moment,
  // without moving the machine's time away from the processes' clocks.
  // Events of the span are recorded at time().
  void passCharge(double seconds);

  // ---- Driving it (at time()) ---------------------------------------------
  void plug();
  void unplug();
  void setPercent(double percent);
  // `by` says in the history who moved the switch ("smc", "control").
  void setInput(bool enabled, const std::string& by);
  // Power keeps flowing from a plugged charger whatever the switch says.
  void setInputStuckOn(bool stuck);
  // The firmware keeps its thresholds but never stops the charge at them.
  void setThresholdsIgnored(bool ignored);
  void setAsleep(bool asleep);
  // `by` says in the history who wrote them ("sysfs", "firmware"). Only a
  // change is recorded.
  void setThresholds(FirmwareThresholds thresholds, const std::string& by);
  // A battery taken out or put back: the pack's capacity and its charge
  // change together.
  void setPack(double capacityWh, double percent);
  // `by` says in the history who set it. Only a change is recorded.
  void setChargeInhibit(ChargeInhibit inhibit, const std::string& by);
  // Called from update() when the power path switches while plugged in: the
  // moment an adapter renegotiates (time() is that moment).
  void onPathSwitch(std::function<void()> listener);

  // ---- Reading it (as of time()) ------------------------------------------
  // The settings it was made with, `speed` corrected.
  const PowerSettings& settings() const { return settings_; }
  double percent() const { return percent_; }
  bool plugged() const { return plugged_; }
  // The switch as set: true = input enabled.
  bool inputEnabled() const { return input_; }
  // Whether power flows from the charger (after the lag).
  bool flowing() const { return flowing_; }
  bool asleep() const { return asleep_; }
  double volts() const;
  // Watts into (+) or out of (-) the battery, at speed 1.
  double batteryWatts() const;
  // Watts drawn from the charger.
  double inputWatts() const;
  double currentAmps() const;
  bool charging() const;
  const FirmwareThresholds& thresholds() const { return thresholds_; }
  ChargeInhibit chargeInhibit() const { return inhibit_; }
  // Whether the inhibit holds now (an awake-only one is lifted asleep).
  bool inhibiting() const;
  // Whether the firmware has stopped the charge at `end` and not yet let it
  // go on (the charge has not fallen below start since).
  bool firmwareStopped() const { return firmwareStopped_; }

  // ---- History ------------------------------------------------------------
  // Adds one event (with its model time "t"); the oldest go beyond 100,000.
  void record(nlohmann::json event);
  // {"start", "dropped", "events"}: see Machine::history().
  nlohmann::json history() const;

 private:
  double load() const;
  void integrate(double seconds);
  bool flowWanted() const;
  void retarget(bool immediately);
  void recordFlow();
  bool wouldCharge() const;
  bool bleeding() const;
  double resumeBelow() const;
  void firmwareCheck();
  void setFirmwareStopped(bool stopped);

  PowerSettings settings_;
  std::function<double()> clock_;
  std::string switchName_;
  double offset_ = 0;

  // Integrated up to t_ (model time).
  double t_ = 0;
  double start_ = 0;
  double percent_ = 70;
  bool plugged_ = true;
  bool input_ = true;
  bool inputStuckOn_ = false;
  bool thresholdsIgnored_ = false;
  bool flowing_ = true;
  std::optional<double> flowChangeAt_;
  bool flowTarget_ = true;
  bool asleep_ = false;
  std::function<void()> onPathSwitch_;
  FirmwareThresholds thresholds_;
  bool firmwareStopped_ = false;
  ChargeInhibit inhibit_ = ChargeInhibit::kNone;

  std::deque<nlohmann::json> events_;
  uint64_t droppedEvents_ = 0;
};

}  // namespace sim
