#include "daemon.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "backends.h"
#include "control_socket.h"
#include "controller.h"
#include "files.h"
#include "instance_lock.h"
#include "process.h"
#include "restore.h"
#include "runloop.h"
#include "service.h"
#include "sleep_notices.h"
#include "state_store.h"
#include "uevents.h"
#include "upower.h"

namespace varnelle {
namespace {

// Held for the daemon's life: one daemon per machine (instance_lock.h).
std::unique_ptr<InstanceLock> instanceLock;

// Process-wide for the daemon's life. `controller` (over `machine`) is set
// before anything that calls it is armed; the sources and timers are never
// cancelled.
ControlledMachine machine;
std::unique_ptr<Controller> controller;
// UPower followed over one connection for the daemon's life (upower.h).
std::unique_ptr<UPowerFollower> upower;
int32_t socket = -1;
int timer = -1;
// Set once a terminating signal is being handled: from then on nothing
// waits for a driver to settle.
bool ending = false;

// One control step; a battery found but out of this process's reach
// (controller.h) ends the daemon: for a fresh start when one reaches it,
// else for good. The lease is already stale, so a watchdog that can reach
// the battery switches the input on.
void step() {
  controller->tick();
  switch (controller->batteryReach) {
    case Reach::wait:
      return;
    case Reach::freshStart:
      log("Restarting to reach the battery: " + controller->batteryAbsent.value_or(""));
      std::exit(kFreshStartExitStatus);
    case Reach::grant:
      log("Cannot reach the battery: " + controller->batteryAbsent.value_or(""));
      std::exit(kOutOfReachExitStatus);
  }
}

// The kernel battery's wait while a value settles (hardware.h): cut short
// once a terminating signal is pending, so the signal is served within
// milliseconds wherever it lands, and skipped while the daemon is ending,
// so nothing waits after the input is back on.
void settle(double seconds) {
  if (!ending) mainRunLoop().waitForSignal(seconds);
}

void powerEvent(int32_t event) {
  controller->sleep(event == 1, sleepRetryBound());
}

// Until the sleep notices hold, the controller keeps the input on; the next
// tick shows why, or goes on as usual once they are back.
void noticesHeld(bool held) {
  controller->sleepNotices = held;
}

// Any terminating signal: leave the adapter input on and end, with status 0
// for SIGTERM and SIGINT (process.h). The cycle is not saved (every change was
// saved when it happened); a failed restore has logged its own line. Exiting
// from inside the handler means no tick queued behind the signal can switch
// the input off again.
void shutdown(int signo) {
  ending = true;
  restore(controller->hw);
  std::exit(signalExitStatus(signo));
}

}  // namespace

int runDaemon(uint32_t uid) {
  // Before anything is switched or written (building the controller switches
  // the input on and saves files): a daemon already running keeps the machine,
  // its socket and its settings, and this one ends having touched nothing.
  const StateStore store;
  instanceLock = std::make_unique<InstanceLock>(store.lockURL);
  if (!instanceLock->held()) {
    log("Startup failed: " + instanceLock->error());
    return 1;
  }

  controller.reset();
  try {
    // A Linux laptop's battery may not be there yet (its driver loads
    // later) or go away for a while: the daemon waits for it and says why.
    // When the machine cannot be opened, no file has been read and the
    // adapter has not been touched.
    machine = openFollowedHardware(MachineUse::control, settle);
    controller = std::make_unique<Controller>(*machine.hardware, store, systemClock());
  } catch (const std::exception& error) {
    log("Startup failed: " + describe(error));
    return 1;
  }
  // UPower may keep the firmware's thresholds itself (backstop.h): asked
  // over one connection, which answers from what UPower last said until
  // UPower signals a change.
  upower = std::make_unique<UPowerFollower>();
  controller->backstop.askUPower = [] { return upower->ask(); };

  // On a Linux laptop logind may come up after the daemon: the registration
  // then waits for it, and the input stays on meanwhile. Only a registration
  // that cannot be had at all (the Mac's power notices) ends the daemon.
  controller->sleepNotices = false;
  if (sleepNotifications(machine.sleepSource, &powerEvent, &noticesHeld) != 0) {
    restore(controller->hw);
    log("Sleep notification registration failed; refusing automation");
    return 1;
  }

  socket = vn_listen(uid);
  if (socket < 0) {
    restore(controller->hw);
    log("IPC socket failed");
    return 1;
  }

  // Until here the input is on (the controller switched it on): a signal
  // could end the process by its default action without harm.
  RunLoop& loop = mainRunLoop();
  onTerminatingSignals(loop, shutdown);

  timer = loop.addTimer(1.0, true, step);
  // A battery registered or removed, a driver's attributes added, a charger
  // plugged in: looked at now rather than at the next step.
  if (const int error = watchPowerSupplyEvents(loop, step); error != 0) {
    log(std::string("Power-supply events unavailable: ") + std::strerror(error) +
        "; looking every second");
  }
  // The service runs when a client is in the socket's queue, and only
  // then: an idle daemon is woken by its step alone, and a request is
  // answered at once.
  loop.addSource(socket, [uid] { serveRequests(*controller, socket, uid); });

  // A status and a fresh lease exist before the first timer fires.
  step();

  loop.run();
  return 0;
}

}  // namespace varnelle
