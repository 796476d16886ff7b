// Sleep notices from logind, against a system bus and a mock logind of each
// test's own (dbus-daemon on a socket in a scratch directory, and
// python3-dbusmock's logind template on it); DBUS_SYSTEM_BUS_ADDRESS points
// there for the whole case, so the host's bus is never reached. They show
// what the caller relies on: the lock is taken at registration, a sleep is
// acknowledged only after the callback has returned, a wake takes a new lock,
// a registration without a lock to be had waits for one (logind may come up
// after the helper), losing the bus or logind fails towards charging until
// both are back, and a signal that only looks like logind's or the bus's
// changes nothing. The bus here allows everything (the tests run as whoever
// builds); the end-to-end tests meet the forgeries on the real policy.

#include "platform/logind.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process_testing.h"
#include "tests/support/test_bus.h"

namespace {

using support::waitFor;

using Clock = std::chrono::steady_clock;

// Short, so that the cases that lose logind need not wait long for its return.
constexpr LogindSleepNotices::Timing kTiming{3.0, 0.2};

struct Inhibitor {
  std::string what, who, why, mode;
};

// Our lock as logind lists it.
bool isOurs(const Inhibitor& inhibitor) {
  return inhibitor.what == "sleep" && inhibitor.who == "Varnelle" && inhibitor.mode == "delay" &&
         inhibitor.why == "Switching the charger input back on before sleep";
}

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// What a stranger may make look like logind's or the bus's word.
enum class Forged { sleep, wake, logindLeft };

// A bus client of the test's own, for one question at a time.
class Client {
 public:
  Client() {
    if (sd_bus_open_system(&bus_) < 0) bus_ = nullptr;
    if (bus_ != nullptr) sd_bus_set_method_call_timeout(bus_, 5000000);
  }
  ~Client() { sd_bus_flush_close_unref(bus_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The unique name that owns logind's name; "" when none does.
  std::string logindOwner() {
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    const bool owned = bus_ != nullptr &&
                       sd_bus_call_method(bus_, kBus, kBusPath, kBus, "GetNameOwner", nullptr,
                                          &reply, "s", "org.freedesktop.login1") >= 0 &&
                       sd_bus_message_read(reply, "s", &owner) >= 0;
    std::string name = owned ? owner : "";
    sd_bus_message_unref(reply);
    return name;
  }
  bool ownerOfLogind() { return !logindOwner().empty(); }

  // The other connections of this process, the registration's among them,
  // found as any user may find them: the bus's names, and the process
  // behind each.
  std::vector<std::string> connectionsOfThisProcess() {
    std::vector<std::string> found;
    sd_bus_message* reply = nullptr;
    const char* self = nullptr;
    char** names = nullptr;
    if (bus_ != nullptr && sd_bus_get_unique_name(bus_, &self) >= 0 &&
        sd_bus_call_method(bus_, kBus, kBusPath, kBus, "ListNames", nullptr, &reply, "") >= 0 &&
        sd_bus_message_read_strv(reply, &names) >= 0) {
      for (char** name = names; *name != nullptr; ++name) {
        sd_bus_message* pid = nullptr;
        uint32_t value = 0;
        if ((*name)[0] == ':' && std::string(*name) != self &&
            sd_bus_call_method(bus_, kBus, kBusPath, kBus, "GetConnectionUnixProcessID", nullptr,
                               &pid, "s", *name) >= 0 &&
            sd_bus_message_read(pid, "u", &value) >= 0 &&
            value == static_cast<uint32_t>(getpid())) {
          found.emplace_back(*name);
        }
        sd_bus_message_unref(pid);
      }
    }
    if (names != nullptr) {
      for (char** name = names; *name != nullptr; ++name) free(*name);
      free(static_cast<void*>(names));
    }
    sd_bus_message_unref(reply);
    return found;
  }

  // What any user may send: a signal that looks like logind's sleep (true)
  // or wake announcement, or like the bus saying logind has left (its
  // current owner given up, as the bus would word it), addressed to
  // `destination`.
  bool forge(const std::string& destination, Forged what) {
    sd_bus_message* signal = nullptr;
    int r = -1;
    if (bus_ != nullptr && what == Forged::logindLeft) {
      const std::string owner = logindOwner();
      r = sd_bus_message_new_signal(bus_, &signal, kBusPath, kBus, "NameOwnerChanged");
      if (r >= 0)
        r = sd_bus_message_append(signal, "sss", "org.freedesktop.login1", owner.c_str(), "");
    } else if (bus_ != nullptr) {
      r = sd_bus_message_new_signal(bus_, &signal, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "PrepareForSleep");
      if (r >= 0) r = sd_bus_message_append(signal, "b", what == Forged::sleep ? 1 : 0);
    }
    if (r >= 0) r = sd_bus_message_set_destination(signal, destination.c_str());
    if (r >= 0) r = sd_bus_send(bus_, signal, nullptr);
    if (r >= 0) r = sd_bus_flush(bus_);
    sd_bus_message_unref(signal);
    return r >= 0;
  }

  // false when logind did not answer.
  bool inhibitors(std::vector<Inhibitor>* list) {
    list->clear();
    sd_bus_message* reply = nullptr;
    bool answered = bus_ != nullptr &&
                    sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "ListInhibitors", nullptr,
                                       &reply, "") >= 0 &&
                    sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0;
    const char *what, *who, *why, *mode;
    uint32_t uid, pid;
    while (answered &&
           sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
      list->push_back({what, who, why, mode});
    }
    sd_bus_message_unref(reply);
    return answered;
  }

  // From now on the mock logind refuses every lock, as logind does when
  // policy forbids it.
  bool refuseLocks() {
    return bus_ != nullptr &&
           sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.DBus.Mock", "AddMethod", nullptr, nullptr, "sssss",
                              "org.freedesktop.login1.Manager", "Inhibit", "ssss", "h",
                              "raise dbus.exceptions.DBusException('refused', "
                              "name='org.freedesktop.DBus.Error.AccessDenied')") >= 0;
  }

