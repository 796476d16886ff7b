// The system's sleep notices that belong to the machine a process controls
// (backends.h: ControlledMachine's SleepSource), as one object the process
// owns for its life, and the time it has to switch the input on before it
// acknowledges a sleep. A process makes one (its process object holds it);
// nothing here is shared between two.
//
// Called on the main thread; the notices arrive on the main run loop.
#pragma once

#include <functional>
#include <memory>

#include "backends/backends.h"
#include "hardware/sleep_restore.h"

class LogindSleepNotices;

namespace varnelle {

// Of the time the system waits for a will-sleep acknowledgement, the share
// that the input may take to come on before it is given, leaving a margin
// for the rest of the sleep handling.
inline constexpr double kSleepRetryShare = 0.8;

class SleepNotices {
 public:
  // true: the system will sleep (acknowledged only after the return);
  // false: it has powered on.
  using Event = std::function<void(bool sleeping)>;
  // Whether the notices hold (see start()).
  using Held = std::function<void(bool held)>;

  // Registers `event` for the system's sleep and power-on notices on the
  // main run loop, from `source`, the opened machine's: systemd-logind for a
  // kernel battery, or for none found yet (logind.h), the SMC's power
  // notices for the Mac.
  //
  // `held` (may be empty) hears whether the notices hold: true from inside
  // this call when they do at once, false when they do not yet. On a Linux
  // laptop logind may come up after the helper or refuse its lock for a
  // while: the registration then stays in place, keeps trying on the main
  // run loop and tells `held` true once it holds; a loss later is told false
  // (after event(true)), a return true. Each change is logged: "Sleep
  // notices unavailable: <why>; trying again", "Sleep notices registered"
  // (the latter only after the former). Null when the registration failed
  // for good (the Mac's power notices could not be had).
  static std::unique_ptr<SleepNotices> start(SleepSource source, Event event, Held held = {});

  // Takes the registration off the run loop (logind's lock released); no
  // notice reaches `event` after this.
  ~SleepNotices();
  SleepNotices(const SleepNotices&) = delete;
  SleepNotices& operator=(const SleepNotices&) = delete;

  // Seconds from a will-sleep notice within which the input may be retried
  // before the acknowledgement: kSleepRetryShare of logind's
  // InhibitDelayMaxUSec (logind.h) where logind gives the notices, else
  // kFixedSleepRetryBound.
  double retryBound() const;

 private:
  SleepNotices(SleepSource source, Event event, Held held);
  void logindHeld(bool held, const std::string& why);

  const SleepSource source_;
  Event event_;
  Held held_;
  // Whether the notices were ever seen missing: only then is their coming
  // worth a line.
  bool missed_ = false;
  std::unique_ptr<LogindSleepNotices> logind_;
};

}  // namespace varnelle
