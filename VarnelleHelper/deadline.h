// The deadline process (`VarnelleHelper --deadline`): the guard of the
// hardware test, which starts it and switches nothing before it has said
// "READY". Armed, it restores at once on a will-sleep event (and stays
// armed), and restores and ends 15 s after arming. A terminating signal
// restores and ends it too. The sleep and the signals are the guards'
// shared part (guard.h). Everything runs on the process's one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VarnelleHelper/guard.h"
#include "VarnelleHelper/process.h"
#include "backends/backends.h"
#include "hardware/hardware.h"
#include "policy/clock.h"

namespace varnelle {

inline constexpr double kDeadlineDelay = 15.0;
inline constexpr int kDeadlineAttempts = 5;
inline constexpr double kDeadlineRetryPause = 1.0;
// How long the process waits for the sleep notices to hold (logind coming
// up late, say) before it gives up without arming.
inline constexpr double kDeadlineNoticesWait = 10.0;

inline constexpr const char* kSleepCallbackUnavailable = "Recovery sleep callback unavailable";
inline constexpr const char* kDeadlineTimerUnavailable = "Recovery deadline timer unavailable";

// The deadline's action: up to five restores 1.0 s apart (`clock`'s
// waits). Returns the exit status: 0 after logging "Deadline restored
// adapter", 1 when the fifth attempt and its pause have passed.
int deadlineRestore(Hardware& hw, const Clock& clock = systemClock());

// What the deadline process is made from: how it opens its machine (the
// dispatch passes openGuardHardware) and the clock its retries wait on.
struct DeadlineCollaborators {
  OpenMachine open;
  const Clock& clock;
};

// The deadline process: one object that owns its collaborators and, once
// it runs, its machine and sleep notices (a Guard), for the process's life.
class DeadlineGuard {
 public:
  explicit DeadlineGuard(DeadlineCollaborators collaborators);
  ~DeadlineGuard();
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

  // Ends from its deadline with deadlineRestore's status, from a
  // terminating signal with kSignalExitBase + its number (never 0: the
  // hardware test takes 0 for a guard that stood to its deadline), and
  // returns 1 when it cannot arm (logged): among others when the sleep
  // notices do not hold within kDeadlineNoticesWait.
  int run();

 private:
  DeadlineCollaborators with_;
  std::unique_ptr<Guard> guard_;
  bool noticesHold_ = false;
};

// The mode: DeadlineGuard({openGuardHardware, systemClock()}).run().
int runDeadline(const std::vector<std::string>& args);

}  // namespace varnelle
