#include "daemon.h"

#include <cstdlib>
#include <memory>

#include "backends.h"
#include "controller.h"
#include "files.h"
#include "instance_lock.h"
#include "process.h"
#include "restore.h"
#include "runloop.h"
#include "service.h"
#include "shim.h"
#include "upower.h"

namespace varnelle {
namespace {

// Held for the daemon's life: one daemon per machine (instance_lock.h).
std::unique_ptr<InstanceLock> instanceLock;

// Process-wide for the daemon's life. `controller` is set before anything
// that calls it is armed; the sources and timers are never cancelled.
std::unique_ptr<Controller> controller;
int32_t socket = -1;
int timer = -1;
int serverTimer = -1;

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
  restore(*controller->hw);
  std::exit(signalExitStatus(signo));
}

}  // namespace

int runDaemon(uint32_t uid) {
  // Before anything is switched or written (building the controller switches
  // the input on and saves files): a daemon already running keeps the machine,
  // its socket and its settings, and this one ends having touched nothing.
  instanceLock = std::make_unique<InstanceLock>(directory + "/" + kDaemonLockName);
  if (!instanceLock->held()) {
    log("Startup failed: " + instanceLock->error());
    return 1;
  }

  controller.reset();
  try {
    controller = std::make_unique<Controller>(openHardware);
  } catch (const std::exception& error) {
    log("Startup failed: " + describe(error));
    return 1;
  }
  // UPower may keep the firmware's thresholds itself (backstop.h).
  controller->backstop.askUPower = [] { return upowerChargeThreshold(); };

  // On a Linux laptop logind may come up after the daemon: the registration
  // then waits for it, and the input stays on meanwhile. Only a registration
  // that cannot be had at all (the Mac's power notices) ends the daemon.
  controller->sleepNotices = false;
  if (sleepNotifications(&powerEvent, &noticesHeld) != 0) {
    restore(*controller->hw);
    log("Sleep notification registration failed; refusing automation");
    return 1;
  }

  socket = vn_listen(uid);
  if (socket < 0) {
    restore(*controller->hw);
    log("IPC socket failed");
    return 1;
  }

  // Until here the input is on (the controller switched it on): a signal
  // could end the process by its default action without harm.
  RunLoop& loop = mainRunLoop();
  onTerminatingSignals(loop, shutdown);

  timer = loop.addTimer(1.0, true, [] { controller->tick(); });
  serverTimer = loop.addTimer(0.2, true, [uid] { serveRequest(*controller, socket, uid); });

  // A status and a fresh lease exist before the first timer fires.
  controller->tick();

  loop.run();
  return 0;
}

}  // namespace varnelle
