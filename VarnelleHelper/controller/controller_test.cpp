// The controller against the in-process machine model (the Mac's SMC) and
// against FakeHardware (a Linux power supply that measures no input power, a
// driver that reads the switch back from its cache, a battery that comes and
// goes), on a test clock that the machine and the controller read, so
// debounce, grace window and the power-flow mismatch run without waiting.
// State files live in a fresh temporary directory per rig; log lines are
// captured from standard error.
#include "controller/controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/testing/controller_test_api.h"
#include "files/files.h"
#include "iokit/testing/scoped_transport.h"
#include "mac/smc_hardware.h"
#include "platform/runloop.h"
#include "shim/shim.h"
#include "sim/machine.h"
#include "tests/support/capture.h"
#include "tests/support/fake_hardware.h"
#include "tests/support/temp_dir.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;

constexpr double kStart = 1700000000.25;

using support::readFile;

Settings limits(bool enabled, int64_t upper = 80, int64_t lower = 20) {
  return Settings{enabled, upper, lower, true};
}

// A cycle that is not the default one, in the battery phase.
Cycle enabledCycle() {
  Cycle cycle;
  cycle.settings = limits(true);
  cycle.phase = Phase::battery;
  cycle.connected = true;
  return cycle;
}

// A clock that reads a test's `now`.
class ClockOn final : public Clock {
 public:
  explicit ClockOn(const double& now) : now_(now) {}
  double now() const override { return now_; }

 private:
  const double& now_;
};

// One simulated Mac with its clock and state directory, and the controller
// over it or over a machine of the test's own. `now` drives the model, the
// controller and a FakeHardware made on `clock`.
struct ControllerRig {
  double now = kStart;
  support::TempDir temp{"varnelle-controller"};
  const StateStore store{temp.path()};
  ClockOn clock{now};
  sim::Machine machine{sim::MachineOptions{}, [this] { return now; }};
  pf::ScopedTransport use{machine};
  support::Capture logs;
  std::unique_ptr<Hardware> hardware;
  std::unique_ptr<Controller> controller;

  ~ControllerRig() { controller.reset(); }

  // Writes the cycle the daemon would find at start.
  void saved(const Cycle& cycle) { store.save(cycle); }
  // The controller over the model's SMC: throws what opening it throws.
  ControllerTestApi start() { return startWith(openSmcHardware()); }
  ControllerTestApi startWith(std::unique_ptr<Hardware> machineHere) {
    hardware = std::move(machineHere);
    return startOn(*hardware);
  }
  // The controller over a machine the test keeps.
  ControllerTestApi startOn(Hardware& machineHere) {
    controller = std::make_unique<Controller>(machineHere, store, clock);
    return ControllerTestApi{*controller};
  }
  // The recovery watchdog's heartbeat, written now.
  void heartbeat() { store.writeHeartbeat(now); }
  void at(double seconds) { now = kStart + seconds; }
  bool stateWritten() const { return fs::exists(store.stateURL); }

  // Automation on in the battery phase with a fresh heartbeat: the first tick
  // switches the input off, the second (after the power path followed) sees
  // it verified.
  ControllerTestApi runningOnBattery() {
    machine.setPercent(85);
    Cycle cycle;
    cycle.settings = limits(true);
    cycle.phase = Phase::battery;
    cycle.connected = true;
    saved(cycle);
    start();
    heartbeat();
    controller->tick();
    at(1);
    heartbeat();
    controller->tick();
    return ControllerTestApi{*controller};
  }
};

// ---- Construction ------------------------------------------------------------

TEST(ControllerStart, DefaultCycleWhenNothingIsSavedAndNothingWritten) {
  ControllerRig rig;
  rig.machine.setInput(false);
  ControllerTestApi c{rig.start()};
  EXPECT_EQ(c.cycle, Cycle());
  EXPECT_EQ(c.status.message, "Starting controller");
  EXPECT_FALSE(c.status.reading.has_value());
  EXPECT_EQ(c.status.updated, kStart);
  EXPECT_FALSE(c.mismatchSince.has_value());
  EXPECT_EQ(c.lastMessage, "");
  EXPECT_TRUE(rig.machine.inputEnabled()) << "construction switches the input on";
  EXPECT_FALSE(rig.stateWritten());
  EXPECT_FALSE(fs::exists(rig.store.leaseURL));
  EXPECT_TRUE(rig.logs.messages().empty());
}

TEST(ControllerStart, CycleSavedAsleepStartsAwakeWithoutCandidate) {
  ControllerRig rig;
  Cycle asleep;
  asleep.settings = limits(true, 90, 30);
  asleep.phase = Phase::battery;
  asleep.connected = true;
  asleep.candidate = false;
  asleep.candidateSince = 12.5;
  asleep.sleeping = true;
  rig.saved(asleep);
  const std::string onDisk = readFile(rig.store.stateURL);

  ControllerTestApi c{rig.start()};
  Cycle expected = asleep;
  expected.sleeping = false;
  expected.candidate.reset();
  EXPECT_EQ(c.cycle, expected);
  EXPECT_EQ(c.status.cycle, expected);
  EXPECT_EQ(readFile(rig.store.stateURL), onDisk)
      << "the woken cycle is saved only by a later step";
}

TEST(ControllerStart, UnreadableStateGivesTheDefaultCycleSilently) {
  const std::vector<std::string> contents = {
      "",
      "{\"settings\":{\"enabled\":true,",
      "{\"enabled\":true,\"upper\":80,\"lower\":20,\"resetOnReconnect\":true}",
      "{\"settings\":{\"enabled\":true,\"upper\":80,\"lower\":20,\"resetOnReconnect\":true},"
      "\"phase\":\"Battery\",\"candidateSince\":0,\"sleeping\":false}",
      "null",
      // A whole, readable cycle, then a NUL: every byte counts, so the
      // file is unreadable as a whole.
      Encoder().encode(enabledCycle()) + std::string(1, '\0') + "garbage",
      Encoder().encode(enabledCycle()) + std::string(1, '\0'),
  };
  for (const std::string& content : contents) {
    ControllerRig rig;
    std::ofstream(rig.store.stateURL, std::ios::binary) << content;
    ControllerTestApi c{rig.start()};
    EXPECT_EQ(c.cycle, Cycle()) << content;
    EXPECT_EQ(readFile(rig.store.stateURL), content) << content;
    EXPECT_TRUE(rig.logs.messages().empty()) << content;
  }
}

