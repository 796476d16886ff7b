// logind.h over sd-bus. One connection to the system bus at a time, served
// on the run loop: its descriptor is a source, and a one-shot timer covers
// sd-bus's own deadline when it has one (a message read ahead during a
// call, an authentication in progress). Every call is synchronous with a
// short time-out, so the loop is never held for long.
//
// The connection's life:
//
//   connect: subscribe to PrepareForSleep and to logind's name changing
//            hands, ask the bus who owns logind's name, then take the delay
//            lock (subscribing first, so that no announcement and no change
//            of hands can fall between the lock and the subscription);
//   PrepareForSleep(true):  report 1, then release the lock;
//   PrepareForSleep(false): take a new lock, then report 0;
//   lost (the bus closed, logind left it, no lock after a wake):
//            report 1, release the lock, close the connection, and try
//            again every few seconds; a new connection with a new lock
//            reports 0.
//
// A first connection that fails (logind not up yet, or refusing the lock)
// is retried the same way; the caller learns from `held` whether a lock is
// held at each moment.
//
// The match rules only subscribe: dbus-daemon hands over a signal addressed
// to us whatever they say, and sd-bus cannot tell a well-known sender on its
// own side. So each handler first checks the message (broadcastFrom() in
// bus_signals_linux.h): PrepareForSleep from logind's unique name as asked
// at connect, and NameOwnerChanged from the bus driver, both without a
// destination; a change of hands of that unique name is logind lost.

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "platform/bus_signals_linux.h"
#include "platform/logind.h"

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "Varnelle";
constexpr const char* kWhy = "Switching the charger input back on before sleep";
// logind's own default for InhibitDelayMaxUSec.
constexpr double kDefaultDelayLimit = 5.0;
// Only a change of hands of logind's name matters. The rules only subscribe:
// they keep other broadcasts away, but a signal addressed to us arrives
// whatever they say, and sd-bus cannot match a well-known sender itself, so
// the handlers check who sent it (broadcastFrom(), bus_signals_linux.h).
constexpr const char* kOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";

uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

struct LogindSleepNotices::Impl {
  RunLoop& loop;
  std::function<void(int32_t)> callback;
  Timing timing;
  Held held;

  sd_bus* bus = nullptr;
  int busFd = -1;  // a source on the loop while `bus` is open
  int lock = -1;   // the delay lock; ours alone (close-on-exec)
  int busTimer = -1;
  int retryTimer = -1;
  int reportTimer = -1;
  bool suspended = false;  // the last report was 1
  bool lost = false;       // set by a handler, acted on once sd-bus has returned
  std::string lostWhy;     // why, for `held`
  bool told = false;       // `held` has heard something
  bool holding = false;    // what it heard last
  double delayLimit = kDefaultDelayLimit;
  // logind's unique name on this connection, asked before the lock: the one
  // sender whose PrepareForSleep is believed.
  std::string logindOwner;

  Impl(RunLoop& runLoop, std::function<void(int32_t)> onChange, Timing timings, Held onHeld)
      : loop(runLoop), callback(std::move(onChange)), timing(timings), held(std::move(onHeld)) {}

  ~Impl() {
    for (int timer : {busTimer, retryTimer, reportTimer})
      if (timer >= 0) loop.cancelTimer(timer);
    closeConnection();
    releaseLock();
  }

  void report(int32_t value) {
    // A sleep found under way at the start is told first, so that the caller
    // hears every change in the order it happened.
    if (reportTimer >= 0) {
      loop.cancelTimer(reportTimer);
      reportTimer = -1;
      deliver(1);
    }
    deliver(value);
  }

  void tell(bool now, const std::string& why) {
    if (told && now == holding) return;
    told = true;
    holding = now;
    if (held) held(now, why);
  }

  void deliver(int32_t value) {
    if ((value == 1) == suspended) return;  // nothing new for the caller
    suspended = value == 1;
    if (callback) callback(value);
  }

