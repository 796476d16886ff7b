// The system's sleep notices that belong to the machine a process controls
// (backends.h: ControlledMachine's SleepSource), and the time a process has
// to switch the input on before it acknowledges a sleep.
//
// Called on the main thread.
#pragma once

#include <cstdint>

#include "backends.h"
#include "sleep_restore.h"

namespace varnelle {

// Registers `callback` for the system's sleep (1) and power-on (0) notices
// on the main run loop, from `source`, the opened machine's: systemd-logind
// for a kernel battery, or for none found yet (logind.h), the SMC's power
// notices for the Mac. The will-sleep notice is acknowledged only after the
// callback has returned. Once per process.
//
// `held` (may be null) hears whether the notices hold: true from inside
// this call when they do at once, false when they do not yet. On a Linux
// laptop logind may come up after the helper or refuse its lock for a while:
// the registration then stays in place, keeps trying on the main run loop
// and tells `held` true once it holds; a loss later is told false (after
// callback(1)), a return true. Each change is logged: "Sleep notices
// unavailable: <why>; trying again", "Sleep notices registered". 0 when the
// registration is in place, held or not; -1 when it failed for good (the
// Mac's power notices could not be had, or a second call).
int32_t sleepNotifications(SleepSource source, void (*callback)(int32_t),
                           void (*held)(bool) = nullptr);

// Of the time the system waits for a will-sleep acknowledgement, the share
// that the input may take to come on before it is given, leaving a margin
// for the rest of the sleep handling.
inline constexpr double kSleepRetryShare = 0.8;

// Seconds from a will-sleep notice within which the input may be retried
// before the acknowledgement: kSleepRetryShare of logind's
// InhibitDelayMaxUSec (logind.h) where logind gives the notices, else
// kFixedSleepRetryBound.
double sleepRetryBound();

}  // namespace varnelle
