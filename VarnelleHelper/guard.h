// What the two guards share, the recovery watchdog (watchdog.h) and the
// deadline process (deadline.h): the machine each switches back on, the
// input on before every sleep, the input on before a terminating signal
// ends the process, and pauses that serve the main run loop (where the
// power notices, the signals and the notices' registration retries arrive).
// Each process keeps only what is its own: the watchdog its heartbeat and
// the lease, the deadline process its "READY" and its 15 s deadline.
// Everything runs on the process's one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "backends.h"
#include "hardware.h"
#include "sleep_notices.h"

namespace varnelle {

// The Hardware that the guard's sleep notices and terminating signals
// restore; present only in a guard process, while it runs.
extern std::unique_ptr<Hardware> guardHardware;

// The guard's power callback: on 1, the system will sleep, restores
// `guardHardware` (when present) whatever else the process is doing,
// retrying within the time the system waits (restoreBeforeSleep,
// sleepRetryBound); a restore that still fails has logged itself and the
// sleep goes ahead (the input cannot be forced on). Ignores every other
// event.
void guardSleepEvent(int32_t event);

// Registers guardSleepEvent for the power notices of the machine's `source`
// (sleepNotifications, which on a Linux laptop keeps trying on the main run
// loop until logind gives a lock, telling `held` each change). 0, or the
// registration's error.
int32_t watchSleepNotices(SleepSource source, void (*held)(bool) = nullptr);

// Takes the terminating signals (process.h) on the main run loop: each
// calls `first` (when given), restores `guardHardware` (when present), then
// ends the process with `exitStatus(signo)`.
void restoreOnTerminatingSignals(int (*exitStatus)(int signo),
                                 std::function<void()> first = nullptr);

// Serves the main run loop until `done` (when given, looked at before each
// turn of the loop, so it is what the loop serves that makes it true) says
// so or `seconds` have passed on the monotonic clock; whether `done` said
// so.
bool serveFor(double seconds, const std::function<bool()>& done = nullptr);

}  // namespace varnelle