  // Who owns logind's name now, into logindOwner; false with `why` when
  // nobody does (logind is not up) or the bus does not say.
  bool readLogindOwner(std::string* why) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    int r = sd_bus_call_method(bus, kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner",
                               &error, &reply, "s", kLogind);
    if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
    if (r >= 0) {
      logindOwner = owner;
    } else if (sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
      *why = "no sleep lock from logind: logind is not on the system bus";
    } else {
      *why = std::string("no sleep lock from logind: ") +
             (sd_bus_error_is_set(&error) && error.message != nullptr ? error.message
                                                                      : std::strerror(-r));
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0;
  }

  // `why` (may be null) says what failed: logind absent, or its refusal.
  bool takeLock(std::string* why = nullptr) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int fd = -1;
    int r = sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "Inhibit", &error, &reply,
                               "ssss", "sleep", kWho, kWhy, "delay");
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The reply owns the descriptor it carried. Our copy must not pass to
    // a child: a child holding it would hold every sleep back.
    if (r >= 0) lock = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lock < 0 && why != nullptr) {
      *why = std::string("no sleep lock from logind: ") +
             (sd_bus_error_is_set(&error) && error.message != nullptr
                  ? error.message
                  : std::strerror(r < 0 ? -r : errno));
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return lock >= 0;
  }

  // How long logind will hold a sleep for our lock; the last value stays
  // when it cannot be read.
  void readDelayLimit() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint64_t microseconds = 0;
    if (sd_bus_get_property_trivial(bus, kLogind, kLogindPath, kManager, "InhibitDelayMaxUSec",
                                    &error, 't', &microseconds) >= 0 &&
        microseconds > 0) {
      delayLimit = static_cast<double>(microseconds) / 1e6;
    }
    sd_bus_error_free(&error);
  }

  void releaseLock() {
    if (lock < 0) return;
    close(lock);
    lock = -1;
  }

  // logind's own word on whether a sleep is under way; false when it cannot
  // be had (the caller then counts the connection as failed).
  bool readPreparingForSleep(bool* preparing) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int value = 0;
    int r = sd_bus_get_property_trivial(bus, kLogind, kLogindPath, kManager, "PreparingForSleep",
                                        &error, 'b', &value);
    sd_bus_error_free(&error);
    *preparing = value != 0;
    return r >= 0;
  }

  // A new connection that holds the lock, or false with nothing left open
  // and `why` saying what failed. `preparing`: logind was already preparing
  // for sleep, so its notice was missed; the lock is then given back at once.
  bool connect(bool* preparing, std::string* why) {
    lost = false;
    int r = sd_bus_open_system(&bus);
    bool done = r >= 0;
    if (!done) *why = std::string("no system bus: ") + std::strerror(-r);
    done = done &&
           sd_bus_set_method_call_timeout(
               bus, static_cast<uint64_t>(std::llround(timing.callTimeout * 1e6))) >= 0 &&
           sd_bus_match_signal(bus, nullptr, kLogind, kLogindPath, kManager, "PrepareForSleep",
                               onPrepareForSleep, this) >= 0 &&
           sd_bus_add_match(bus, nullptr, kOwnerRule, onOwnerChanged, this) >= 0;
    if (r >= 0 && !done) *why = "no subscription to logind's sleep announcements";
    // Asked after subscribing: a change of hands from then on is heard.
    if (done && !readLogindOwner(why)) done = false;
    if (done && !takeLock(why)) done = false;
    if (done && !readPreparingForSleep(preparing)) {
      done = false;
      *why = "logind did not say whether a sleep is under way";
    }
    if (done) readDelayLimit();
    if (done) busFd = sd_bus_get_fd(bus);
    if (done && busFd < 0) {
      done = false;
      *why = "no descriptor for the system bus";
    }
    if (!done) {
      releaseLock();
      closeConnection();
      return false;
    }
    if (*preparing) releaseLock();
    loop.addSource(busFd, [this] { pump(); });
    return true;
  }

  void closeConnection() {
    logindOwner.clear();
    if (busFd >= 0) loop.removeSource(busFd);
    busFd = -1;
    if (busTimer >= 0) loop.cancelTimer(busTimer);
    busTimer = -1;
    bus = sd_bus_flush_close_unref(bus);
  }

  // Everything sd-bus has to do now, then its next deadline on the loop.
  void pump() {
    if (bus == nullptr) return;
    int r;
    do r = sd_bus_process(bus, nullptr);
    while (r > 0 && !lost);
    if (r < 0 || lost || sd_bus_is_open(bus) <= 0) {
      if (!lost) lostWhy = "the system bus connection ended";
      dropConnection();
      return;
    }
    armBusTimer();
  }

  void armBusTimer() {
    if (busTimer >= 0) loop.cancelTimer(busTimer);
    busTimer = -1;
    uint64_t due = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &due) < 0 || due == UINT64_MAX) return;
    uint64_t now = monotonicMicroseconds();
    double wait = due > now ? static_cast<double>(due - now) / 1e6 : 0.0;
    busTimer = loop.addTimer(wait, false, [this] {
      busTimer = -1;
      pump();
    });
  }

  // Fail towards charging: the caller hears "sleep" before the lock goes,
  // then the connection is retried until logind is back.
  void dropConnection() {
    report(1);
    releaseLock();
    closeConnection();
    tell(false, lostWhy);
    scheduleRetry();
  }

  void scheduleRetry() {
    retryTimer = loop.addTimer(timing.retryInterval, false, [this] {
      retryTimer = -1;
      reconnect();
    });
  }

  void reconnect() {
    bool preparing = false;
    std::string why;
    if (!connect(&preparing, &why)) {
      tell(false, why);
      scheduleRetry();
      return;
    }
    tell(true, "");
    // A sleep under way was missed: the caller counts as asleep until the
    // wake (a caller that never held a lock hears of it only now).
    report(preparing ? 1 : 0);
    pump();  // what arrived while connecting, in order after the report
  }

  static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    if (!broadcastFrom(message, self->logindOwner)) return 0;
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    if (sleeping) {
      self->report(1);
      self->releaseLock();  // the acknowledgement: only now may the system sleep
    } else if (self->lock >= 0 || self->takeLock()) {
      self->report(0);
    } else {
      // Resuming without a lock would let the next sleep go unannounced:
      // stay asleep for the caller and try again as after a loss.
      self->lost = true;
      self->lostWhy = "no new sleep lock from logind after the wake";
    }
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    if (!broadcastFrom(message, kBusDriver)) return 0;
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    // The owner our lock came from has left. A change announced before we
    // asked who owns the name (one that had it before, or gained it from
    // nobody) is one we had no lock from.
    if (std::strcmp(name, kLogind) == 0 && !self->logindOwner.empty() &&
        self->logindOwner == oldOwner) {
      self->logindOwner = newOwner;
      self->lost = true;
      self->lostWhy = "logind left the system bus";
    }
    return 0;
  }
};

LogindSleepNotices::LogindSleepNotices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LogindSleepNotices::~LogindSleepNotices() = default;

std::unique_ptr<LogindSleepNotices> LogindSleepNotices::start(RunLoop& loop,
                                                              std::function<void(int32_t)> callback,
                                                              Timing timing, Held held) {
  auto impl = std::make_unique<Impl>(loop, std::move(callback), timing, std::move(held));
  Impl* self = impl.get();
  bool preparing = false;
  std::string why;
  if (!self->connect(&preparing, &why)) {
    // logind may not be up yet: the same patience as after losing it.
    self->tell(false, why);
    self->scheduleRetry();
  } else {
    self->tell(true, "");
    if (preparing) {
      // Started while a sleep is under way: the caller hears of it from the
      // loop, as it hears of every other sleep, never from inside this call.
      self->reportTimer = loop.addTimer(0, false, [self] { self->report(1); });
    }
    self->armBusTimer();  // what arrived while connecting is served on the loop
  }
  return std::unique_ptr<LogindSleepNotices>(new LogindSleepNotices(std::move(impl)));
}

double LogindSleepNotices::delayLimit() const {
  return impl_->delayLimit;
}
