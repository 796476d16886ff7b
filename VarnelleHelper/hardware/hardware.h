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

#include "records.h"

namespace varnelle {

// Why a machine has nothing to control at the moment (absence()).
struct Absence {
  // In one line, as discovery says it: "No battery offers force-discharge:
  // BAT0 (charge_behaviour: none)".
  std::string why;
  // The battery is there again but this process cannot write to it: its
  // view of the system was fixed when it started (a sandbox that made only
  // the battery's directory as it was then writable), and only a fresh
  // start sees the new one.
  bool freshStart = false;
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
  virtual void setAdapter(bool enabled) = 0;
  // One complete, validated reading, or ControlError; no partial reading.
  virtual Reading read() = 0;
  // Leaves every input switch the machine has on; restore() is its one
  // caller. Each switch is read first and written only when it is off, so a
  // guard may call it every pass. Never throws: it returns the switches it
  // found off, each switched on or with its error; one that refuses stops
  // none of the others. The default is the one switch setAdapter() works
  // (defined beside restore()). A laptop may have more: a second battery
  // that offers force-discharge, which may have appeared after the input
  // was switched off, drains the machine all the same.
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
};

}  // namespace varnelle
