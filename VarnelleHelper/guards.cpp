// The recovery watchdog and the deadline process: the two guards that switch
// the charger's input back on without help from the process that switched it
// off. Both take part in sleep: each registers for the system's power notices
// and restores before a will-sleep is acknowledged. Both take the terminating
// signals on their main run loop and restore before they end: whatever ends
// a guard must not leave behind an input that it was there to switch on.
#include "guards.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "files.h"
#include "modes.h"
#include "restore.h"
#include "runloop.h"
#include "shim.h"

namespace varnelle {

void pauseFor(double seconds) {
  if (!(seconds > 0)) return;
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(seconds);
  remaining.tv_nsec = static_cast<long>((seconds - static_cast<double>(remaining.tv_sec)) * 1e9);
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool leaseStale(double now, double lease) {
  // Written so that NaN falls on the stale side: fail towards charging.
  const double age = now - lease;
  return !(age <= kLeaseAgeLimit && age >= -kLeaseAgeLimit);
}

namespace {
// Why the last pass did not trust the lease, so that the reason is logged
// once, not every two seconds; cleared by a pass that trusts it again.
std::optional<std::string> distrustLogged;
}  // namespace

void watchdogPass(Hardware& hw) {
  // The heartbeat says when this pass began, not when it ended: a restore
  // that waited on a negotiating adapter must not make it look younger.
  const double now = currentTime();
  // In a directory that someone else can write the lease may be a forgery
  // that keeps the input off with no daemon behind it: the watchdog then
  // acts as if there were no daemon and restores every pass.
  const std::optional<std::string> unsafe = checkStateDirectory();
  if (unsafe || leaseStale(now, readTime(leaseURL))) restore(hw);
  // The heartbeat is written all the same. The daemon does not trust it in
  // such a directory either, the write cannot be turned against another
  // file (exclusive temporary, no link followed, rename), and the moment
  // the directory is made safe the daemon finds a genuine fresh heartbeat.
  // A directory that is gone still ends the watchdog here, as always.
  write(now, watchdogURL);
  if (unsafe && unsafe != distrustLogged) log("Lease not trusted, input kept on: " + *unsafe);
  distrustLogged = unsafe;
}

std::unique_ptr<Hardware> watchdogHardware;

void serveFor(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  for (;;) {
    const double left = std::chrono::duration<double>(end - Clock::now()).count();
    if (!(left > 0)) return;
    mainRunLoop().runOnce(left);
  }
}

void watchdogSleepEvent(int32_t event) {
  // The lease plays no part: a daemon that died with the input off leaves a
  // lease that looks fresh for up to 12 s, and the machine must not sleep in
  // that window with the input off. A live daemon restores too; whichever
  // comes second finds the input on and writes nothing.
  if (event == 1 && watchdogHardware) restore(*watchdogHardware);
}

namespace {

// A terminating signal: the input on, then the end. With the daemon stopped
// too (both services stopped together) nobody else would switch it on.
void watchdogSignal(int signo) {
  if (watchdogHardware) restore(*watchdogHardware);
  std::exit(signalExitStatus(signo));
}

}  // namespace

int runWatchdog() {
  try {
    watchdogHardware = std::make_unique<Hardware>();
    onTerminatingSignals(mainRunLoop(), watchdogSignal);
    // Without the power notices the watchdog still guards the lease: it says
    // so once and keeps passing. Its pauses serve the run loop all the same,
    // which is where the signals arrive (a signal that comes during a pass
    // is served at the pause after it).
    if (vn_sleep_notifications(&watchdogSleepEvent) != 0) {
      log(kWatchdogSleepCallbackUnavailable);
    }
    for (;;) {
      watchdogPass(*watchdogHardware);
      serveFor(kWatchdogPause);
    }
  } catch (const std::exception& error) {
    log("Watchdog failed: " + describe(error));
  } catch (...) {
    log("Watchdog failed: unknown error");
  }
  // Released while the platform that opened it is still the one in use.
  watchdogHardware.reset();
  return 1;
}

int deadlineRestore(Hardware& hw, const Pause& pause) {
  for (int attempt = 0; attempt < kDeadlineAttempts; ++attempt) {
    if (restore(hw)) {
      log("Deadline restored adapter");
      return 0;
    }
    pause(kDeadlineRetryPause);
  }
  return 1;
}

void deadlineSleepEvent(int32_t event) {
  // The input must be on before the sleep is acknowledged; the process stays
  // armed and its deadline still comes.
  if (event == 1 && deadlineHardware) restore(*deadlineHardware);
}

namespace {

// A terminating signal: the input on, then the end. Never status 0, SIGTERM
// included: the hardware test takes 0 for a guard that stood to its deadline.
void deadlineSignal(int signo) {
  if (deadlineHardware) restore(*deadlineHardware);
  std::exit(kSignalExitBase + signo);
}

}  // namespace

int runDeadline(const std::vector<std::string>&) {
  try {
    deadlineHardware = std::make_unique<Hardware>();
    onTerminatingSignals(mainRunLoop(), deadlineSignal);
    if (vn_sleep_notifications(&deadlineSleepEvent) != 0) {
      throw ControlError(kSleepCallbackUnavailable);
    }
  } catch (const std::exception& error) {
    log(describe(error));
    return 1;
  }

  // The deadline is scheduled before "READY" goes out: a guard that says it
  // is armed without a timer would let the test switch the input off with
  // nobody bound to switch it on again. Ending from inside the timer means a
  // power event queued behind the deadline is not served, and nothing after
  // the final restore can touch the adapter.
  const int timer = mainRunLoop().addTimer(kDeadlineDelay, false,
                                           [] { std::exit(deadlineRestore(*deadlineHardware)); });
  if (timer < 0) {
    log(kDeadlineTimerUnavailable);
    return 1;
  }

  // The hardware test switches nothing before it has read this line.
  std::fputs("READY\n", stdout);
  std::fflush(stdout);

  CFRunLoopRun();
  return 1;
}

}  // namespace varnelle