  // logind's InhibitDelayMaxUSec, which the mock lacks until it is added.
  bool setDelayLimit(uint64_t microseconds) {
    sd_bus_message* call = nullptr;
    bool set = bus_ != nullptr &&
               sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.login1",
                                              "/org/freedesktop/login1",
                                              "org.freedesktop.DBus.Mock", "AddProperty") >= 0 &&
               sd_bus_message_append(call, "ssv", "org.freedesktop.login1.Manager",
                                     "InhibitDelayMaxUSec", "t", microseconds) >= 0 &&
               sd_bus_call(bus_, call, 0, nullptr, nullptr) >= 0;
    sd_bus_message_unref(call);
    return set;
  }

  // logind's own sleep (true) or wake announcement, but addressed to
  // `destination` alone, which logind never does.
  bool announceTo(const std::string& destination, bool sleeping) {
    sd_bus_message* call = nullptr;
    bool sent =
        bus_ != nullptr &&
        sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                                       "EmitSignalDetailed") >= 0 &&
        sd_bus_message_append(call, "sss", "org.freedesktop.login1.Manager", "PrepareForSleep",
                              "b") >= 0 &&
        sd_bus_message_append(call, "av", 1, "b", sleeping ? 1 : 0) >= 0 &&
        sd_bus_message_append(call, "a{sv}", 1, "destination", "s", destination.c_str()) >= 0 &&
        sd_bus_call(bus_, call, 0, nullptr, nullptr) >= 0;
    sd_bus_message_unref(call);
    return sent;
  }

  // The mock's way of making logind announce a sleep (true) or a wake.
  bool announce(bool sleeping) {
    sd_bus_message* call = nullptr;
    bool sent = bus_ != nullptr &&
                sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.login1",
                                               "/org/freedesktop/login1",
                                               "org.freedesktop.DBus.Mock", "EmitSignal") >= 0 &&
                sd_bus_message_append(call, "sss", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", "b") >= 0 &&
                sd_bus_message_append(call, "av", 1, "b", sleeping ? 1 : 0) >= 0 &&
                sd_bus_call(bus_, call, 0, nullptr, nullptr) >= 0;
    sd_bus_message_unref(call);
    return sent;
  }

 private:
  sd_bus* bus_ = nullptr;
};

