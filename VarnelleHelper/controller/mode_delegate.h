// The mode in use (policy/modes.h): what a control step does to the machine
// in it. The step (Controller::step) is one policy for every mode: check
// the state directory, find the battery and what it offers, sample, decide,
// save, lease, act, re-read, check the power flow, follow the firmware,
// build the status. At each of those the mode's delegate says what it means
// here; no mode is a special case of the step.
//
//   band        the input switch, under the watchdog gate; the firmware's
//               thresholds kept at the limits beside it as a backstop;
//   hold        the charge inhibit, under the gate, as the input off for
//               every guard; the backstop beside it;
//   thresholds  the firmware's thresholds are the control: nothing is
//               switched, so no gate and no sleep notices are needed;
//   chargeType  the firmware's limiting charge type: nothing switched.
//
// A delegate holds the state of its own following (how long the firmware
// has declined to charge); the Backstop and the ChargeTypeKeeper it acts
// through are the controller's, since they outlive a change of mode (the
// kept originals). Made by makeModeDelegate for the battery's Capabilities;
// called on the controller's one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controller/backstop.h"
#include "controller/charge_type_keeper.h"
#include "hardware/hardware.h"
#include "policy/cycle.h"
#include "policy/gate.h"
#include "policy/modes.h"

namespace varnelle {

// What a delegate acts through, the controller's.
struct ModeTools {
  Hardware& hw;
  Backstop& backstop;
  ChargeTypeKeeper& chargeType;
};

class ModeDelegate {
 public:
  ModeDelegate(const Capabilities& caps, ModeTools tools) : caps_(caps), tools_(tools) {}
  virtual ~ModeDelegate() = default;
  ModeDelegate(const ModeDelegate&) = delete;
  ModeDelegate& operator=(const ModeDelegate&) = delete;

  virtual ControlMode mode() const = 0;
  // The status's "Control" row: "the input switch (force-discharge)",
  // "charge inhibit", "firmware thresholds", "firmware charge type
  // Long_Life".
  virtual std::string control() const = 0;
  // Whether the mode switches something the guards undo (the input, the
  // inhibit): only then is the cycle gated by the watchdog, held on without
  // the sleep notices, and followed when the firmware declines to charge.
  virtual bool switches() const = 0;

  // The step's decision from its sample: under the gate where the mode
  // switches (which may throw the gate's error; the rejected heartbeat is
  // logged); elsewhere the cycle is evaluated for its bookkeeping alone and
  // the decision is normal charging. True adapterEnabled: charging normally.
  virtual WatchdogDecision decide(Cycle& cycle, const WatchdogGate& gate,
                                  const WatchdogSample& sample) const;
  // Leaves the machine as `on` asks: the input switched (band), the charge
  // inhibited or not (hold); nothing where the mode switches nothing.
  virtual void apply(bool on) = 0;
  // Whether `reading` shows what apply(on) asked (policy/power_flow.h).
  bool verified(bool on, const Reading& reading, std::optional<int64_t> bleedsTo) const;
  // After the switch, so a slow driver never delays it: the firmware's side
  // (thresholds, charge type), and where the mode switches, the charging
  // phase the firmware will not follow (`save` stores a phase changed here).
  virtual void follow(Cycle& cycle, const Reading& reading, bool verified, double now,
                      const std::function<void()>& save) = 0;
  // The status message of a step that got past every doubt common to the
  // modes (automation on, no error, awake, verified, a charger connected).
  virtual std::string message(const Cycle& cycle, const Reading& reading, bool on) const = 0;
  // What the firmware holds and its line in the status.
  virtual std::optional<ChargeThresholds> firmware() const { return tools_.backstop.held; }
  virtual std::string firmwareLine() const { return tools_.backstop.text; }
  // A battery gone, found again or woken: the following starts afresh.
  virtual void reset() {}

 protected:
  const Capabilities caps_;
  ModeTools tools_;
};

// The delegate of `mode` over a battery offering `caps` (which must offer it).
std::unique_ptr<ModeDelegate> makeModeDelegate(ControlMode mode, const Capabilities& caps,
                                               ModeTools tools);

}  // namespace varnelle
