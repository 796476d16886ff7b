// The recovery watchdog. It takes part in sleep (it registers for the
// system's power notices and restores before a will-sleep is acknowledged)
// and takes the terminating signals on its main run loop: whatever ends it
// must not leave behind an input that it was there to switch on.
#include "watchdog.h"

#include <cstring>
#include <optional>
#include <string>

#include "backends.h"
#include "files.h"
#include "guard.h"
#include "process.h"
#include "restore.h"
#include "runloop.h"
#include "uevents.h"

namespace varnelle {

bool leaseStale(double now, double lease) {
  // Written so that NaN falls on the stale side: fail towards charging.
  const double age = now - lease;
  return !(age <= kLeaseAgeLimit && age >= -kLeaseAgeLimit);
}

namespace {
// Why the last pass did not trust the lease, so that the reason is logged
// once, not every two seconds; cleared by a pass that trusts it again.
std::optional<std::string> distrustLogged;

// Why the battery was missing at the last pass, so that each reason is
// logged once; cleared when it is found.
std::optional<std::string> absenceLogged;
}  // namespace

void watchdogPass(Hardware& hw, const StateStore& store, const Clock& clock) {
  // The heartbeat says when this pass began, not when it ended: a restore
  // that waited on a negotiating adapter must not make it look younger.
  const double now = clock.now();
  // A battery that is not there cannot be switched, but it is looked for
  // every pass; one there but out of this process's reach ends the
  // watchdog: for its service manager to start it afresh, or for good.
  const std::optional<Absence> absent = hw.absence();
  if (absent && absent->reach == Reach::freshStart) throw ControlError(absent->why);
  if (absent && absent->reach == Reach::grant) throw BatteryOutOfReach(absent->why);
  if (absent && absent->why != absenceLogged) log("Watchdog waiting for a battery: " + absent->why);
  if (!absent && absenceLogged) log("Watchdog found " + hw.machine());
  absenceLogged = absent ? std::optional<std::string>(absent->why) : std::nullopt;

  // In a directory that someone else can write the lease may be a forgery
  // that keeps the input off with no daemon behind it: the watchdog then
  // acts as if there were no daemon and restores every pass.
  const std::optional<std::string> unsafe = store.unsafe();
  if (unsafe || leaseStale(now, store.lease())) restore(hw);
  // The heartbeat is written all the same. The daemon does not trust it in
  // such a directory either, the write cannot be turned against another
  // file (exclusive temporary, no link followed, rename), and the moment
  // the directory is made safe the daemon finds a genuine fresh heartbeat.
  // A directory that is gone still ends the watchdog here, as always.
  store.writeHeartbeat(now);
  if (unsafe && unsafe != distrustLogged) log("Lease not trusted, input kept on: " + *unsafe);
  distrustLogged = unsafe;
}

namespace {

// A watchdog that ends leaves no heartbeat a daemon could still trust: the
// last one stays fresh for 6 s, long enough for the daemon to switch the
// input off again after this process switched it on, with nobody left to
// guard it (a `systemctl restart`, an upgrade). Heartbeat 0 is stale at
// once, so the daemon's gate refuses from its next step. A directory that
// cannot be written holds no heartbeat this watchdog could renew either.
void retireHeartbeat(const StateStore& store) noexcept {
  try {
    store.writeHeartbeat(0);
  } catch (...) {
  }
}

}  // namespace

int runWatchdog(const OpenMachine& open, const StateStore& store, const Clock& clock) {
  int status = 1;
  try {
    // The battery is followed while it comes and goes: a watchdog started
    // before the battery's driver loaded waits for it.
    ControlledMachine machine = open();
    guardHardware = std::move(machine.hardware);
    // With the daemon stopped too (both services stopped together) nobody
    // else would switch the input on.
    // The heartbeat goes stale first, so that the daemon cannot switch the
    // input off again between the restore and the end.
    restoreOnTerminatingSignals(signalExitStatus, [&store] { retireHeartbeat(store); });
    // Without the power notices the watchdog still guards the lease: it says
    // so once and keeps passing. On a Linux laptop the registration keeps
    // trying on the run loop until logind gives a lock, and logs both ends.
    // Its pauses serve the run loop all the same, which is where the signals
    // arrive (a signal that comes during a pass is served at the pause after
    // it).
    if (watchSleepNotices(machine.sleepSource) != 0) {
      log(kWatchdogSleepCallbackUnavailable);
    }
    // A battery back, or a driver's attributes added: a pass at once (the
    // lease may be stale, with the input left off).
    if (const int error = watchPowerSupplyEvents(
            mainRunLoop(), [&] { watchdogPass(*guardHardware, store, clock); });
        error != 0) {
      log(std::string("Power-supply events unavailable: ") + std::strerror(error) +
          "; looking every pass");
    }
    for (;;) {
      watchdogPass(*guardHardware, store, clock);
      serveFor(kWatchdogPause);
    }
  } catch (const BatteryOutOfReach& error) {
    log("Watchdog cannot reach the battery: " + error.message());
    status = kOutOfReachExitStatus;
  } catch (const std::exception& error) {
    log("Watchdog failed: " + describe(error));
  } catch (...) {
    log("Watchdog failed: unknown error");
  }
  retireHeartbeat(store);
  // Released while the platform that opened it is still the one in use.
  guardHardware.reset();
  return status;
}

}  // namespace varnelle
