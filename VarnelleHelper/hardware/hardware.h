// Hardware: the one object through which a helper process reaches the
// charger's input switch and the battery's telemetry, whatever machine stands
// behind it: the Mac's SMC (SmcHardware, mac/) or a Linux laptop's
// kernel power-supply class (PowerSupplyHardware, powersupply/). Which one a
// process gets is decided once, by the rule in backends/.
//
// Creating one opens whatever the machine needs and releasing it closes it,
// so a process holds one at a time. Nothing is cached: every call reads the
// machine afresh. Calls come from the thread that created it; adapter() may
// block while the machine settles.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "policy/modes.h"
#include "policy/records.h"

namespace varnelle {

// What brings a machine that has nothing to control back within reach.
enum class Reach {
  // It comes by itself (a driver that loads, a second battery that goes):
  // it is looked for again.
  wait,
  // The battery is there but this process cannot write to it: it was
  // registered after the process started, whose view of the system was
  // fixed then (a sandbox that made only the battery's directory as it was
  // then writable), and only a fresh start sees the new one. Or another kind
  // of machine appeared, which is opened at a start.
  freshStart,
  // The battery's directory stood when the process started and is
  // read-only all the same: the sandbox made at that start did not make it
  // writable, and no start of the same service definition will. Only the
  // definition can (README, "A battery the units do not list").
  grant,
};

// Why a machine has nothing to control at the moment (absence()).
struct Absence {
  // In one line, as discovery says it: "This battery offers no control
  // Varnelle can use: BAT0 (charge_behaviour: [auto], no thresholds, no
  // charge_types)".
  std::string why;
  Reach reach = Reach::wait;
};

// A switch restoreInput() found off, and what came of switching it on.
struct SwitchedBack {
  std::string where;  // the switch in the machine's words: "BAT1"
  bool own = false;   // the one setAdapter() works
  std::string error;  // empty: on now; else why it is still off
};

// How a Hardware waits while a driver or a controller settles (a value read
// again a moment after it was written): blocks for up to `seconds`. Unset,
// it sleeps that long. The daemon passes one that returns early once a
// terminating signal is pending, and at once while the process is ending,
// so a shutdown never waits for a driver to settle.
using SettleWait = std::function<void(double seconds)>;

class Hardware {
 public:
  Hardware() = default;
  virtual ~Hardware() = default;
  Hardware(const Hardware&) = delete;
  Hardware& operator=(const Hardware&) = delete;

  // True when the charger's input is enabled. Throws ControlError.
  virtual bool adapter() = 0;
  // Leaves the input in the requested state, writing only when it differs,
  // with read-back and a bounded number of attempts. Throws ControlError.
  // Where what the switch shows may be a driver's cache (a Linux power
  // supply: cros_charge-control, lenovo-wmi-other) a write that erred is
  // written again rather than settled by what the switch then shows.
  virtual void setAdapter(bool enabled) = 0;
  // One complete, validated reading, or ControlError; no partial reading.
  virtual Reading read() = 0;
  // Leaves every input switch the machine has on; restore() is its one
  // caller. On the Mac each switch is read first and written only when it
  // is off; on a Linux laptop auto is written every time, since a cache
  // that shows auto proves nothing. Never throws: it returns the switches it
  // found off, each switched on or with its error, and any other whose
  // write failed; one that refuses stops none of the others. The default is
  // the one switch setAdapter() works (defined beside restore()). A laptop
  // may have more: a second battery that offers force-discharge, which may
  // have appeared after the input was switched off, drains the machine all
  // the same.
  virtual std::vector<SwitchedBack> restoreInput();
  // Nothing while the machine is there to control. A Linux laptop's battery
  // may come later than the helper (its driver loads after it) or go away
  // and come back (the driver re-registers it): the one that follows it
  // (backends.h) looks for it again here and says why it is absent. While
  // absent, every other call but restoreInput() throws ControlError with
  // that text, and restoreInput() finds nothing to switch.
  virtual std::optional<Absence> absence() { return std::nullopt; }
  // What this controls, in words for people: "simulated Mac", "Mac SMC",
  // "Linux power supply BAT0 (battery)".
  virtual std::string machine() const = 0;

