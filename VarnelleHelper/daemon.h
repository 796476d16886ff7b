// The daemon (`VarnelleHelper --daemon UID`): one object, Daemon, that owns
// its collaborators for the process's life. It takes the one-daemon lock (a
// second daemon ends at once, having switched and written nothing), opens
// its machine and builds the controller over it, registers for sleep and
// wake, opens the control socket for `uid`, takes over the terminating
// signals, schedules the one-second control tick and the request service on
// the listening socket (run when a client is queued, never on a timer),
// runs one tick and hands over to the main run loop. The kernel battery's
// settle waits end as soon as a terminating signal is pending. From then on
// every handler runs on the main thread, one at a time and to completion.
// Once the controller exists, every way out first switches the adapter
// input on. While the sleep notices do not hold (logind not up yet, or gone
// for a while) the daemon runs with the input on and says so in its status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "backends/backends.h"
#include "backends/sleep_notices.h"
#include "files/state_store.h"
#include "hardware/hardware.h"
#include "platform/upower.h"
#include "policy/clock.h"

namespace varnelle {

class Controller;
class DaemonTestApi;
class InstanceLock;

// The seams the daemon is made from; productionCollaborators() gives the
// real ones, a test its own.
struct DaemonCollaborators {
  // The machine the daemon controls, with `settle` as its kernel battery's
  // wait (openFollowedHardware(MachineUse::control, settle)). Throws when
  // there is none to open; nothing has been switched then.
  std::function<ControlledMachine(const SettleWait& settle)> open;
  // The state directory (and in it the one-daemon lock).
  StateStore store;
  // What the controller goes by.
  const Clock& clock;
  // The machine's sleep notices (SleepNotices::start).
  std::function<std::unique_ptr<SleepNotices>(SleepSource, SleepNotices::Event, SleepNotices::Held)>
      sleepNotices;
  // The request source: a non-blocking listening socket for `uid`'s
  // clients (vn_listen), or -1.
  std::function<int32_t(uint32_t uid)> listen;
  // Whether UPower keeps the firmware's thresholds itself (backstop.h):
  // asked over one connection for the daemon's life (UPowerFollower).
  std::function<UPowerAnswer()> askUPower;
};

// The real seams: the machine by the rule, followed; the real state
// directory; systemClock(); logind's or the SMC's notices; the control
// socket; UPower over one connection (opened at its first question).
DaemonCollaborators productionCollaborators();

class Daemon {
 public:
  Daemon(uint32_t uid, DaemonCollaborators collaborators);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts (start()) and serves the main run loop. Returns 1 when the
  // start-up fails (logged); otherwise ends from a terminating signal with
  // signalExitStatus (process.h), or for a battery out of reach with
  // kFreshStartExitStatus or kOutOfReachExitStatus.
  int run();

 private:
  friend class DaemonTestApi;

  // Everything up to the run loop's run, the first step included: false
  // when the start-up failed (logged), the input then on wherever the
  // controller had been built.
  bool start();
  // One control step; a battery found but out of this process's reach
  // (controller.h) ends the daemon.
  void step();
  // The kernel battery's wait while a value settles (hardware.h).
  void settle(double seconds);
  void sleepEvent(bool sleeping);
  void noticesHeld(bool held);
  // Any terminating signal: the input on, then the end.
  void shutdown(int signo);
  // The request service, on the listening socket.
  void serve();
  // `action` as the run loop calls it: while this daemon lives (the loop
  // keeps its power-supply events and signals after a test's daemon ended).
  std::function<void()> bound(void (Daemon::*action)());

  const uint32_t uid_;
  DaemonCollaborators with_;
  std::unique_ptr<InstanceLock> lock_;
  ControlledMachine machine_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<SleepNotices> notices_;
  int32_t socket_ = -1;
  int timer_ = -1;
  // Set once a terminating signal is being handled: from then on nothing
  // waits for a driver to settle.
  bool ending_ = false;
  // What the run loop's handlers hold, weakly (bound()).
  std::shared_ptr<Daemon*> self_;
};

// Daemon(uid, productionCollaborators()).run().
int runDaemon(uint32_t uid);

}  // namespace varnelle
