// The recovery watchdog (`VarnelleHelper --watchdog`): runs beside the
// daemon, writes its heartbeat every 2 s and restores the adapter whenever
// the daemon's lease is stale. It also restores on every will-sleep notice,
// before the sleep is acknowledged: a daemon that died with the input off
// leaves a lease that is still fresh for up to 12 s, and a sleep in that
// window must not find the input off. And it restores before a terminating
// signal ends it: with the daemon stopped too, nobody else would switch the
// input on. Both are the guards' shared part (guard.h).
//
// Watchdog::run() loops over its passes (LeaseWatch) and serves the power
// notices and the terminating signals on the main run loop during its
// pauses (serveFor, guard.h). Everything runs on the process's one thread.
#pragma once

#include <optional>
#include <string>

#include "backends/backends.h"
#include "files/state_store.h"
#include "hardware/hardware.h"
#include "policy/clock.h"

namespace varnelle {

inline constexpr double kLeaseAgeLimit = 12.0;
inline constexpr double kWatchdogPause = 2.0;

inline constexpr const char* kWatchdogSleepCallbackUnavailable =
    "Watchdog sleep callback unavailable";

// True when the watchdog must restore: the lease is more than 12 s old, or
// more than 12 s in the future. A live daemon renews its lease every second,
// so a lease that far ahead can only be left over from a daemon that died
// after the wall clock was stepped back; waiting for the clock to catch up
// would leave the input off for as long as the step. Up to 12 s either way
// (12 exactly included) is fresh. A missing lease reads as 0 and is stale;
// anything that is not a comparable number (NaN) is stale too.
bool leaseStale(double now, double lease);

// What a pass throws for a battery that is there but that no start of the
// watchdog as its service stands can write (Reach::grant): the absence's
// text.
class BatteryOutOfReach : public ControlError {
 public:
  using ControlError::ControlError;
};

// The watchdog's passes over one machine, and what they have logged (each
// reason once, not every two seconds). One pass (pass()): takes the time,
// reads the lease, restores when it is stale (a failed restore has logged
// itself and is retried next pass), then writes the pass's start time (by
// `clock`) as the heartbeat, in `store`. In a state directory that is not
// safe (StateStore::unsafe) the lease counts as stale whatever it says, and
// the first such pass logs why. Throws the heartbeat write's error; for a
// battery out of reach (Hardware::absence) ControlError with the absence's
// text when a fresh start reaches it, BatteryOutOfReach when none does.
// `hw`, `store` and `clock` must outlive it.
class LeaseWatch {
 public:
  LeaseWatch(Hardware& hw, const StateStore& store, const Clock& clock)
      : hw_(hw), store_(store), clock_(clock) {}
  void pass();

 private:
  Hardware& hw_;
  const StateStore& store_;
  const Clock& clock_;
  // Why the last pass did not trust the lease; cleared by a pass that
  // trusts it again.
  std::optional<std::string> distrustLogged_;
  // Why the battery was missing at the last pass; cleared when it is found.
  std::optional<std::string> absenceLogged_;
};

// What the watchdog process is made from: how it opens its machine (the
// dispatch passes openFollowedHardware(MachineUse::guard), tests a machine
// of their own), its state directory and the clock it goes by.
struct WatchdogCollaborators {
  OpenMachine open;
  StateStore store;
  const Clock& clock;
};

// The watchdog process: one object that owns its collaborators, and once
// it runs its machine and sleep notices (a Guard) and its passes, for the
// process's life.
class Watchdog {
 public:
  explicit Watchdog(WatchdogCollaborators collaborators);
  // Runs until a pass fails (status 1, logged; for BatteryOutOfReach
  // kOutOfReachExitStatus, logged "Watchdog cannot reach the battery:
  // <why>") or a terminating signal ends it (signalExitStatus). Whenever it
  // returns it leaves a stale heartbeat (0).
  int run();

 private:
  WatchdogCollaborators with_;
};

// Watchdog({open, store, clock}).run().
int runWatchdog(const OpenMachine& open, const StateStore& store, const Clock& clock);

}  // namespace varnelle