// How many of our locks logind holds; -1 when it does not answer.
int ourLocks() {
  std::vector<Inhibitor> list;
  if (!Client().inhibitors(&list)) return -1;
  return static_cast<int>(std::count_if(list.begin(), list.end(), isOurs));
}

class LogindSleepNoticesTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (const std::string missing = support::testBusMissing(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    bus_ = std::make_unique<support::TestSystemBus>("varnelle-logind",
                                                    VARNELLE_HARNESS_DIR "/system-bus.conf");
    startBus();
    startLogind();
  }

  void TearDown() override {
    registration_.reset();
    logind_.reset();
    bus_.reset();
  }

  void startBus() { ASSERT_EQ(bus_->start(), ""); }
  void stopBus() { bus_->stop(); }

  // The mock logind; `parameters`: the template's, as JSON.
  void startLogind(const std::string& parameters = "") {
    std::vector<std::string> argv{support::kPython, "-m",         "dbusmock",
                                  "--system",       "--template", "logind"};
    if (!parameters.empty()) argv.insert(argv.end(), {"--parameters", parameters});
    logind_ = std::make_unique<support::Process>(argv, bus_->log());
    ASSERT_TRUE(logind_->started());
    ASSERT_TRUE(waitFor([] { return Client().ownerOfLogind(); }, 30))
        << "the mock logind did not come up";
  }
  void stopLogind() { logind_.reset(); }

  // Serves the loop until `done`, or false after a generous limit (a loaded
  // machine slows the test down rather than failing it).
  template <typename Predicate>
  bool serveUntil(Predicate done, double seconds = 20) {
    const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (Clock::now() > limit) return false;
      loop_.runOnce(0.05);
    }
    return true;
  }
  // Serves the loop for `seconds`, whatever happens.
  void serveFor(double seconds) {
    serveUntil([] { return false; }, seconds);
  }

  void start() {
    registration_ = LogindSleepNotices::start(
        loop_, [this](int32_t value) { notice(value); }, kTiming,
        [this](bool held, const std::string& why) {
          told.push_back({held, why});
        });
    ASSERT_NE(registration_, nullptr);
  }

  // What `held` was told: held or not, and why not.
  struct Told {
    bool held;
    std::string why;
  };
  std::vector<Told> told;
  std::vector<bool> toldHeld() const {
    std::vector<bool> held;
    for (const Told& t : told) held.push_back(t.held);
    return held;
  }

  // The callback: records the value and, for a sleep, how many of our locks
  // logind held while the callback was running.
  void notice(int32_t value) {
    heard.push_back(value);
    if (value == 1) locksHeldInSleepCallback.push_back(ourLocks());
  }

  std::vector<int32_t> heard;
  std::vector<int> locksHeldInSleepCallback;
  RunLoop loop_;
  std::unique_ptr<LogindSleepNotices> registration_;

 private:
  std::unique_ptr<support::TestSystemBus> bus_;
  std::unique_ptr<support::Process> logind_;
};

using Notices = std::vector<int32_t>;

TEST_F(LogindSleepNoticesTest, RegistrationTakesOneSleepDelayLock) {
  ASSERT_EQ(ourLocks(), 0);
  start();
  std::vector<Inhibitor> list;
  ASSERT_TRUE(Client().inhibitors(&list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].what, "sleep");
  EXPECT_EQ(list[0].who, "Varnelle");
  EXPECT_EQ(list[0].why, "Switching the charger input back on before sleep");
  EXPECT_EQ(list[0].mode, "delay");
  serveFor(0.3);
  EXPECT_EQ(heard, Notices{}) << "registering reports nothing";
}

