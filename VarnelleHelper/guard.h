// What the two guards share, the recovery watchdog (watchdog.h) and the
// deadline process (deadline.h): a Guard, the one object that owns the
// machine such a process switches back on and its sleep notices for the
// process's life, and switches the input on before every sleep and before
// a terminating signal ends the process; and pauses that serve the main run
// loop (where the power notices, the signals and the notices' registration
// retries arrive). Each process keeps only what is its own: the watchdog
// its heartbeat and the lease, the deadline process its "READY" and its
// 15 s deadline. Everything runs on the process's one thread.
#pragma once

#include <functional>
#include <memory>

#include "backends/backends.h"
#include "backends/sleep_notices.h"
#include "hardware/hardware.h"

namespace varnelle {

class GuardTestApi;

class Guard {
 public:
  // The exit status a terminating signal ends the process with.
  using ExitStatus = std::function<int(int signo)>;

  // Owns `machine` (its Hardware must be there) for as long as the guard
  // lives; registers for nothing yet.
  explicit Guard(ControlledMachine machine);
  // Takes nothing back from the run loop: a signal after this still ends
  // the process with its status, restoring nothing.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  Hardware& hardware() { return *state_->hardware; }

  // Registers for the power notices of the machine's source (SleepNotices,
  // which on a Linux laptop keeps trying on the main run loop until logind
  // gives a lock, telling `held` each change). On each will-sleep the input
  // is switched on whatever else the process is doing, retrying within the
  // time the system waits (restoreBeforeSleep, SleepNotices::retryBound); a
  // restore that still fails has logged itself and the sleep goes ahead
  // (the input cannot be forced on). False when the registration failed for
  // good; once per guard (a second call changes nothing and says false).
  bool watchSleepNotices(SleepNotices::Held held = {});

  // Takes the terminating signals (process.h) on the main run loop: each
  // calls `first` (when given), restores the machine, then ends the
  // process with `exitStatus(signo)`.
  void restoreOnTerminatingSignals(ExitStatus exitStatus, std::function<void()> first = nullptr);

 private:
  friend class GuardTestApi;
  void sleepEvent(bool sleeping);

  // Shared with the signal handlers, which outlive the guard on the run
  // loop (they hold it weakly).
  struct State {
    std::unique_ptr<Hardware> hardware;
    std::function<void()> first;
  };
  std::shared_ptr<State> state_;
  SleepSource source_;
  std::unique_ptr<SleepNotices> notices_;
  bool registered_ = false;
};

// Serves the main run loop until `done` (when given, looked at before each
// turn of the loop, so it is what the loop serves that makes it true) says
// so or `seconds` have passed on the monotonic clock; whether `done` said
// so.
bool serveFor(double seconds, const std::function<bool()>& done = nullptr);

}  // namespace varnelle
