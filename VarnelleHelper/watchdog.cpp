// The recovery watchdog. It takes part in sleep (it registers for the
// system's power notices and restores before a will-sleep is acknowledged)
// and takes the terminating signals on its main run loop: whatever ends it
// must not leave behind an input that it was there to switch on.
#include "VarnelleHelper/watchdog.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VarnelleHelper/guard.h"
#include "VarnelleHelper/process.h"
#include "backends/backends.h"
#include "files/files.h"
#include "hardware/restore.h"
#include "platform/runloop.h"
#include "platform/uevents.h"

namespace varnelle {

bool leaseStale(double now, double lease) {
  // Written so that NaN falls on the stale side: fail towards charging.
  const double age = now - lease;
  return !(age <= kLeaseAgeLimit && age >= -kLeaseAgeLimit);
}

void LeaseWatch::pass() {
  // The heartbeat says when this pass began, not when it ended: a restore
  // that waited on a negotiating adapter must not make it look younger.
  const double now = clock_.now();
  // A battery that is not there cannot be switched, but it is looked for
  // every pass; one there but out of this process's reach ends the
  // watchdog: for its service manager to start it afresh, or for good.
  const std::optional<Absence> absent = hw_.absence();
  if (absent && absent->reach == Reach::freshStart) throw ControlError(absent->why);
  if (absent && absent->reach == Reach::grant) throw BatteryOutOfReach(absent->why);
  if (absent && absent->why != absenceLogged_)
    log("Watchdog waiting for a battery: " + absent->why);
  if (!absent && absenceLogged_) log("Watchdog found " + hw_.machine());
  absenceLogged_ = absent ? std::optional<std::string>(absent->why) : std::nullopt;

  // In a directory that someone else can write the lease may be a forgery
  // that keeps the input off with no daemon behind it: the watchdog then
  // acts as if there were no daemon and restores every pass.
  const std::optional<std::string> unsafe = store_.unsafe();
  if (unsafe || leaseStale(now, store_.lease())) restore(hw_);
  // The heartbeat is written all the same. The daemon does not trust it in
  // such a directory either, the write cannot be turned against another
  // file (exclusive temporary, no link followed, rename), and the moment
  // the directory is made safe the daemon finds a genuine fresh heartbeat.
  // A directory that is gone still ends the watchdog here, as always.
  store_.writeHeartbeat(now);
  if (unsafe && unsafe != distrustLogged_) log("Lease not trusted, input kept on: " + *unsafe);
  distrustLogged_ = unsafe;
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

Watchdog::Watchdog(WatchdogCollaborators collaborators) : with_(std::move(collaborators)) {}

int Watchdog::run() {
  const StateStore& store = with_.store;
  int status = 1;
  try {
    // The battery is followed while it comes and goes: a watchdog started
    // before the battery's driver loaded waits for it. Released when the
    // run ends, while the platform that opened it is still the one in use.
    Guard guard(with_.open());
    // Shared with the power-supply events' prompt, which stays on the run
    // loop after a run that returned (tests run several); it holds it weakly.
    const auto watch = std::make_shared<LeaseWatch>(guard.hardware(), store, with_.clock);
    // With the daemon stopped too (both services stopped together) nobody
    // else would switch the input on.
    // The heartbeat goes stale first, so that the daemon cannot switch the
    // input off again between the restore and the end.
    guard.restoreOnTerminatingSignals(signalExitStatus, [&store] { retireHeartbeat(store); });
    // Without the power notices the watchdog still guards the lease: it says
    // so once and keeps passing. On a Linux laptop the registration keeps
    // trying on the run loop until logind gives a lock, and logs both ends.
    // Its pauses serve the run loop all the same, which is where the signals
    // arrive (a signal that comes during a pass is served at the pause after
    // it).
    if (!guard.watchSleepNotices()) log(kWatchdogSleepCallbackUnavailable);
    // A battery back, or a driver's attributes added: a pass at once (the
    // lease may be stale, with the input left off).
    const auto prompt = [weak = std::weak_ptr<LeaseWatch>(watch)] {
      if (const std::shared_ptr<LeaseWatch> now = weak.lock()) now->pass();
    };
    if (const int error = watchPowerSupplyEvents(mainRunLoop(), prompt); error != 0) {
      log(std::string("Power-supply events unavailable: ") + std::strerror(error) +
          "; looking every pass");
    }
    for (;;) {
      watch->pass();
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
  return status;
}

int runWatchdog(const OpenMachine& open, const StateStore& store, const Clock& clock) {
  return Watchdog({open, store, clock}).run();
}

}  // namespace varnelle
