// Sleep and wake on a Linux laptop: systemd-logind (or elogind, which
// offers the same interface) announces them on the system bus. This is what
// IORegisterForSystemPower gives on the Mac, with the same contract as the
// shim's vn_sleep_notifications: one plain callback, 1 when the system will
// sleep, 0 when it has powered on, served on the process's main run loop.
//
// The acknowledgement is a delay inhibitor lock ("sleep", "delay") taken from
// logind: logind holds a sleep back until every such lock is released (or
// its InhibitDelayMaxSec, 5 s by default, has passed), so the lock is
// released only after callback(1) has returned, and a new one is taken
// before callback(0): the caller never runs awake without one. The system
// bus is the one sd-bus finds: DBUS_SYSTEM_BUS_ADDRESS, or the standard
// socket.
//
// Losing logind later (the bus or logind restarted, or no lock to be had
// after a wake) is reported as callback(1) once: the caller keeps the input on
// and its cycle suspended until a new connection holds a new lock, which is
// reported as callback(0). A connection made while logind is already
// preparing for sleep has missed that sleep's notice: it gives its lock back
// at once and counts as asleep until logind announces the wake.
//
// The callback is only ever called with a value other than the last one
// reported: a repeated notice changes nothing for the caller.
//
// One thread: everything runs on the run loop's thread, each step to
// completion; the callback runs inside such a step and must not serve the
// loop itself. Each bus call waits at most a few seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runloop.h"

// Registers `callback` for sleep (1) and power-on (0) on the main run loop.
// 0 on success; -1 when there is no system bus, no logind on it, or logind
// gives no lock (nothing is left registered then). Once per process: a call
// after a success returns -1 and leaves that registration as it is. The
// registration lasts until the process ends.
int32_t logind_sleep_notifications(void (*callback)(int32_t));

// The registration behind logind_sleep_notifications, on any run loop and
// with its own timing, so that tests can make one per case and end it.
class LogindSleepNotices {
 public:
  struct Timing {
    double callTimeout = 3.0;    // seconds any one bus call may take
    double retryInterval = 3.0;  // seconds between attempts to get logind back
  };

  // Connects, subscribes to logind's sleep announcements and takes the delay
  // lock. nullptr when any of it fails; nothing is left behind then.
  static std::unique_ptr<LogindSleepNotices> start(RunLoop& loop,
                                                   std::function<void(int32_t)> callback,
                                                   Timing timing);
  // Releases the lock, leaves the bus and takes everything off the run loop;
  // the callback is not called.
  ~LogindSleepNotices();
  LogindSleepNotices(const LogindSleepNotices&) = delete;
  LogindSleepNotices& operator=(const LogindSleepNotices&) = delete;

  struct Impl;

 private:
  explicit LogindSleepNotices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
