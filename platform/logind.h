// Sleep and wake on a Linux laptop: systemd-logind (or elogind, which
// offers the same interface) announces them on the system bus. This is what
// IORegisterForSystemPower gives on the Mac, with the same contract as the
// shim's vn_sleep_notices: one callback, 1 when the system will sleep, 0
// when it has powered on, served on the run loop it was given.
//
// The acknowledgement is a delay inhibitor lock ("sleep", "delay") taken from
// logind: logind holds a sleep back until every such lock is released (or
// its InhibitDelayMaxSec, 5 s by default, has passed), so the lock is
// released only after callback(1) has returned, and a new one is taken
// before callback(0): the caller never runs awake without one. The system
// bus is the one sd-bus finds: DBUS_SYSTEM_BUS_ADDRESS, or the standard
// socket.
//
// Logind may also come up after the caller (the units' order does not
// promise it), or answer and refuse the lock for a while. The registration
// is then in place all the same and keeps trying every few seconds, as after
// losing logind (below); `held` tells the caller whether a lock is held, so
// that it can keep the input on until one is.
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
// Whose word counts: any local user may send a signal to any connection on
// the system bus, and a connection's process is no secret. A sleep or wake
// is believed only from the unique name that owned logind's name when the
// connection asked the bus (before taking the lock), and logind's leaving
// only from the bus itself (sender org.freedesktop.DBus, which the bus never
// lets a client write); neither when addressed to one connection, since
// logind and the bus announce to everyone. Anything else changes nothing.
//
// One thread: everything runs on the run loop's thread, each step to
// completion; the callback runs inside such a step and must not serve the
// loop itself. Each bus call waits at most a few seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/runloop.h"

// The registration, on any run loop and with its own timing: a process
// holds one on its main run loop for its life (its sleep notices,
// VarnelleHelper/backends/sleep_notices.h), a test one per case.
class LogindSleepNotices {
 public:
  struct Timing {
    double callTimeout = 3.0;    // seconds any one bus call may take
    double retryInterval = 3.0;  // seconds between attempts to get logind back
  };

  // Told whether a lock is held, and why not (no system bus, no logind on
  // it, logind refused the lock, or the connection was lost). The first
  // attempt's outcome is told from inside start(); after that only changes
  // are told, from the run loop.
  using Held = std::function<void(bool held, const std::string& why)>;

  // Connects, subscribes to logind's sleep announcements and takes the delay
  // lock; when any of it fails, nothing of the attempt is left behind and
  // the next is made retryInterval later, on `loop`. `held` hears the first
  // attempt's outcome from inside this call, then every change. Never null.
  static std::unique_ptr<LogindSleepNotices> start(RunLoop& loop,
                                                   std::function<void(int32_t)> callback,
                                                   Timing timing, Held held = {});
  // How long logind holds a sleep for a delay lock, in seconds: its
  // InhibitDelayMaxUSec as this registration last read it (on each
  // connection), or logind's default of 5 s before any answer.
  double delayLimit() const;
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