TEST_F(LogindSleepNoticesTest, SleepIsAcknowledgedOnlyAfterTheCallbackAndWakeTakesANewLock) {
  start();
  // A child started afterwards (the hardware test starts its guard) must
  // not hold the lock: it would hold every sleep back.
  support::Process child({"sleep", "60"}, "/dev/null");
  ASSERT_TRUE(child.started());

  ASSERT_TRUE(Client().announce(true));
  ASSERT_TRUE(serveUntil([&] { return !heard.empty(); })) << "no sleep notice";
  EXPECT_EQ(heard, Notices{1});
  EXPECT_EQ(locksHeldInSleepCallback, std::vector<int>{1})
      << "the lock must still be held while the callback runs";
  EXPECT_TRUE(waitFor([] { return ourLocks() == 0; }, 10))
      << "the lock is released once the callback has returned, child or no child";
  EXPECT_TRUE(child.running());

  ASSERT_TRUE(Client().announce(false));
  ASSERT_TRUE(serveUntil([&] { return heard.size() == 2; })) << "no wake notice";
  EXPECT_EQ(heard, (Notices{1, 0}));
  EXPECT_EQ(ourLocks(), 1) << "a wake takes a new lock";

  // A second wake announcement changes nothing: no notice, no second lock.
  ASSERT_TRUE(Client().announce(false));
  serveFor(0.5);
  EXPECT_EQ(heard, (Notices{1, 0}));
  EXPECT_EQ(ourLocks(), 1);

  // And the next sleep is acknowledged the same way.
  ASSERT_TRUE(Client().announce(true));
  ASSERT_TRUE(serveUntil([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard, (Notices{1, 0, 1}));
  EXPECT_EQ(locksHeldInSleepCallback, (std::vector<int>{1, 1}));
  EXPECT_TRUE(waitFor([] { return ourLocks() == 0; }, 10));
}

// logind may come up after the helper, or refuse locks for a while: the
// registration is in place all the same, says why it holds no lock, and once
// logind gives one it holds it and hears the next sleep, with no notice
// before (the caller was never told of a sleep).
TEST_F(LogindSleepNoticesTest, WithoutABusALogindOrALockTheRegistrationWaitsForOne) {
  struct Case {
    const char* what;
    void (*prepare)(LogindSleepNoticesTest*);
    void (*mend)(LogindSleepNoticesTest*);
    const char* why;  // how the reason begins
  };
  const Case cases[] = {
      {"no logind on the bus", [](LogindSleepNoticesTest* t) { t->stopLogind(); },
       [](LogindSleepNoticesTest* t) { t->startLogind(); },
       "no sleep lock from logind: logind is not on the system bus"},
      {"logind refuses the lock",
       [](LogindSleepNoticesTest* t) {
         t->stopLogind();
         t->startLogind();
         EXPECT_TRUE(Client().refuseLocks());
       },
       [](LogindSleepNoticesTest* t) {
         t->stopLogind();
         t->startLogind();
       },
       "no sleep lock from logind: "},
      {"no bus",
       [](LogindSleepNoticesTest* t) {
         t->stopLogind();
         t->stopBus();
       },
       [](LogindSleepNoticesTest* t) {
         t->startBus();
         t->startLogind();
       },
       "no system bus: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    told.clear();
    locksHeldInSleepCallback.clear();
    c.prepare(this);
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(told.size(), 1u) << "the first attempt's outcome, from inside the call";
    EXPECT_FALSE(told[0].held);
    EXPECT_EQ(told[0].why.rfind(c.why, 0), 0u) << told[0].why;
    serveFor(5 * kTiming.retryInterval);  // several attempts fail
    EXPECT_EQ(toldHeld(), std::vector<bool>{false}) << "told once however many attempts fail";
    EXPECT_EQ(heard, Notices{});

    c.mend(this);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(serveUntil([&] { return told.size() == 2; })) << "no lock once logind gives one";
    EXPECT_EQ(toldHeld(), (std::vector<bool>{false, true}));
    EXPECT_EQ(ourLocks(), 1);
    EXPECT_EQ(heard, Notices{}) << "the caller was never told of a sleep";

    ASSERT_TRUE(Client().announce(true));
    ASSERT_TRUE(serveUntil([&] { return !heard.empty(); })) << "the late lock hears the sleep";
    EXPECT_EQ(locksHeldInSleepCallback, std::vector<int>{1});
    EXPECT_TRUE(waitFor([] { return ourLocks() == 0; }, 10));
    registration_.reset();
    stopLogind();
    startLogind();  // a clean logind for the next case
    if (HasFatalFailure()) return;
  }
}

// How long logind holds a sleep for a lock: its InhibitDelayMaxUSec, read on
// connecting; its default of 5 s when logind does not say.
TEST_F(LogindSleepNoticesTest, TheDelayLimitIsLogindsOwn) {
  start();
  EXPECT_EQ(registration_->delayLimit(), 5.0) << "the mock does not say";
  registration_.reset();
  ASSERT_TRUE(Client().setDelayLimit(2500000));
  start();
  EXPECT_EQ(registration_->delayLimit(), 2.5);
}

// Losing the bus or logind after registration: "sleep" once, however long
// it takes, then "powered on" with a new lock once both are back, and the
// next sleep is acknowledged on the new connection.
TEST_F(LogindSleepNoticesTest, LosingLogindFailsTowardsChargingUntilItIsBack) {
  struct Case {
    const char* what;
    bool bus;  // the whole bus goes, or logind alone
  };
  for (const Case& c : {Case{"the bus restarted", true}, Case{"logind restarted", false}}) {
    SCOPED_TRACE(c.what);
    heard.clear();
    locksHeldInSleepCallback.clear();
    told.clear();
    start();

    stopLogind();
    if (c.bus) stopBus();
    ASSERT_TRUE(serveUntil([&] { return !heard.empty(); })) << "no notice of the loss";
    EXPECT_EQ(heard, Notices{1});
    EXPECT_EQ(toldHeld(), (std::vector<bool>{true, false})) << "held, then lost";
    serveFor(10 * kTiming.retryInterval);  // several attempts find nothing
    EXPECT_EQ(heard, Notices{1}) << "one notice however many attempts fail";

    if (c.bus) startBus();
    if (HasFatalFailure()) return;
    startLogind();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(serveUntil([&] { return heard.size() == 2; })) << "no notice of the return";
    EXPECT_EQ(heard, (Notices{1, 0}));
    EXPECT_EQ(toldHeld(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(ourLocks(), 1) << "back with a new lock";

    locksHeldInSleepCallback.clear();
    ASSERT_TRUE(Client().announce(true));
    ASSERT_TRUE(serveUntil([&] { return heard.size() == 3; }))
        << "the new connection hears the next sleep";
    EXPECT_EQ(locksHeldInSleepCallback, std::vector<int>{1});
    EXPECT_TRUE(waitFor([] { return ourLocks() == 0; }, 10));
    registration_.reset();
  }
}

// Any user may send a signal to any connection, and sd-bus cannot match a
// well-known sender itself: a notice is believed only from logind's own
// connection, a loss of logind only from the bus, and neither when addressed
// to one connection (the real ones are broadcast). Each case addresses the
// signal to every other connection of this process, the registration's
// among them: nothing changes, and logind's own next announcement is heard.
TEST_F(LogindSleepNoticesTest, OnlyLogindAndTheBusAreBelieved) {
  enum class From { stranger, logindAlone };
  struct Case {
    const char* what;
    bool duringASleep;  // logind has announced a sleep first
    From from;
    Forged signal;
  };
  const Case cases[] = {
      {"a sleep from a stranger", false, From::stranger, Forged::sleep},
      {"a wake from a stranger, during a sleep", true, From::stranger, Forged::wake},
      {"logind's leaving, from a stranger", false, From::stranger, Forged::logindLeft},
      {"a sleep from logind, to us alone", false, From::logindAlone, Forged::sleep},
      {"a wake from logind, to us alone, during a sleep", true, From::logindAlone, Forged::wake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    told.clear();
    locksHeldInSleepCallback.clear();
    start();
    if (c.duringASleep) {
      ASSERT_TRUE(Client().announce(true));
      ASSERT_TRUE(serveUntil([&] { return !heard.empty(); }));
      ASSERT_TRUE(waitFor([] { return ourLocks() == 0; }, 10));
    }
    const Notices before = heard;
    const int locks = ourLocks();

    Client sender;
    const std::vector<std::string> connections = sender.connectionsOfThisProcess();
    ASSERT_FALSE(connections.empty()) << "the registration's connection is not on the bus";
    for (const std::string& connection : connections) {
      ASSERT_TRUE(c.from == From::stranger
                      ? sender.forge(connection, c.signal)
                      : sender.announceTo(connection, c.signal == Forged::sleep));
    }
    serveFor(1.0);
    EXPECT_EQ(heard, before) << "no notice";
    EXPECT_EQ(ourLocks(), locks) << "the lock kept, or none taken during the sleep";
    EXPECT_EQ(toldHeld(), std::vector<bool>{true}) << "logind not lost";

    ASSERT_TRUE(Client().announce(!c.duringASleep));
    const int32_t next = c.duringASleep ? 0 : 1;
    EXPECT_TRUE(serveUntil([&] { return !heard.empty() && heard.back() == next; }))
        << "logind's own announcement is heard";
    registration_.reset();
    // logind lets a lock go when it sees its descriptor closed, a moment
    // later: the next case counts from none.
    EXPECT_TRUE(waitFor([] { return ourLocks() == 0; }, 10)) << "the lock given back";
  }
}

// Without a new lock after a wake the next sleep would not wait for the
// caller: it stays asleep until a connection holds one again.
TEST_F(LogindSleepNoticesTest, NoLockAfterAWakeKeepsTheCallerAsleepUntilOneIsHad) {
  start();
  ASSERT_TRUE(Client().announce(true));
  ASSERT_TRUE(serveUntil([&] { return !heard.empty(); }));
  ASSERT_TRUE(Client().refuseLocks());
  ASSERT_TRUE(Client().announce(false));
  serveFor(10 * kTiming.retryInterval);  // the wake, and several attempts refused
  EXPECT_EQ(heard, Notices{1}) << "never awake without a lock";
  EXPECT_EQ(ourLocks(), 0);

  stopLogind();
  startLogind();  // gives locks again
  ASSERT_TRUE(serveUntil([&] { return heard.size() == 2; })) << "no notice once a lock is had";
  EXPECT_EQ(heard, (Notices{1, 0}));
  EXPECT_EQ(ourLocks(), 1);
}

// A connection made while logind is already preparing for sleep has missed
// that sleep's notice: it must neither report "powered on" nor hold the sleep
// back, and waits for the wake.
class ConnectingDuringASleep : public LogindSleepNoticesTest {
 public:
  void preparingForSleep() { startLogind(R"({"PreparingForSleep": true})"); }

  void expectAsleepUntilTheWake() {
    serveFor(10 * kTiming.retryInterval);
    EXPECT_EQ(heard, Notices{1}) << "asleep, never powered on";
    EXPECT_EQ(ourLocks(), 0) << "the sleep under way is not held back";

    ASSERT_TRUE(Client().announce(false));
    ASSERT_TRUE(serveUntil([&] { return heard.size() == 2; })) << "no wake notice";
    EXPECT_EQ(heard, (Notices{1, 0}));
    EXPECT_EQ(ourLocks(), 1);
  }
};

TEST_F(ConnectingDuringASleep, AtRegistration) {
  stopLogind();
  preparingForSleep();
  start();
  EXPECT_EQ(heard, Notices{}) << "reported on the loop, not from inside the registration";
  expectAsleepUntilTheWake();
}

TEST_F(ConnectingDuringASleep, OnGettingLogindBack) {
  start();
  stopLogind();
  ASSERT_TRUE(serveUntil([&] { return !heard.empty(); }));
  preparingForSleep();
  expectAsleepUntilTheWake();
}

TEST_F(ConnectingDuringASleep, OnAFirstLockAfterStartingWithoutLogind) {
  stopLogind();
  start();
  preparingForSleep();
  expectAsleepUntilTheWake();
  EXPECT_EQ(toldHeld(), (std::vector<bool>{false, true}));
}

}  // namespace
