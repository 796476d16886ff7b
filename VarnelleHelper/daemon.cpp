#include "VarnelleHelper/daemon.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "VarnelleHelper/process.h"
#include "control/control_socket.h"
#include "controller/controller.h"
#include "files/files.h"
#include "files/instance_lock.h"
#include "hardware/restore.h"
#include "platform/runloop.h"
#include "platform/uevents.h"
#include "service/service.h"

namespace varnelle {

DaemonCollaborators productionCollaborators() {
  // UPower's follower keeps one connection for the daemon's life, opened at
  // its first question.
  auto upower = std::make_shared<UPowerFollower>();
  return {
      [](const SettleWait& settle) { return openFollowedHardware(MachineUse::control, settle); },
      StateStore(),
      systemClock(),
      SleepNotices::start,
      vn_listen,
      [upower] { return upower->ask(); },
  };
}

Daemon::Daemon(uint32_t uid, DaemonCollaborators collaborators)
    : uid_(uid), with_(std::move(collaborators)), self_(std::make_shared<Daemon*>(this)) {}

std::function<void()> Daemon::bound(void (Daemon::*action)()) {
  return [weak = std::weak_ptr<Daemon*>(self_), action] {
    if (const std::shared_ptr<Daemon*> self = weak.lock()) ((*self)->*action)();
  };
}

Daemon::~Daemon() {
  if (timer_ >= 0) mainRunLoop().cancelTimer(timer_);
  if (socket_ >= 0) {
    mainRunLoop().removeSource(socket_);
    ::close(socket_);
  }
}

// The controller is reached at these lines only: the step's outcome, the
// sleep notices, the service's wiring and the input on at the end.
void Daemon::step() {
  controller_->tick();
  switch (controller_->batteryReach()) {
    case Reach::wait:
      return;
    case Reach::freshStart:
      // The lease is already stale, so a watchdog that can reach the
      // battery switches the input on.
      log("Restarting to reach the battery: " + controller_->batteryAbsent().value_or(""));
      std::exit(kFreshStartExitStatus);
    case Reach::grant:
      log("Cannot reach the battery: " + controller_->batteryAbsent().value_or(""));
      std::exit(kOutOfReachExitStatus);
  }
}

// Cut short once a terminating signal is pending, so the signal is served
// within milliseconds wherever it lands, and skipped while the daemon is
// ending, so nothing waits after the input is back on.
void Daemon::settle(double seconds) {
  if (!ending_) mainRunLoop().waitForSignal(seconds);
}

void Daemon::sleepEvent(bool sleeping) {
  controller_->sleep(sleeping, notices_ ? notices_->retryBound() : kFixedSleepRetryBound);
}

// Until the sleep notices hold, the controller keeps the input on; the next
// tick shows why, or goes on as usual once they are back.
void Daemon::noticesHeld(bool held) {
  controller_->setSleepNotices(held);
}

// Leave the adapter input on and end, with status 0 for SIGTERM and SIGINT
// (process.h). The cycle is not saved (every change was saved when it
// happened); a failed restore has logged its own line. Exiting from inside
// the handler means no tick queued behind the signal can switch the input
// off again.
void Daemon::shutdown(int signo) {
  ending_ = true;
  restore(*machine_.hardware);
  std::exit(signalExitStatus(signo));
}

void Daemon::serve() {
  serveRequests(*controller_, socket_, uid_);
}

bool Daemon::start() {
  // Before anything is switched or written (building the controller switches
  // the input on and saves files): a daemon already running keeps the machine,
  // its socket and its settings, and this one ends having touched nothing.
  lock_ = std::make_unique<InstanceLock>(with_.store.lockURL);
  if (!lock_->held()) {
    log("Startup failed: " + lock_->error());
    return false;
  }

  try {
    // A Linux laptop's battery may not be there yet (its driver loads
    // later) or go away for a while: the daemon waits for it and says why.
    // When the machine cannot be opened, no file has been read and the
    // adapter has not been touched.
    machine_ = with_.open([this](double seconds) { settle(seconds); });
    // UPower may keep the firmware's thresholds itself (backstop.h): asked
    // over one connection, which answers from what UPower last said until
    // UPower signals a change.
    controller_ =
        std::make_unique<Controller>(*machine_.hardware, with_.store, with_.clock, with_.askUPower);
  } catch (const std::exception& error) {
    log("Startup failed: " + describe(error));
    return false;
  }
  // On a Linux laptop logind may come up after the daemon: the registration
  // then waits for it, and the input stays on meanwhile. Only a registration
  // that cannot be had at all (the Mac's power notices) ends the daemon.
  controller_->setSleepNotices(false);
  notices_ = with_.sleepNotices(
      machine_.sleepSource, [this](bool sleeping) { sleepEvent(sleeping); },
      [this](bool held) { noticesHeld(held); });
  if (!notices_) {
    restore(*machine_.hardware);
    log("Sleep notification registration failed; refusing automation");
    return false;
  }

  socket_ = with_.listen(uid_);
  if (socket_ < 0) {
    restore(*machine_.hardware);
    log("IPC socket failed");
    return false;
  }

  // Until here the input is on (the controller switched it on): a signal
  // could end the process by its default action without harm.
  RunLoop& loop = mainRunLoop();
  onTerminatingSignals(loop, [weak = std::weak_ptr<Daemon*>(self_)](int signo) {
    if (const std::shared_ptr<Daemon*> self = weak.lock()) (*self)->shutdown(signo);
    std::exit(signalExitStatus(signo));
  });

  timer_ = loop.addTimer(1.0, true, bound(&Daemon::step));
  // A battery registered or removed, a driver's attributes added, a charger
  // plugged in: looked at now rather than at the next step.
  if (const int error = watchPowerSupplyEvents(loop, bound(&Daemon::step)); error != 0) {
    log(std::string("Power-supply events unavailable: ") + std::strerror(error) +
        "; looking every second");
  }
  // The service runs when a client is in the socket's queue, and only
  // then: an idle daemon is woken by its step alone, and a request is
  // answered at once.
  loop.addSource(socket_, bound(&Daemon::serve));

  // A status and a fresh lease exist before the first timer fires.
  step();
  return true;
}

int Daemon::run() {
  if (!start()) return 1;
  mainRunLoop().run();
  return 0;
}

int runDaemon(uint32_t uid) {
  return Daemon(uid, productionCollaborators()).run();
}

}  // namespace varnelle
