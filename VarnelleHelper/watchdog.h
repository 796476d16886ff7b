// The recovery watchdog (`VarnelleHelper --watchdog`): runs beside the
// daemon, writes its heartbeat every 2 s and restores the adapter whenever
// the daemon's lease is stale. It also restores on every will-sleep notice,
// before the sleep is acknowledged: a daemon that died with the input off
// leaves a lease that is still fresh for up to 12 s, and a sleep in that
// window must not find the input off. And it restores before a terminating
// signal ends it: with the daemon stopped too, nobody else would switch the
// input on. Both are the guards' shared part (guard.h).
//
// runWatchdog() loops over watchdogPass() and serves the power notices and
// the terminating signals on the main run loop during its pauses
// (serveFor, guard.h). Everything runs on the process's one thread.
#pragma once

#include "backends.h"
#include "clock.h"
#include "hardware.h"
#include "state_store.h"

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

// One pass: takes the time, reads the lease, restores when it is stale (a
// failed restore has logged itself and is retried next pass), then writes
// the pass's start time (by `clock`) as the heartbeat, in `store`. In a
// state directory that is not safe (StateStore::unsafe) the lease counts as
// stale whatever it says, and the first such pass logs why. Throws the
// heartbeat write's error; for a battery out of reach (Hardware::absence)
// ControlError with the absence's text when a fresh start reaches it,
// BatteryOutOfReach when none does.
void watchdogPass(Hardware& hw, const StateStore& store, const Clock& clock);

// The watchdog process: runs until a pass fails (status 1, logged; for
// BatteryOutOfReach kOutOfReachExitStatus, logged "Watchdog cannot reach
// the battery: <why>") or a terminating signal ends it (signalExitStatus).
// The dispatch passes openFollowedHardware(MachineUse::guard), the real
// state directory and systemClock(); tests their own.
int runWatchdog(const OpenMachine& open, const StateStore& store, const Clock& clock);

}  // namespace varnelle