// However the read of state.json fails, the start goes on from the default
// cycle and switches the input on; nothing is logged. Construction runs on a
// thread so that a read that blocks fails the test instead of hanging it.
TEST(ControllerStart, StateThatCannotBeReadAtAllGivesTheDefaultCycleAndTheInputOn) {
  struct Case {
    const char* what;
    std::function<void(const std::string& state)> make;
  };
  const Case cases[] = {
      {"a directory", [](const std::string& state) { fs::create_directory(state); }},
      {"a directory with a file in it",
       [](const std::string& state) {
         fs::create_directory(state);
         std::ofstream(state + "/x") << "x";
       }},
      // /proc/self/mem is a regular file whose read at offset 0 fails with EIO.
      {"a file whose read fails",
       [](const std::string& state) { fs::create_symlink("/proc/self/mem", state); }},
      {"a FIFO nobody writes",
       [](const std::string& state) { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.machine.setInput(false);
    c.make(rig.store.stateURL);
    std::atomic<bool> done = false;
    std::string failure;
    std::thread starting([&] {
      try {
        rig.start();
      } catch (const std::exception& error) {
        failure = error.what();
      }
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done) << c.what << ": the start blocked";
    while (!done) {  // a writer releases an open that waits for one
      const int fd = ::open(rig.store.stateURL.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    starting.join();
    EXPECT_EQ(failure, "") << c.what << ": the start failed";
    if (!rig.controller) continue;
    EXPECT_EQ(ControllerTestApi(*rig.controller).cycle, Cycle()) << c.what;
    EXPECT_TRUE(rig.machine.inputEnabled()) << c.what;
    EXPECT_TRUE(rig.logs.messages().empty()) << c.what;
  }
}

TEST(ControllerStart, UnreachableSmcFailsWithoutTouchingTheAdapter) {
  ControllerRig rig;
  rig.machine.setInput(false);
  ASSERT_EQ(rig.machine.setFault("no-smc-service"), "");
  try {
    rig.start();
    FAIL() << "construction should fail";
  } catch (const ControlError& error) {
    EXPECT_EQ(error.message().rfind("SMC access failed: ", 0), 0u) << error.message();
  }
  EXPECT_FALSE(rig.machine.inputEnabled());
  EXPECT_EQ(rig.machine.adapterWrites(), 0u);
}

TEST(ControllerStart, InputThatCannotBeSwitchedOnFailsTheStart) {
  ControllerRig rig;
  rig.machine.setInput(false);
  ASSERT_EQ(rig.machine.setFault("write-result", "1"), "");
  try {
    rig.start();
    FAIL() << "construction should fail";
  } catch (const ControlError& error) {
    EXPECT_EQ(error.message(), "Startup restore failed");
  }
  auto logged = rig.logs.messages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("RECOVERY FAILED: ", 0), 0u) << logged[0];
}

// ---- Control tick ---------------------------------------------------------------

TEST(ControllerTick, LogsTheFirstMessageAndEachChangeOnce) {
  ControllerRig rig;
  ControllerTestApi c{rig.start()};
  for (int i = 0; i < 3; ++i) {
    rig.at(i);
    c.tick();
    EXPECT_EQ(readTime(rig.store.leaseURL), rig.now) << "tick " << i;
  }
  EXPECT_EQ(c.status.message, "Automation off — normal adapter operation");
  EXPECT_EQ(rig.logs.messages(),
            std::vector<std::string>{"Automation off — normal adapter operation"});

  rig.machine.unplug();
  c.handle(Request{"configure", limits(true)});
  rig.at(3);
  c.tick();
  EXPECT_EQ(rig.logs.messages(), (std::vector<std::string>{
                                     "Automation off — normal adapter operation",
                                     "Charger disconnected",
                                 }));
}

TEST(ControllerTick, RecoveryLogsEveryTimeAndLeavesLastMessage) {
  ControllerRig rig;
  ControllerTestApi c{rig.start()};
  ASSERT_EQ(rig.machine.setFault("no-battery-service"), "");
  const std::string recovery =
      "Power control unavailable — Battery service unavailable. Adapter input restored.";
  for (int i = 0; i < 3; ++i) {
    rig.at(i);
    c.tick();
    EXPECT_EQ(c.status.message, recovery) << "tick " << i;
    EXPECT_EQ(c.cycle.error, "Battery service unavailable") << "tick " << i;
    EXPECT_FALSE(c.status.reading.has_value()) << "the recovery's own read failed too";
  }
  EXPECT_EQ(rig.logs.count(recovery), 3);
  EXPECT_EQ(c.lastMessage, "");
  EXPECT_EQ(decode<Cycle>(readFile(rig.store.stateURL)).error, "Battery service unavailable");

  // Once telemetry is back the error stays, shown in its short form.
  rig.machine.clearFaults();
  rig.at(3);
  c.tick();
  EXPECT_EQ(c.status.message, "Power control unavailable — Battery service unavailable");
  EXPECT_TRUE(c.status.reading.has_value());
  EXPECT_TRUE(rig.machine.inputEnabled());
}

TEST(ControllerTick, UnwritableStateDirectoryRecoversWithTheFileError) {
  ControllerRig rig;
  ControllerTestApi c{rig.runningOnBattery()};
  ASSERT_FALSE(rig.machine.inputEnabled());
  fs::remove_all(rig.store.directory);

  rig.at(2);
  c.tick();  // the lease cannot be written
  ASSERT_TRUE(c.cycle.error.has_value());
  const std::string error = *c.cycle.error;
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(c.status.message, "Power control unavailable — " + error + ". Adapter input restored.");
  EXPECT_TRUE(rig.machine.inputEnabled());
  EXPECT_EQ(rig.logs.count(c.status.message), 1) << "logged although its save failed too";
  EXPECT_FALSE(fs::exists(rig.store.directory)) << "nothing creates the state directory";

  // Sleep handling goes on past its failed save: the recovery, then its own
  // line, then a step.
  c.sleep(true);
  EXPECT_TRUE(c.cycle.sleeping);
  auto logged = rig.logs.messages();
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(logged[logged.size() - 3].rfind("Power control unavailable — ", 0), 0u);
  EXPECT_EQ(logged[logged.size() - 2], "Sleep: adapter restored; cycle suspended");
  EXPECT_EQ(logged.back().rfind("Power control unavailable — ", 0), 0u);
}

TEST(ControllerTick, SavesStateOnlyWhenTheCycleChanged) {
  ControllerRig rig;
  Cycle cycle;
  cycle.settings = limits(true);
  rig.saved(cycle);
  ControllerTestApi c{rig.start()};

  struct Step {
    double at;
    bool plugged;
    bool saves;
    const char* what;
  };
  const Step steps[] = {
      {0, true, true, "first reading adopts the connection"},
      {1, true, false, "nothing changed"},
      {2, false, true, "an unplug starts the debounce"},
      {3, false, false, "the pending change is still timed"},
      {4, false, true, "the unplug is accepted after 2 s"},
      {5, false, false, "steady again"},
  };
  for (const Step& step : steps) {
    fs::remove(rig.store.stateURL);
    rig.at(step.at);
    if (!step.plugged) rig.machine.unplug();
    c.tick();
    ASSERT_FALSE(c.cycle.error.has_value()) << *c.cycle.error;
    EXPECT_EQ(rig.stateWritten(), step.saves) << step.what;
    if (step.saves) {
      EXPECT_EQ(decode<Cycle>(readFile(rig.store.stateURL)), c.cycle) << step.what;
    }
  }
}

// The power-flow check and the message table, on the second reading of a
// step. Adapter-off cases are judged on the step after the switch, when the
// power path has followed the control key.
TEST(ControllerTick, PowerFlowBoundariesAndMessages) {
  struct Case {
    const char* name;
    bool battery;  // automation on in the battery phase, input to go off
    bool plugged;
    const char* current;  // amperes reported by "B0AC", "" = the model's
    const char* power;    // watts reported by "PDTR", "" = the model's
    const char* message;
  };
  const std::string verifying = "Verifying power flow…";
  const Case cases[] = {
      {"on, unplugged: nothing to check", false, false, "", "", "Charger disconnected"},
      {"on, input exactly 1000 mW", false, true, "1", "1.0", verifying.c_str()},
      {"on, input 1001 mW", false, true, "1", "1.001", "Charging to 80%"},
      {"on, battery gaining exactly 100 mA", false, true, "0.1", "",
       "Adapter supplying power — battery is not gaining charge"},
      {"on, battery gaining 101 mA", false, true, "0.101", "", "Charging to 80%"},
      {"off, discharging exactly 50 mA", true, true, "-0.05", "", verifying.c_str()},
      {"off, discharging 51 mA", true, true, "-0.051", "",
       "Running on battery — charger connected. Waiting until 20%"},
      {"off, input exactly 500 mW", true, true, "", "0.5", verifying.c_str()},
      {"off, input 499 mW", true, true, "", "0.499",
       "Running on battery — charger connected. Waiting until 20%"},
  };
  for (const Case& test : cases) {
    ControllerRig rig;
    if (*test.current) {
      ASSERT_EQ(rig.machine.setFault("current", test.current), "") << test.name;
    }
    if (*test.power) {
      ASSERT_EQ(rig.machine.setFault("power", test.power), "") << test.name;
    }
    std::optional<ControllerTestApi> c;
    if (test.battery) {
      c.emplace(rig.runningOnBattery());
      EXPECT_FALSE(rig.machine.inputEnabled()) << test.name;
    } else {
      Cycle cycle;
      cycle.settings = limits(true);
      rig.saved(cycle);
      if (!test.plugged) rig.machine.unplug();
      c.emplace(rig.start());
      rig.at(1);  // the power path has settled on the input being on
      c->tick();
    }
    EXPECT_EQ(c->status.message, test.message) << test.name;
    EXPECT_EQ(c->mismatchSince.has_value(), test.message == verifying) << test.name;
    EXPECT_FALSE(c->cycle.error.has_value()) << test.name;
  }
}

TEST(ControllerTick, MismatchFailsOnlyAfterMoreThanFifteenSeconds) {
  ControllerRig rig;
  ASSERT_EQ(rig.machine.setFault("input-stuck-on"), "");
  ControllerTestApi c{rig.runningOnBattery()};  // switched off at 0, still flowing at 1
  ASSERT_EQ(c.mismatchSince, kStart);
  EXPECT_EQ(c.status.message, "Verifying power flow…");

  rig.at(15);
  rig.heartbeat();
  c.tick();
  EXPECT_EQ(c.status.message, "Verifying power flow…") << "exactly 15 s is still tolerated";
  EXPECT_FALSE(c.cycle.error.has_value());

  rig.at(15.5);
  rig.heartbeat();
  c.tick();
  EXPECT_EQ(c.cycle.error, "Observed power flow did not match requested adapter state");
  EXPECT_EQ(c.status.message,
            "Power control unavailable — Observed power flow did not match requested adapter "
            "state. Adapter input restored.");
  EXPECT_FALSE(c.mismatchSince.has_value());
  EXPECT_TRUE(rig.machine.inputEnabled());
}

TEST(ControllerTick, RejectedHeartbeatIsLoggedThenRecoveredThenCleared) {
  ControllerRig rig;
  ControllerTestApi c{rig.runningOnBattery()};
  ASSERT_FALSE(rig.machine.inputEnabled());
  fs::remove(rig.store.watchdogURL);

  // Inside the grace window a missing heartbeat only holds the input on...
  rig.at(14);
  c.tick();
  EXPECT_EQ(c.status.message,
            "Resuming after wake/startup — waiting for recovery watchdog; adapter enabled");
  EXPECT_TRUE(rig.machine.inputEnabled());

  // ...and at its end the gate refuses.
  rig.at(15);
  c.tick();
  auto logged = rig.logs.messages();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[logged.size() - 2],
            "Watchdog heartbeat rejected: age=1700000015.25s, observedAt=1700000015.25, "
            "heartbeat=0.0");
  EXPECT_EQ(logged.back(),
            "Power control unavailable — Independent recovery watchdog unavailable. Adapter "
            "input restored.");
  EXPECT_EQ(c.cycle.error, WatchdogGate::unavailable);

  rig.at(16);
  c.tick();
  EXPECT_EQ(c.status.message,
            "Power control unavailable — Independent recovery watchdog unavailable");
  EXPECT_TRUE(rig.machine.inputEnabled());

  rig.at(17);
  rig.heartbeat();
  c.tick();
  EXPECT_FALSE(c.cycle.error.has_value()) << "a fresh heartbeat clears the gate's own error";
  EXPECT_FALSE(rig.machine.inputEnabled());
}

// ---- A state directory that someone else can write ---------------------------------

// Ways the directory can be open to others; "owned by another user" needs
// root to set up and is left out otherwise.
struct UnsafeDirectory {
  const char* what;
  std::function<void(const std::string& dir)> make;
  std::string reason;  // after "<dir> "
};
std::vector<UnsafeDirectory> unsafeDirectories() {
  std::vector<UnsafeDirectory> ways = {
      {"group-writable", [](const std::string& dir) { ::chmod(dir.c_str(), 0775); },
       "is writable by its group (mode 0775)"},
      {"world-writable", [](const std::string& dir) { ::chmod(dir.c_str(), 01777); },
       "is writable by others (mode 1777)"},
  };
  if (::geteuid() == 0) {
    ways.push_back({"owned by uid 1000",
                    [](const std::string& dir) { ASSERT_EQ(::chown(dir.c_str(), 1000, 0), 0); },
                    "is owned by uid 1000, not root"});
  }
  return ways;
}

// Anyone who can write the directory can write a fresh heartbeat, so the
// cycle must never get to switch the input off, however fresh it looks:
// the state directory's problem is recorded like any failure, the input is
// restored and the status says why.
TEST(ControllerTick, UnsafeStateDirectoryNeverSwitchesTheInputOff) {
  for (const auto& way : unsafeDirectories()) {
    ControllerRig rig;
    // Found at start: the saved cycle wants the input off (battery phase,
    // 85 % above an upper limit of 80), and a heartbeat arrives every
    // second.
    rig.machine.setPercent(85);
    Cycle battery;
    battery.settings = limits(true);
    battery.phase = Phase::battery;
    battery.connected = true;
    rig.saved(battery);
    way.make(rig.store.directory);
    ControllerTestApi c{rig.start()};
    EXPECT_EQ(c.cycle, Cycle()) << way.what << ": its state.json is not loaded";
    const std::string error =
        "State directory is not safe: " + rig.store.directory + " " + way.reason;
    const std::string recovery =
        "Power control unavailable — " + error + ". Adapter input restored.";
    c.handle(Request{"configure", limits(true)});
    for (int i = 0; i < 20; ++i) {
      rig.at(i);
      rig.heartbeat();
      c.tick();
      ASSERT_TRUE(rig.machine.inputEnabled()) << way.what << ": tick " << i;
    }
    EXPECT_EQ(c.cycle.error, error) << way.what;
    EXPECT_EQ(c.status.message, recovery) << way.what;
    EXPECT_GE(rig.logs.count(recovery), 20) << way.what;
    EXPECT_EQ(rig.machine.adapterWrites(), 0u) << way.what << ": never switched off";
  }
}

// A state.json the daemon may not trust (its directory is not safe) or may
// not read (not its own file) is the user's settings for all it knows: no
// step, recovery or request writes over it, and once both are mended the
// next step takes its cycle up.
TEST(ControllerTick, AStateFileNotReadIsKeptByteForByteAndTakenUpOnceMended) {
  struct Held {
    const char* what;
    std::function<void(const StateStore&)> make;
    std::function<void(const StateStore&)> mend;
  };
  std::vector<Held> ways;
  for (const auto& way : unsafeDirectories()) {
    ways.push_back({way.what, [make = way.make](const StateStore& store) { make(store.directory); },
                    [](const StateStore& store) {
                      ASSERT_EQ(::chown(store.directory.c_str(), ::geteuid(), ::getegid()), 0);
                      ASSERT_EQ(::chmod(store.directory.c_str(), 0755), 0);
                    }});
  }
  ways.push_back({"state.json with a second name",
                  [](const StateStore& store) {
                    fs::create_hard_link(store.stateURL, store.directory + "/other");
                  },
                  [](const StateStore& store) { fs::remove(store.directory + "/other"); }});
  for (const Held& way : ways) {
    ControllerRig rig;
    rig.machine.setPercent(85);
    Cycle battery;
    battery.settings = limits(true, 70, 30);
    battery.phase = Phase::battery;
    battery.connected = true;
    rig.saved(battery);
    auto onDisk = [&rig] {
      std::ifstream file(rig.store.stateURL, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const std::string bytes = onDisk();
    way.make(rig.store);
    ControllerTestApi c{rig.start()};
    c.handle(Request{"configure", limits(true)});
    c.handle(Request{"off", std::nullopt});
    for (int i = 0; i < 3; ++i) {
      rig.at(i);
      rig.heartbeat();
      c.tick();
    }
    c.sleep(true);
    c.sleep(false);
    EXPECT_TRUE(rig.machine.inputEnabled()) << way.what;
    EXPECT_TRUE(c.cycle.error) << way.what << ": the status says why";
    EXPECT_EQ(onDisk(), bytes) << way.what << ": state.json as it was";

    way.mend(rig.store);
    rig.at(5);
    c.tick();
    EXPECT_EQ(c.cycle.settings, battery.settings) << way.what << ": the user's settings back";
    EXPECT_EQ(rig.logs.count("State directory safe: cycle read from " + rig.store.stateURL), 1)
        << way.what;
  }
}

// The owner or mode can change under a running daemon: the next step sees
// it and switches the input back on.
TEST(ControllerTick, StateDirectoryOpenedUnderARunningDaemonRestoresAtTheNextStep) {
  for (const auto& way : unsafeDirectories()) {
    ControllerRig rig;
    ControllerTestApi c{rig.runningOnBattery()};
    ASSERT_FALSE(rig.machine.inputEnabled()) << way.what;
    way.make(rig.store.directory);
    rig.at(2);
    rig.heartbeat();
    c.tick();
    EXPECT_TRUE(rig.machine.inputEnabled()) << way.what;
    EXPECT_EQ(c.cycle.error,
              "State directory is not safe: " + rig.store.directory + " " + way.reason)
        << way.what;
  }
}

// ---- Requests ---------------------------------------------------------------------

TEST(ControllerHandle, FailingRequestsRecoverAndKeepTheSettings) {
  struct Case {
    Request request;
    const char* error;
  };
  const Case cases[] = {
      {{"Status", std::nullopt}, "Unknown request"},
      {{" status", std::nullopt}, "Unknown request"},
      {{"status\n", std::nullopt}, "Unknown request"},
      {{"newcycle", std::nullopt}, "Unknown request"},
      {{"configure", std::nullopt}, "Missing settings"},
      {{"configure", limits(true, 80, 4)}, "Choose 5 ≤ lower < upper ≤ 100."},
      {{"configure", limits(true, 101, 20)}, "Choose 5 ≤ lower < upper ≤ 100."},
      {{"configure", limits(true, 50, 50)}, "Choose 5 ≤ lower < upper ≤ 100."},
  };
  for (const Case& test : cases) {
    ControllerRig rig;
    ControllerTestApi c{rig.runningOnBattery()};
    ASSERT_FALSE(rig.machine.inputEnabled()) << test.request.action;
    c.handle(test.request);
    EXPECT_EQ(c.cycle.error, test.error) << test.request.action;
    EXPECT_EQ(c.cycle.settings, limits(true)) << test.request.action;
    EXPECT_EQ(c.status.message, std::string("Power control unavailable — ") + test.error +
                                    ". Adapter input restored.")
        << test.request.action;
    EXPECT_TRUE(rig.machine.inputEnabled()) << test.request.action;
    EXPECT_EQ(decode<Cycle>(readFile(rig.store.stateURL)).error, test.error) << test.request.action;
    EXPECT_EQ(rig.logs.count(c.status.message), 1) << test.request.action;
  }
}

TEST(ControllerHandle, ConfigureSwitchingAutomationOnRestartsCharging) {
  ControllerRig rig;
  Cycle cycle;
  cycle.phase = Phase::battery;
  cycle.error = "Unknown request";
  rig.saved(cycle);
  ControllerTestApi c{rig.start()};
  c.tick();

  rig.at(1);
  c.handle(Request{"configure", limits(true, 90, 40)});
  EXPECT_EQ(c.cycle.settings, limits(true, 90, 40));
  EXPECT_EQ(c.cycle.phase, Phase::charging);
  EXPECT_FALSE(c.cycle.error.has_value());
  EXPECT_EQ(decode<Cycle>(readFile(rig.store.stateURL)), c.cycle);
  EXPECT_EQ(c.status.message, "Charging to 90%") << "the reply comes from the tick after it";
  EXPECT_EQ(c.status.updated, rig.now);
}

TEST(ControllerHandle, OffKeepsLimitsClearsErrorAndSwitchesInputOn) {
  ControllerRig rig;
  ControllerTestApi c{rig.runningOnBattery()};
  c.cycle.error = "Unknown request";
  const uint64_t writes = rig.machine.adapterWrites();

  rig.at(2);
  c.handle(Request{"off", limits(true, 60, 10)});
  EXPECT_EQ(c.cycle.settings, limits(false)) << "limits kept; settings sent along ignored";
  EXPECT_FALSE(c.cycle.error.has_value());
  EXPECT_TRUE(rig.machine.inputEnabled());
  EXPECT_EQ(rig.machine.adapterWrites(), writes + 1);
  EXPECT_EQ(decode<Cycle>(readFile(rig.store.stateURL)), c.cycle);

  rig.at(3);
  c.tick();
  EXPECT_EQ(c.status.message, "Automation off — normal adapter operation");
}

TEST(ControllerHandle, NewCycleClearsErrorAndRestartsCharging) {
  ControllerRig rig;
  ControllerTestApi c{rig.runningOnBattery()};
  c.handle(Request{"Off", std::nullopt});
  ASSERT_EQ(c.cycle.error, "Unknown request");

  rig.at(2);
  c.handle(Request{"newCycle", limits(false, 60, 10)});
  EXPECT_FALSE(c.cycle.error.has_value());
  EXPECT_EQ(c.cycle.settings, limits(true));
  // 85 % is above the upper bound, so the tick after the restart moves on to
  // the battery phase at once, as any step would.
  EXPECT_EQ(c.cycle.phase, Phase::battery);
  EXPECT_FALSE(rig.machine.inputEnabled());
}

TEST(ControllerHandle, StatusIsAFullControlStep) {
  ControllerRig rig;
  ControllerTestApi c{rig.start()};
  rig.at(5);
  c.handle(Request{"status", std::nullopt});
  EXPECT_EQ(c.status.message, "Automation off — normal adapter operation");
  EXPECT_EQ(c.status.updated, rig.now);
  EXPECT_EQ(readTime(rig.store.leaseURL), rig.now);
  EXPECT_EQ(rig.logs.count("Automation off — normal adapter operation"), 1);
}

// ---- The firmware's thresholds --------------------------------------------------------

// The simulated Mac with a battery firmware that holds charge thresholds, as
// a Linux laptop's does: the SMC switches the input, the thresholds go to
// the model's firmware.
struct FirmwareOnModel final : Hardware {
  std::unique_ptr<Hardware> smc = openSmcHardware();
  sim::Machine& model;
  // As Apple silicon's: a start written is ignored and reads end - 5.
  bool ignoresStart = false;
  explicit FirmwareOnModel(sim::Machine& m, bool ignores = false)
      : model(m), ignoresStart(ignores) {}

  bool adapter() override { return smc->adapter(); }
  void setAdapter(bool enabled) override { smc->setAdapter(enabled); }
  Reading read() override { return smc->read(); }
  std::string machine() const override { return "simulated Mac with firmware thresholds"; }
  std::optional<ChargeThresholds> thresholds() override {
    sim::FirmwareThresholds held = model.thresholds();
    return ChargeThresholds{held.start, held.end};
  }
  ChargeThresholds setThresholds(const ChargeThresholds& wanted) override {
    auto narrow = [](std::optional<int64_t> v) {
      return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
    };
    sim::FirmwareThresholds next{narrow(wanted.start), narrow(wanted.end)};
    if (ignoresStart) next.start = *next.end < 100 ? *next.end - 5 : 100;
    model.setThresholds(next, "test");
    return *thresholds();
  }
};

// A charging phase that begins where the firmware will not charge (above its
// start threshold, once it has stopped at its end) would wait for ever: after
// 30 s the cycle discharges to the lower limit first. Where the firmware does
// charge, nothing changes.
TEST(ControllerFirmware, AChargingPhaseTheFirmwareDeclinesDischargesFirst) {
  struct Case {
    const char* what;
    bool stoppedFirst;  // the firmware stopped at its end before the charge came down
    Phase after60s;
  };
  const Case cases[] = {
      {"the firmware declines to charge at 60 %", true, Phase::battery},
      {"the firmware charges on from 60 %", false, Phase::charging},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerRig rig;
    if (c.stoppedFirst) {
      rig.machine.setPercent(85);
      rig.machine.setThresholds({21, 80}, "firmware");
    } else {
      rig.machine.setThresholds({95, 100}, "firmware");  // as shipped
    }
    rig.machine.setPercent(60);
    Cycle cycle;
    cycle.settings = limits(true);
    cycle.connected = true;
    rig.saved(cycle);
    rig.startWith(std::make_unique<FirmwareOnModel>(rig.machine));
    ControllerTestApi ctl{*rig.controller};
    for (int second = 0; second <= 29; ++second) {
      rig.at(second);
      rig.heartbeat();
      ctl.tick();
    }
    EXPECT_EQ(ctl.status.backstop, "firmware holds 20–80 %");
    EXPECT_EQ(ctl.cycle.phase, Phase::charging) << "not before 30 s";
    for (int second = 30; second <= 60; ++second) {
      rig.at(second);
      rig.heartbeat();
      ctl.tick();
    }
    EXPECT_EQ(ctl.cycle.phase, c.after60s);
    EXPECT_EQ(decode<Cycle>(readFile(rig.store.stateURL)).phase, c.after60s);
    EXPECT_EQ(rig.logs.count(
                  "Firmware holds the charge at 60% and charges only below 21% — discharging to "
                  "20% first"),
              c.stoppedFirst ? 1 : 0);
    EXPECT_EQ(rig.machine.inputEnabled(), c.after60s == Phase::charging)
        << "on battery the cycle switches the input off as ever";
  }
}

// A start the firmware ignores (it reads end - 5 whatever was written) says
// nothing of where the firmware charges: the charging phase is not turned
// into a discharge to the lower limit on its word.
TEST(ControllerFirmware, AStartTheFirmwareIgnoresTurnsNoChargingPhaseAround) {
  ControllerRig rig;
  rig.machine.setPercent(85);
  rig.machine.setThresholds({75, 80}, "firmware");
  rig.machine.setPercent(77);
  Cycle cycle;
  cycle.settings = limits(true);
  cycle.connected = true;
  rig.saved(cycle);
  rig.startWith(std::make_unique<FirmwareOnModel>(rig.machine, true));
  ControllerTestApi ctl{*rig.controller};
  for (int second = 0; second <= 60; ++second) {
    rig.at(second);
    rig.heartbeat();
    ctl.tick();
  }
  EXPECT_EQ(ctl.status.backstop,
            "firmware stops charging at 80 % — the start threshold is not settable on this "
            "battery");
  EXPECT_EQ(ctl.cycle.phase, Phase::charging);
  EXPECT_EQ(rig.logs.count("Firmware holds the charge at 77% and charges only below 75% — "
                           "discharging to 20% first"),
            0);
  EXPECT_TRUE(rig.machine.inputEnabled());
}

// With the input on, a firmware that bleeds the charge down to the end
// threshold it holds (a ChromeOS EC's sustainer, Apple firmware's CHLS
// limit: Hardware::firmwareBleedsTo) discharges the battery with the
// charger online at or above that end, and that is the firmware's doing,
// not an input left off. Below the end, with no threshold held, or on a
// firmware whose source shows no such thing (a ThinkPad's), the same
// reading is the mismatch it always was.
TEST(ControllerFirmware, AFirmwareBleedingDownToItsEndIsNoPowerFlowFault) {
  const std::string mismatch = "Observed power flow did not match requested adapter state";
  struct Case {
    const char* what;
    std::optional<ChargeThresholds> firmware;
    bool bleeds;
    int64_t percent;
    bool fault;
  };
  const Case cases[] = {
      {"above the end the firmware bleeds the charge", ChargeThresholds{70, 80}, true, 85, false},
      {"at the end it may still bleed", ChargeThresholds{70, 80}, true, 80, false},
      {"below the end a discharge is the input left off", ChargeThresholds{70, 80}, true, 75, true},
      {"without thresholds there is no firmware to hold it", std::nullopt, true, 85, true},
      {"a firmware that holds its end without bleeding (a ThinkPad's)", ChargeThresholds{70, 80},
       false, 85, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerRig rig;
    // A Linux power supply: no input power, and the charger usable unless
    // the battery is discharging, as it does here at 0.5 A with the input on.
    support::FakeHardware battery(rig.clock);
    battery.measuresInput = false;
    battery.percent = c.percent;
    battery.firmwareThresholds = c.firmware;
    battery.firmwareBleeds = c.bleeds;
    battery.shape = [](Reading& reading) {
      reading.currentMA = -500;
      reading.charging = false;
      reading.externalUsable = false;
    };
    Cycle cycle;
    cycle.settings = limits(false);
    rig.saved(cycle);
    ControllerTestApi ctl{rig.startOn(battery)};
    for (int second = 0; second <= 40; ++second) {
      rig.at(second);
      rig.heartbeat();
      ctl.tick();
    }
    EXPECT_EQ(ctl.cycle.error, c.fault ? std::optional<std::string>(mismatch) : std::nullopt);
    if (!c.fault) {
      EXPECT_FALSE(ctl.mismatchSince.has_value());
      EXPECT_EQ(ctl.status.message, kAutomationOffMessage);
    }
    EXPECT_TRUE(battery.input);
  }
}

// ---- Machines that prove the switch only by the power flow ------------------------

// Where the input power is not measured (a Linux power supply), and where
// the driver reads the switch back from its own cache (cros_charge-control:
// what was written, whatever the firmware did), only the battery's current
// and the charger's state show whether the input followed. An input the
// firmware switches a moment later is verified once it does; one that never
// follows fails the cycle after 15 s, with the input asked on.
TEST(ControllerPowerFlow, OnlyThePowerFlowProvesTheSwitch) {
  const std::string mismatch = kMismatchError;
  struct Case {
    const char* what;
    bool measuresInput;
    support::ReadBack readBack;
    double followsAfter;
    // The first second whose step saw the input off in the power flow.
    std::optional<int> verifiedAt;
  };
  const Case cases[] = {
      {"a Linux battery whose switch reads back from the firmware", false,
       support::ReadBack::firmware, 0, 0},
      {"a cache whose firmware follows at once", false, support::ReadBack::cache, 0, 0},
      {"a cache whose firmware follows after 5 s", false, support::ReadBack::cache, 5, 5},
      {"a cache whose firmware follows after 15 s", false, support::ReadBack::cache, 15, 15},
      {"a cache whose firmware never follows", false, support::ReadBack::ignored, 0, std::nullopt},
      {"the Mac's measured input with a switch that never follows", true,
       support::ReadBack::ignored, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerRig rig;
    support::FakeHardware battery(rig.clock);
    battery.measuresInput = c.measuresInput;
    battery.readBack = c.readBack;
    battery.firmwareFollowsAfter = c.followsAfter;
    battery.percent = 85;
    rig.saved(enabledCycle());
    ControllerTestApi ctl{rig.startOn(battery)};
    std::optional<int> verifiedAt;
    for (int second = 0; second <= 20; ++second) {
      rig.at(second);
      rig.heartbeat();
      ctl.tick();
      if (second <= 15) {
        EXPECT_FALSE(ctl.cycle.error.has_value()) << "at " << second << " s: " << *ctl.cycle.error;
      }
      if (!verifiedAt && ctl.status.message.rfind("Running on battery", 0) == 0) {
        verifiedAt = second;
      }
    }
    EXPECT_EQ(battery.writes, c.verifiedAt ? 1 : 2) << "off once; on again after a failure";
    EXPECT_EQ(verifiedAt, c.verifiedAt);
    if (c.verifiedAt) {
      EXPECT_FALSE(ctl.cycle.error.has_value());
      EXPECT_FALSE(ctl.mismatchSince.has_value());
      EXPECT_EQ(ctl.status.message, "Running on battery — charger connected. Waiting until 20%");
      EXPECT_FALSE(battery.input);
    } else {
      EXPECT_EQ(ctl.cycle.error, mismatch);
      EXPECT_EQ(ctl.status.message.rfind(kUnavailablePrefix + mismatch, 0), 0u)
          << ctl.status.message;
      EXPECT_TRUE(battery.shown()) << "the input is asked on";
      EXPECT_EQ(rig.logs.count(kUnavailablePrefix + mismatch + ". Adapter input restored."), 1);
    }
  }
}

// A Linux laptop's whole cycle, with no input power to go by: off at the
// upper limit, verified by the discharge, on again at the lower limit and
// verified by the charge; a charger pulled is shown as such, not as a fault.
TEST(ControllerPowerFlow, ALinuxBatteryRunsTheCycleWithoutInputPower) {
  ControllerRig rig;
  support::FakeHardware battery(rig.clock);
  battery.measuresInput = false;
  battery.percent = 85;
  Cycle cycle;
  cycle.settings = limits(true);
  cycle.connected = true;
  rig.saved(cycle);
  ControllerTestApi c{rig.startOn(battery)};
  struct Step {
    const char* what;
    std::function<void()> change;
    bool inputAfter;
    std::string message;
  };
  const Step steps[] = {
      {"charging to the upper limit", [] {}, true, "Charging to 80%"},
      {"at the upper limit", [&] { battery.percent = 80; }, false,
       "Running on battery — charger connected. Waiting until 20%"},
      {"on the way down", [&] { battery.percent = 50; }, false,
       "Running on battery — charger connected. Waiting until 20%"},
      {"at the lower limit", [&] { battery.percent = 20; }, true, "Charging to 80%"},
      {"the charger pulled", [&] { battery.charger = false; }, true, "Charger disconnected"},
  };
  battery.percent = 60;
  int second = 0;
  for (const Step& step : steps) {
    step.change();
    // Each change gets the debounce it needs and one step to verify.
    for (int i = 0; i < 6; ++i) {
      rig.at(second++);
      rig.heartbeat();
      c.tick();
    }
    EXPECT_EQ(battery.input, step.inputAfter) << step.what;
    EXPECT_EQ(c.status.message, step.message) << step.what;
    EXPECT_FALSE(c.cycle.error.has_value()) << step.what << ": " << *c.cycle.error;
    ASSERT_TRUE(c.status.reading.has_value()) << step.what;
    EXPECT_FALSE(c.status.reading->inputMW.has_value()) << step.what;
  }
}

TEST(ControllerTick, TheStatusSaysWhenTheInputWasLastSwitched) {
  ControllerRig rig;
  support::FakeHardware battery(rig.clock);
  ControllerTestApi c{rig.startOn(battery)};
  c.tick();
  EXPECT_FALSE(c.status.inputSwitched.has_value()) << "nothing switched since the start";
  EXPECT_EQ(c.status.backstop, "no firmware charge thresholds on this battery");

  c.cycle = enabledCycle();
  battery.percent = 85;
  rig.at(1);
  rig.heartbeat();
  c.tick();
  ASSERT_FALSE(battery.input);
  EXPECT_EQ(c.status.inputSwitched, rig.now) << "switched off by this step";

  rig.at(5);
  battery.input = true;  // the watchdog, say
  rig.at(6);
  c.handle(Request{"off", std::nullopt});
  EXPECT_EQ(c.status.inputSwitched, rig.now) << "seen on at this step, whoever switched it";
  EXPECT_EQ(decode<Status>(encoder.encode(c.status)).inputSwitched, rig.now);
}

// ---- Sleep and wake -----------------------------------------------------------------

ControllerTestApi* notified = nullptr;
sim::Machine* model = nullptr;
std::vector<std::string> seen;

// Stands for the daemon's callback, noting what the machine saw around it.
void forward(int32_t event) {
  seen.push_back(std::string("before: ack ") + (model->sleepAcknowledged() ? "given" : "pending"));
  notified->sleep(event == 1);
  seen.push_back(std::string("after: input ") + (model->inputEnabled() ? "on" : "off") + ", ack " +
                 (model->sleepAcknowledged() ? "given" : "pending"));
}

void serveUntil(const std::function<bool()>& done) {
  auto start = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    mainRunLoop().runOnce(0.5);
  }
}

TEST(ControllerSleep, SleepRestoresBeforeTheAcknowledgementAndWakeWaitsForAFreshHeartbeat) {
  ControllerRig rig;
  ControllerTestApi c{rig.runningOnBattery()};
  ASSERT_FALSE(rig.machine.inputEnabled());
  c.mismatchSince = kStart - 10;  // pending at sleep time, to be forgotten
  notified = &c;
  model = &rig.machine;
  seen.clear();
  ASSERT_EQ(vn_sleep_notifications(forward), 0);

  rig.at(2);
  rig.heartbeat();
  rig.machine.announceSleep();
  serveUntil([&] { return rig.machine.asleep(); });
  ASSERT_TRUE(rig.machine.asleep());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"before: ack pending", "after: input on, ack pending"}));
  EXPECT_TRUE(c.cycle.sleeping);
  EXPECT_TRUE(decode<Cycle>(readFile(rig.store.stateURL)).sleeping);
  EXPECT_EQ(readTime(rig.store.leaseURL), 0.0);
  EXPECT_EQ(c.status.message, "Cycle suspended during sleep — adapter enabled");
  EXPECT_EQ(c.mismatchSince, rig.now)
      << "the old mismatch is gone; the sleep's own step timed a new one";
  auto logged = rig.logs.messages();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[logged.size() - 2], "Sleep: adapter restored; cycle suspended");
  EXPECT_EQ(logged.back(), "Cycle suspended during sleep — adapter enabled");

  // A timer tick before the machine actually sleeps keeps the lease at 0.
  fs::remove(rig.store.leaseURL);
  c.tick();
  EXPECT_TRUE(fs::exists(rig.store.leaseURL));
  EXPECT_EQ(readTime(rig.store.leaseURL), 0.0);

  // The heartbeat written at 2 s predates the wake: the input stays on.
  rig.at(3);
  seen.clear();
  rig.machine.announceWake();
  serveUntil([&] { return !seen.empty(); });
  EXPECT_FALSE(c.cycle.sleeping);
  EXPECT_FALSE(decode<Cycle>(readFile(rig.store.stateURL)).sleeping);
  EXPECT_EQ(readTime(rig.store.leaseURL), rig.now);
  EXPECT_EQ(c.status.message,
            "Resuming after wake/startup — waiting for recovery watchdog; adapter enabled");
  EXPECT_TRUE(rig.machine.inputEnabled());
  EXPECT_EQ(rig.logs.count("Wake: reconciling saved phase"), 1);

  rig.at(4);
  rig.heartbeat();
  c.tick();
  EXPECT_FALSE(rig.machine.inputEnabled()) << "a heartbeat after the wake lets the cycle decide";
  notified = nullptr;
  model = nullptr;
}

// An embedded controller that answers EIO for a moment must not let the
// machine sleep with the input off: the switch is retried before the sleep
// handling returns, and the log says how it ended.
TEST(ControllerSleep, AWriteThatFailsForAMomentIsRetriedBeforeTheSleep) {
  ControllerRig rig;
  support::FakeHardware driver(rig.clock);
  driver.percent = 85;
  rig.saved(enabledCycle());
  ControllerTestApi c{rig.startOn(driver)};
  rig.heartbeat();
  c.tick();
  ASSERT_FALSE(driver.input);
  driver.fail(support::FakeFailure::writeFails, 3);

  rig.at(2);
  c.sleep(true);
  EXPECT_TRUE(driver.input) << "on before the sleep goes ahead";
  EXPECT_EQ(driver.failedWrites, 3);
  EXPECT_EQ(rig.logs.count("Before sleep: input switched on after 4 attempts"), 1);
  EXPECT_EQ(rig.logs.count("Sleep: adapter restored; cycle suspended"), 1);
  EXPECT_EQ(c.status.message, "Cycle suspended during sleep — adapter enabled");
}

// Without the sleep notices (logind not up yet) a sleep could come
// unannounced: the cycle goes on, the input stays on and the status says
// why; once they hold, the cycle decides again.
TEST(ControllerTick, WithoutSleepNoticesTheInputStaysOn) {
  ControllerRig rig;
  ControllerTestApi c{rig.runningOnBattery()};
  ASSERT_FALSE(rig.machine.inputEnabled());

  c.sleepNotices = false;
  rig.at(2);
  rig.heartbeat();
  c.tick();
  EXPECT_TRUE(rig.machine.inputEnabled());
  EXPECT_EQ(c.status.message, "Waiting for sleep notices from logind — adapter enabled");
  EXPECT_EQ(c.cycle.phase, Phase::battery) << "the cycle itself is left as it was";
  EXPECT_FALSE(c.cycle.error.has_value());
  EXPECT_EQ(rig.logs.count("Waiting for sleep notices from logind — adapter enabled"), 1);

  c.sleepNotices = true;
  rig.at(3);
  rig.heartbeat();
  c.tick();
  EXPECT_FALSE(rig.machine.inputEnabled());
}

// ---- A battery that comes and goes ---------------------------------------------

// A battery that goes away is waited for, whether a step finds it gone or a
// call fails under it: the cycle keeps its phase and records no error, the
// lease goes stale, the reason is logged once. When it is back its switch
// goes on at once, and the cycle goes on only after a fresh heartbeat.
TEST(ControllerBattery, ABatteryThatGoesAwayIsWaitedForAndItsSwitchGoesOnWhenBack) {
  for (const bool midStep : {false, true}) {
    SCOPED_TRACE(midStep ? "gone in the middle of a switch" : "gone before a step");
    ControllerRig rig;
    support::FakeHardware battery(rig.clock);
    battery.name = "BAT0 here";
    battery.percent = 85;
    rig.saved(enabledCycle());
    ControllerTestApi c{rig.startOn(battery)};
    rig.heartbeat();
    c.tick();
    rig.at(1);
    rig.heartbeat();
    c.tick();
    ASSERT_FALSE(battery.input) << "running from the battery";

    const Absence lost{"BAT0 lost its charge_behaviour"};
    const std::string waiting = "Waiting for a battery to control — " + lost.why;
    auto goAway = [&] {
      battery.absent = lost;
      battery.name = "no battery found yet";
    };
    if (midStep) {
      // The next step wants the input on: the battery goes as it is switched.
      battery.duringWrite = [&] {
        goAway();
        battery.duringWrite = nullptr;
      };
      battery.percent = 15;
    } else {
      goAway();
    }
    for (int second = 2; second <= 4; ++second) {
      rig.at(second);
      rig.heartbeat();
      c.tick();
    }
    EXPECT_EQ(c.status.message, waiting);
    EXPECT_FALSE(c.cycle.error.has_value()) << *c.cycle.error;
    EXPECT_EQ(c.batteryAbsent, std::optional<std::string>("BAT0 lost its charge_behaviour"));
    EXPECT_EQ(readTime(rig.store.leaseURL), 0.0) << "the watchdog may act the moment it is back";
    EXPECT_EQ(rig.logs.count(waiting), 1);
    EXPECT_EQ(c.machine, "no battery found yet");
    EXPECT_EQ(c.batteryReach, Reach::wait);

    // Back, with the input still off (out of reach while it was gone).
    battery.input = false;
    battery.absent.reset();
    battery.name = "BAT0 here";
    rig.at(5);
    c.tick();
    EXPECT_TRUE(battery.input) << "switched on at once";
    EXPECT_EQ(rig.logs.count("Battery found: BAT0 here"), 1);
    EXPECT_EQ(c.machine, "BAT0 here");
    if (!midStep) {
      // (With the charge below the lower limit the cycle charges anyway.)
      EXPECT_EQ(c.status.message, kWaitingMessage) << "a heartbeat from before does not count";
    }
    rig.at(6);
    rig.heartbeat();
    battery.percent = 85;
    c.tick();
    if (!midStep) {
      EXPECT_FALSE(battery.input) << "the battery phase goes on";
    }
    EXPECT_FALSE(c.cycle.error.has_value());
  }
}

// No battery at all when the daemon starts: it starts all the same, says
// why, and takes requests; one back but out of reach asks for a fresh start.
TEST(ControllerBattery, ADaemonStartedBeforeItsBatteryWaitsAndTakesRequests) {
  ControllerRig rig;
  support::FakeHardware battery(rig.clock);
  battery.absent = Absence{"No system battery in /sys/class/power_supply"};
  ControllerTestApi c{rig.startOn(battery)};
  c.tick();
  EXPECT_EQ(c.status.message,
            "Waiting for a battery to control — No system battery in /sys/class/power_supply");

  c.handle(Request{"configure", limits(true, 70, 30)});
  EXPECT_EQ(c.cycle.settings.upper, 70);
  c.handle(Request{"off", std::nullopt});
  EXPECT_FALSE(c.cycle.settings.enabled);
  EXPECT_FALSE(c.cycle.error.has_value()) << "nothing to switch is no failure";
  EXPECT_EQ(decode<Cycle>(readFile(rig.store.stateURL)), c.cycle) << "the choice is saved";

  battery.absent = Absence{"BAT0 was registered again", Reach::freshStart};
  c.tick();
  EXPECT_EQ(c.batteryReach, Reach::freshStart);
}

}  // namespace
}  // namespace varnelle