  // What the battery offers (modes.h), read afresh: the controller asks every
  // step, and a change (a driver loaded or unloaded, a firmware update) is a
  // fresh discovery, the input on first. The default is the Mac's: the
  // input switch alone. Throws ControlError as read() does.
  virtual Capabilities capabilities() {
    Capabilities caps;
    caps.inputSwitch = true;
    return caps;
  }
  // Why the machine offers no control, in the battery discovery's words
  // ("This battery offers no control Varnelle can use: BAT0 (no
  // charge_behaviour, no thresholds, no charge_types)"): empty wherever
  // capabilities() offers something, or no words are known. The default:
  // empty.
  virtual std::string uncontrolled() { return {}; }
  // Every battery the machine controls, one row each (a ThinkPad's BAT0 and
  // BAT1); read() combines them. The default: none listed, the machine's one
  // battery is read() alone.
  virtual std::vector<BatteryRow> batteries() { return {}; }
  // The charge inhibit (Capabilities::inhibit): true writes the inhibit the
  // battery offers (inhibit-charge, else inhibit-charge-awake), false auto;
  // written only when it shows otherwise, with read-back and attempts as
  // setAdapter(). An inhibit counts as the input off for every guard:
  // restoreInput() writes auto over it. Throws ControlError where the
  // battery offers none or the write fails.
  virtual void setInhibit(bool inhibited) {
    (void)inhibited;
    throw ControlError("This battery offers no charge inhibit");
  }
  // The charge type active (charge_types, the word in brackets), or nullopt
  // where the battery offers none. Throws ControlError when it is offered
  // but cannot be read.
  virtual std::optional<std::string> chargeType() { return std::nullopt; }
  // Selects `type`, one of Capabilities::chargeTypes, where it is not
  // active already. Throws ControlError naming what the driver refused.
  virtual void setChargeType(const std::string& type) {
    (void)type;
    throw ControlError("This battery offers no charge types");
  }

  // The firmware's own charge thresholds as they stand, or nullopt where the
  // battery offers none (the Mac's SMC here). Throws ControlError when they
  // are offered but cannot be read.
  virtual std::optional<ChargeThresholds> thresholds() { return std::nullopt; }
  // Writes the thresholds present in `wanted` (absent ones are left alone),
  // in an order that keeps start below end at every moment, since some
  // drivers refuse anything else, and returns what the driver then holds:
  // it may round or snap a value. Throws ControlError naming what the
  // driver refused; what was written before that stays written.
  virtual ChargeThresholds setThresholds(const ChargeThresholds& wanted) {
    (void)wanted;
    throw ControlError("This battery offers no charge thresholds");
  }
  // Each battery's own thresholds, in name order, the first being the one
  // thresholds() reads, where the machine has several batteries that offer
  // thresholds (a ThinkPad's BAT0 and BAT1, each with its own in its EC);
  // empty where it has one or none (the default: the Mac's SMC has none).
  // A battery that is gone is not listed. Throws as thresholds() does.
  virtual std::vector<BatteryThresholds> thresholdsEach() { return {}; }
  // As setThresholds(), on the battery named `battery` alone (a name
  // thresholdsEach() gave); returns what it then holds. Throws ControlError
  // where no such battery offers thresholds now (one gone: "BAT1 offers no
  // charge thresholds now").
  virtual ChargeThresholds setThresholdsOf(const std::string& battery,
                                           const ChargeThresholds& wanted) {
    (void)wanted;
    throw ControlError(battery + " offers no charge thresholds now");
  }
  // Whether the firmware itself, with the input on and the charger online,
  // discharges the battery down to the end threshold `end` it holds (and
  // then holds it there), so that a battery discharging at or above that
  // end is the firmware's doing and no input left off. Only where the
  // source of the battery's driver family shows it (powersupply/families.h);
  // false everywhere else, the Mac's SMC included. Never throws: a family
  // that cannot be told is none that bleeds.
  virtual bool firmwareBleedsTo(int64_t end) const {
    (void)end;
    return false;
  }
};

}  // namespace varnelle
