// The guards: the processes that switch the charger's input back on when
// whoever switched it off is gone.
//
// - The recovery watchdog (`--watchdog`) runs beside the daemon, writes its
//   heartbeat every 2 s and restores the adapter whenever the daemon's lease
//   is stale. It also restores on every will-sleep notice, before the sleep
//   is acknowledged: a daemon that died with the input off leaves a lease
//   that is still fresh for up to 12 s, and a sleep in that window must not
//   find the input off. runWatchdog() (modes.h) loops over watchdogPass()
//   and serves the power notices and the terminating signals during its
//   pauses.
// - The deadline process (`--deadline`) guards the hardware test: armed, it
//   prints "READY", restores at once on a will-sleep event, and restores and
//   ends 15 s after arming.
// - Both restore before a terminating signal ends them (modes.h).
// - The hardware test (`--hardware-test`) switches the input off for about
//   eight seconds under the deadline process's guard and checks the power
//   flow both ways.
//
// The pieces below are the testable parts of those modes. Everything runs on
// the calling process's one thread; the pauses block it, except the
// watchdog's, which serves the main run loop while it waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hardware.h"
#include "records.h"

namespace varnelle {

inline constexpr double kLeaseAgeLimit = 12.0;
inline constexpr double kWatchdogPause = 2.0;
inline constexpr double kDeadlineDelay = 15.0;
inline constexpr int kDeadlineAttempts = 5;
inline constexpr double kDeadlineRetryPause = 1.0;
inline constexpr int kTestSamplesPerPhase = 8;
inline constexpr double kTestSamplePause = 1.0;

inline constexpr const char* kSleepCallbackUnavailable = "Recovery sleep callback unavailable";
inline constexpr const char* kWatchdogSleepCallbackUnavailable =
    "Watchdog sleep callback unavailable";
inline constexpr const char* kDeadlineTimerUnavailable = "Recovery deadline timer unavailable";
inline constexpr const char* kPreconditionFailed =
    "Test precondition failed: powered charger must be connected, input power > 0 and battery "
    "\u226520%. No write made.";
inline constexpr const char* kNotArmed = "Recovery process did not arm";
inline constexpr const char* kTestPassLine =
    "PASS: sustained battery discharge with AC-W connected; external input restored. Full "
    "100\u219220 cycle NOT tested.";

// Blocks the calling thread for `seconds`, resuming after signal
// interruptions. The real pause of every guard; tests pass their own.
void pauseFor(double seconds);
using Pause = std::function<void(double seconds)>;

// ---- Recovery watchdog ------------------------------------------------------

// True when the watchdog must restore: the lease is more than 12 s old, or
// more than 12 s in the future. A live daemon renews its lease every second,
// so a lease that far ahead can only be left over from a daemon that died
// after the wall clock was stepped back; waiting for the clock to catch up
// would leave the input off for as long as the step. Up to 12 s either way
// (12 exactly included) is fresh. A missing lease reads as 0 and is stale;
// anything that is not a comparable number (NaN) is stale too.
bool leaseStale(double now, double lease);

// One pass: takes the time, reads the lease, restores when it is stale (a
// failed restore has logged itself and is retried next pass), then writes
// the pass's start time as the heartbeat. In a state directory that is not
// safe (checkStateDirectory) the lease counts as stale whatever it says,
// and the first such pass logs why. Throws the heartbeat write's error.
void watchdogPass(Hardware& hw);

// The watchdog's pause between passes: serves the main run loop (the power
// notices and the terminating signals) until `seconds` have passed on the
// monotonic clock.
void serveFor(double seconds);

// The Hardware that the watchdog's sleep callback restores; present only in
// the watchdog, while runWatchdog() runs.
extern std::unique_ptr<Hardware> watchdogHardware;

// The watchdog's power callback: restores `watchdogHardware` (when present)
// on 1, the system will sleep, whatever the lease says; a failed restore has
// logged itself and the sleep goes ahead (the input cannot be forced on).
// Ignores every other event.
void watchdogSleepEvent(int32_t event);

// ---- Deadline process -----------------------------------------------------

// The deadline's action: up to five restores 1.0 s apart. Returns the exit
// status: 0 after logging "Deadline restored adapter", 1 when the fifth
// attempt and its pause have passed.
int deadlineRestore(Hardware& hw, const Pause& pause = pauseFor);

// The deadline process's power callback: restores `deadlineHardware` (when
// present) on 1, the system will sleep; ignores every other event.
void deadlineSleepEvent(int32_t event);

// ---- Hardware test ----------------------------------------------------------

// Charger connected and usable, input power above 1000 mW, charge >= 20 %.
bool testPreconditionMet(const Reading& reading);
// Input off and the battery carrying the machine although the charger is
// connected: physical, adapter and external input off, current < -100 mA,
// input < 500 mW.
bool isBatterySample(const Reading& reading);
// Input on and power flowing in: physical, adapter on, external usable,
// input > 1000 mW. Battery current plays no part.
bool isExternalSample(const Reading& reading);

// The verdict's failure text, or "" for a pass: more than 2 samples of each
// kind and a deadline process that ended with status 0.
std::string verdictFailure(int batterySamples, int externalSamples, int deadlineStatus);

// A child process running one executable with one argument, its standard
// output on a pipe; standard input and error are the parent's. The child is
// never signalled: dropping the object closes the pipe and leaves the child
// to run to its own end.
class ChildProcess {
 public:
  // Starts the executable at `path` (a file path: a relative one is taken
  // from the current directory, never looked up in PATH) with the argument
  // list {name, argument}, the default signal mask, SIGPIPE at its default
  // action and the parent's environment. Throws std::system_error carrying
  // the platform's description of why the launch failed.
  ChildProcess(const std::string& path, const std::string& name, const std::string& argument);
  // The same with `path` as the child's program name.
  ChildProcess(const std::string& path, const std::string& argument)
      : ChildProcess(path, path, argument) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One read of whatever is available, blocking until the child writes or
  // closes its output. "" at the end of the output or on an error.
  std::string readAvailable();
  // Waits for the child to end. Its exit status, or -1 when it did not exit
  // normally (a signal ended it, or it cannot be waited for).
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

// The absolute path of the running program's own file, whatever the current
// directory and PATH were when it was started. Throws std::system_error when
// the system cannot say.
std::string ownExecutable();

// The whole hardware test with `pause` between samples. The deadline process
// is the file that `deadlineProgram` names (the helper's own executable; tests
// pass a stand-in), started with `args[0]` as its program name: the name the
// helper was started by is only a name, and resolving it against the current
// directory would run whatever file of that name another user left there.
// Returns the exit status.
int hardwareTest(const std::vector<std::string>& args, const Pause& pause = pauseFor,
                 const std::function<std::string()>& deadlineProgram = ownExecutable);

}  // namespace varnelle
