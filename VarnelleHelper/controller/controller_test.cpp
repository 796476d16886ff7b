// The controller against the in-process machine model, on a test clock that
// both the model and the controller read, so debounce, grace window and the
// power-flow mismatch run without waiting. State files live in a fresh
// temporary directory per rig; log lines are captured from standard error.
#include "controller.h"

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

#include "capture.h"
#include "files.h"
#include "flaky_hardware.h"
#include "machine.h"
#include "runloop.h"
#include "shim.h"
#include "smc_hardware.h"
#include "temp_dir.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;

constexpr double kStart = 1700000000.25;

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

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

// One simulated Mac with its clock and state directory. `now` drives both
// the model and the controller.
struct Rig {
  double now = kStart;
  support::TempDir temp{"varnelle-controller"};
  const std::string dir = temp.path();
  sim::Machine machine{sim::MachineOptions{}, [this] { return now; }};
  pf::ScopedTransport use{machine};
  ScopedClock clock{[this] { return now; }};
  support::Capture logs;
  std::unique_ptr<Controller> controller;

  Rig() { setDirectory(dir); }
  ~Rig() {
    controller.reset();
    setDirectory();
  }

  // Writes the cycle the daemon would find at start.
  void saved(const Cycle& cycle) { write(cycle, stateURL); }
  Controller& start() {
    controller = std::make_unique<Controller>(openSmcHardware);
    return *controller;
  }
  // The recovery watchdog's heartbeat, written now.
  void heartbeat() { write(now, watchdogURL); }
  void at(double seconds) { now = kStart + seconds; }
  bool stateWritten() const { return fs::exists(stateURL); }

  // Automation on in the battery phase with a fresh heartbeat: the first tick
  // switches the input off, the second (after the power path followed) sees
  // it verified.
  Controller& runningOnBattery() {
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
    return *controller;
  }
};

// ---- Construction ------------------------------------------------------------

TEST(ControllerStart, DefaultCycleWhenNothingIsSavedAndNothingWritten) {
  Rig rig;
  rig.machine.setInput(false);
  Controller& c = rig.start();
  EXPECT_EQ(c.cycle, Cycle());
  EXPECT_EQ(c.status.message, "Starting controller");
  EXPECT_FALSE(c.status.reading.has_value());
  EXPECT_EQ(c.status.updated, kStart);
  EXPECT_FALSE(c.mismatchSince.has_value());
  EXPECT_EQ(c.lastMessage, "");
  EXPECT_TRUE(rig.machine.inputEnabled()) << "construction switches the input on";
  EXPECT_FALSE(rig.stateWritten());
  EXPECT_FALSE(fs::exists(leaseURL));
  EXPECT_TRUE(rig.logs.messages().empty());
}

TEST(ControllerStart, CycleSavedAsleepStartsAwakeWithoutCandidate) {
  Rig rig;
  Cycle asleep;
  asleep.settings = limits(true, 90, 30);
  asleep.phase = Phase::battery;
  asleep.connected = true;
  asleep.candidate = false;
  asleep.candidateSince = 12.5;
  asleep.sleeping = true;
  rig.saved(asleep);
  const std::string onDisk = readFile(stateURL);

  Controller& c = rig.start();
  Cycle expected = asleep;
  expected.sleeping = false;
  expected.candidate.reset();
  EXPECT_EQ(c.cycle, expected);
  EXPECT_EQ(c.status.cycle, expected);
  EXPECT_EQ(readFile(stateURL), onDisk) << "the woken cycle is saved only by a later step";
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
    Rig rig;
    std::ofstream(stateURL, std::ios::binary) << content;
    Controller& c = rig.start();
    EXPECT_EQ(c.cycle, Cycle()) << content;
    EXPECT_EQ(readFile(stateURL), content) << content;
    EXPECT_TRUE(rig.logs.messages().empty()) << content;
  }
}

// However the read of state.json fails, the start goes on from the default
// cycle and switches the input on; nothing is logged. Construction runs on a
// thread so that a read that blocks fails the test instead of hanging it.
TEST(ControllerStart, StateThatCannotBeReadAtAllGivesTheDefaultCycleAndTheInputOn) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a directory", [] { fs::create_directory(stateURL); }},
      {"a directory with a file in it",
       [] {
         fs::create_directory(stateURL);
         std::ofstream(stateURL + "/x") << "x";
       }},
      // /proc/self/mem is a regular file whose read at offset 0 fails with EIO.
      {"a file whose read fails", [] { fs::create_symlink("/proc/self/mem", stateURL); }},
      {"a FIFO nobody writes", [] { ASSERT_EQ(::mkfifo(stateURL.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.machine.setInput(false);
    c.make();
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
      const int fd = ::open(stateURL.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    starting.join();
    EXPECT_EQ(failure, "") << c.what << ": the start failed";
    if (!rig.controller) continue;
    EXPECT_EQ(rig.controller->cycle, Cycle()) << c.what;
    EXPECT_TRUE(rig.machine.inputEnabled()) << c.what;
    EXPECT_TRUE(rig.logs.messages().empty()) << c.what;
  }
}

TEST(ControllerStart, UnreachableSmcFailsWithoutTouchingTheAdapter) {
  Rig rig;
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
  Rig rig;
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
  Rig rig;
  Controller& c = rig.start();
  for (int i = 0; i < 3; ++i) {
    rig.at(i);
    c.tick();
    EXPECT_EQ(readTime(leaseURL), rig.now) << "tick " << i;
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
  Rig rig;
  Controller& c = rig.start();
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
  EXPECT_EQ(decode<Cycle>(readFile(stateURL)).error, "Battery service unavailable");

  // Once telemetry is back the error stays, shown in its short form.
  rig.machine.clearFaults();
  rig.at(3);
  c.tick();
  EXPECT_EQ(c.status.message, "Power control unavailable — Battery service unavailable");
  EXPECT_TRUE(c.status.reading.has_value());
  EXPECT_TRUE(rig.machine.inputEnabled());
}

TEST(ControllerTick, UnwritableStateDirectoryRecoversWithTheFileError) {
  Rig rig;
  Controller& c = rig.runningOnBattery();
  ASSERT_FALSE(rig.machine.inputEnabled());
  fs::remove_all(rig.dir);

  rig.at(2);
  c.tick();  // the lease cannot be written
  ASSERT_TRUE(c.cycle.error.has_value());
  const std::string error = *c.cycle.error;
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(c.status.message, "Power control unavailable — " + error + ". Adapter input restored.");
  EXPECT_TRUE(rig.machine.inputEnabled());
  EXPECT_EQ(rig.logs.count(c.status.message), 1) << "logged although its save failed too";
  EXPECT_FALSE(fs::exists(rig.dir)) << "nothing creates the state directory";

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
  Rig rig;
  Cycle cycle;
  cycle.settings = limits(true);
  rig.saved(cycle);
  Controller& c = rig.start();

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
    fs::remove(stateURL);
    rig.at(step.at);
    if (!step.plugged) rig.machine.unplug();
    c.tick();
    ASSERT_FALSE(c.cycle.error.has_value()) << *c.cycle.error;
    EXPECT_EQ(rig.stateWritten(), step.saves) << step.what;
    if (step.saves) {
      EXPECT_EQ(decode<Cycle>(readFile(stateURL)), c.cycle) << step.what;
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
    Rig rig;
    if (*test.current) {
      ASSERT_EQ(rig.machine.setFault("current", test.current), "") << test.name;
    }
    if (*test.power) {
      ASSERT_EQ(rig.machine.setFault("power", test.power), "") << test.name;
    }
    Controller* c;
    if (test.battery) {
      c = &rig.runningOnBattery();
      EXPECT_FALSE(rig.machine.inputEnabled()) << test.name;
    } else {
      Cycle cycle;
      cycle.settings = limits(true);
      rig.saved(cycle);
      if (!test.plugged) rig.machine.unplug();
      c = &rig.start();
      rig.at(1);  // the power path has settled on the input being on
      c->tick();
    }
    EXPECT_EQ(c->status.message, test.message) << test.name;
    EXPECT_EQ(c->mismatchSince.has_value(), test.message == verifying) << test.name;
    EXPECT_FALSE(c->cycle.error.has_value()) << test.name;
  }
}

TEST(ControllerTick, MismatchFailsOnlyAfterMoreThanFifteenSeconds) {
  Rig rig;
  ASSERT_EQ(rig.machine.setFault("input-stuck-on"), "");
  Controller& c = rig.runningOnBattery();  // switched off at 0, still flowing at 1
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
  Rig rig;
  Controller& c = rig.runningOnBattery();
  ASSERT_FALSE(rig.machine.inputEnabled());
  fs::remove(watchdogURL);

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
    Rig rig;
    // Found at start: the saved cycle wants the input off (battery phase,
    // 85 % above an upper limit of 80), and a heartbeat arrives every
    // second.
    rig.machine.setPercent(85);
    Cycle battery;
    battery.settings = limits(true);
    battery.phase = Phase::battery;
    battery.connected = true;
    rig.saved(battery);
    way.make(rig.dir);
    Controller& c = rig.start();
    EXPECT_EQ(c.cycle, Cycle()) << way.what << ": its state.json is not loaded";
    const std::string error = "State directory is not safe: " + rig.dir + " " + way.reason;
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

// The owner or mode can change under a running daemon: the next step sees
// it and switches the input back on.
TEST(ControllerTick, StateDirectoryOpenedUnderARunningDaemonRestoresAtTheNextStep) {
  for (const auto& way : unsafeDirectories()) {
    Rig rig;
    Controller& c = rig.runningOnBattery();
    ASSERT_FALSE(rig.machine.inputEnabled()) << way.what;
    way.make(rig.dir);
    rig.at(2);
    rig.heartbeat();
    c.tick();
    EXPECT_TRUE(rig.machine.inputEnabled()) << way.what;
    EXPECT_EQ(c.cycle.error, "State directory is not safe: " + rig.dir + " " + way.reason)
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
    Rig rig;
    Controller& c = rig.runningOnBattery();
    ASSERT_FALSE(rig.machine.inputEnabled()) << test.request.action;
    c.handle(test.request);
    EXPECT_EQ(c.cycle.error, test.error) << test.request.action;
    EXPECT_EQ(c.cycle.settings, limits(true)) << test.request.action;
    EXPECT_EQ(c.status.message, std::string("Power control unavailable — ") + test.error +
                                    ". Adapter input restored.")
        << test.request.action;
    EXPECT_TRUE(rig.machine.inputEnabled()) << test.request.action;
    EXPECT_EQ(decode<Cycle>(readFile(stateURL)).error, test.error) << test.request.action;
    EXPECT_EQ(rig.logs.count(c.status.message), 1) << test.request.action;
  }
}

TEST(ControllerHandle, ConfigureSwitchingAutomationOnRestartsCharging) {
  Rig rig;
  Cycle cycle;
  cycle.phase = Phase::battery;
  cycle.error = "Unknown request";
  rig.saved(cycle);
  Controller& c = rig.start();
  c.tick();

  rig.at(1);
  c.handle(Request{"configure", limits(true, 90, 40)});
  EXPECT_EQ(c.cycle.settings, limits(true, 90, 40));
  EXPECT_EQ(c.cycle.phase, Phase::charging);
  EXPECT_FALSE(c.cycle.error.has_value());
  EXPECT_EQ(decode<Cycle>(readFile(stateURL)), c.cycle);
  EXPECT_EQ(c.status.message, "Charging to 90%") << "the reply comes from the tick after it";
  EXPECT_EQ(c.status.updated, rig.now);
}

TEST(ControllerHandle, OffKeepsLimitsClearsErrorAndSwitchesInputOn) {
  Rig rig;
  Controller& c = rig.runningOnBattery();
  c.cycle.error = "Unknown request";
  const uint64_t writes = rig.machine.adapterWrites();

  rig.at(2);
  c.handle(Request{"off", limits(true, 60, 10)});
  EXPECT_EQ(c.cycle.settings, limits(false)) << "limits kept; settings sent along ignored";
  EXPECT_FALSE(c.cycle.error.has_value());
  EXPECT_TRUE(rig.machine.inputEnabled());
  EXPECT_EQ(rig.machine.adapterWrites(), writes + 1);
  EXPECT_EQ(decode<Cycle>(readFile(stateURL)), c.cycle);

  rig.at(3);
  c.tick();
  EXPECT_EQ(c.status.message, "Automation off — normal adapter operation");
}

TEST(ControllerHandle, NewCycleClearsErrorAndRestartsCharging) {
  Rig rig;
  Controller& c = rig.runningOnBattery();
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
  Rig rig;
  Controller& c = rig.start();
  rig.at(5);
  c.handle(Request{"status", std::nullopt});
  EXPECT_EQ(c.status.message, "Automation off — normal adapter operation");
  EXPECT_EQ(c.status.updated, rig.now);
  EXPECT_EQ(readTime(leaseURL), rig.now);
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
    Rig rig;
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
    rig.controller = std::make_unique<Controller>(
        [&rig] { return std::make_unique<FirmwareOnModel>(rig.machine); });
    Controller& ctl = *rig.controller;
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
    EXPECT_EQ(decode<Cycle>(readFile(stateURL)).phase, c.after60s);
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
  Rig rig;
  rig.machine.setPercent(85);
  rig.machine.setThresholds({75, 80}, "firmware");
  rig.machine.setPercent(77);
  Cycle cycle;
  cycle.settings = limits(true);
  cycle.connected = true;
  rig.saved(cycle);
  rig.controller = std::make_unique<Controller>(
      [&rig] { return std::make_unique<FirmwareOnModel>(rig.machine, true); });
  Controller& ctl = *rig.controller;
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

// The same firmware read as a Linux kernel gives it: no input power, and
// the charger usable unless the battery is discharging.
struct KernelReadingOnModel final : Hardware {
  FirmwareOnModel firmware;
  explicit KernelReadingOnModel(sim::Machine& m) : firmware(m) {}

  bool adapter() override { return firmware.adapter(); }
  void setAdapter(bool enabled) override { firmware.setAdapter(enabled); }
  Reading read() override {
    Reading reading = firmware.read();
    reading.inputMW.reset();
    reading.externalUsable = reading.physical && reading.currentMA >= 0;
    return reading;
  }
  std::string machine() const override { return "kernel power supply on the model"; }
  std::optional<ChargeThresholds> thresholds() override { return firmware.thresholds(); }
  ChargeThresholds setThresholds(const ChargeThresholds& wanted) override {
    return firmware.setThresholds(wanted);
  }
};

// With the input on, a firmware at or above the end threshold it holds may
// hold the charge or bleed it down to the end (a ChromeOS EC's sustainer):
// the battery discharges with the charger online, and that is the
// firmware's doing, not an input left off. Below the end, or with no
// threshold held, the same reading is the mismatch it always was.
TEST(ControllerFirmware, AFirmwareBleedingDownToItsEndIsNoPowerFlowFault) {
  const std::string mismatch = "Observed power flow did not match requested adapter state";
  struct Case {
    const char* what;
    std::optional<sim::FirmwareThresholds> firmware;
    double percent;
    bool fault;
  };
  const Case cases[] = {
      {"above the end the firmware bleeds the charge", sim::FirmwareThresholds{70, 80}, 85, false},
      {"at the end it may still bleed", sim::FirmwareThresholds{70, 80}, 80, false},
      {"below the end a discharge is the input left off", sim::FirmwareThresholds{70, 80}, 75,
       true},
      {"without thresholds there is no firmware to hold it", std::nullopt, 85, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.machine.setPercent(c.percent);
    if (c.firmware) rig.machine.setThresholds(*c.firmware, "firmware");
    // The battery gives 0.5 A with the charger online and the input on.
    ASSERT_EQ(rig.machine.setFault("current", "-0.5"), "");
    Cycle cycle;
    cycle.settings = limits(false);
    rig.saved(cycle);
    rig.controller = std::make_unique<Controller>(
        [&rig] { return std::make_unique<KernelReadingOnModel>(rig.machine); });
    Controller& ctl = *rig.controller;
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
    EXPECT_TRUE(rig.machine.inputEnabled());
  }
}

TEST(ControllerTick, TheStatusSaysWhenTheInputWasLastSwitched) {
  Rig rig;
  Controller& c = rig.start();
  c.tick();
  EXPECT_FALSE(c.status.inputSwitched.has_value()) << "nothing switched since the start";
  EXPECT_EQ(c.status.backstop, "no firmware charge thresholds on this battery");

  c.cycle = enabledCycle();
  rig.machine.setPercent(85);
  rig.at(1);
  rig.heartbeat();
  c.tick();
  ASSERT_FALSE(rig.machine.inputEnabled());
  EXPECT_EQ(c.status.inputSwitched, rig.now) << "switched off by this step";

  rig.at(5);
  rig.machine.setInput(true);  // the watchdog, say
  rig.at(6);
  c.handle(Request{"off", std::nullopt});
  EXPECT_EQ(c.status.inputSwitched, rig.now) << "seen on at this step, whoever switched it";
  EXPECT_EQ(decode<Status>(encoder.encode(c.status)).inputSwitched, rig.now);
}

// ---- Sleep and wake -----------------------------------------------------------------

Controller* notified = nullptr;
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
  Rig rig;
  Controller& c = rig.runningOnBattery();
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
  EXPECT_TRUE(decode<Cycle>(readFile(stateURL)).sleeping);
  EXPECT_EQ(readTime(leaseURL), 0.0);
  EXPECT_EQ(c.status.message, "Cycle suspended during sleep — adapter enabled");
  EXPECT_EQ(c.mismatchSince, rig.now)
      << "the old mismatch is gone; the sleep's own step timed a new one";
  auto logged = rig.logs.messages();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[logged.size() - 2], "Sleep: adapter restored; cycle suspended");
  EXPECT_EQ(logged.back(), "Cycle suspended during sleep — adapter enabled");

  // A timer tick before the machine actually sleeps keeps the lease at 0.
  fs::remove(leaseURL);
  c.tick();
  EXPECT_TRUE(fs::exists(leaseURL));
  EXPECT_EQ(readTime(leaseURL), 0.0);

  // The heartbeat written at 2 s predates the wake: the input stays on.
  rig.at(3);
  seen.clear();
  rig.machine.announceWake();
  serveUntil([&] { return !seen.empty(); });
  EXPECT_FALSE(c.cycle.sleeping);
  EXPECT_FALSE(decode<Cycle>(readFile(stateURL)).sleeping);
  EXPECT_EQ(readTime(leaseURL), rig.now);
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
  Rig rig;
  Controller& c = rig.runningOnBattery();
  ASSERT_FALSE(rig.machine.inputEnabled());
  auto flaky = std::make_unique<support::FlakyHardware>(std::move(c.hw));
  support::FlakyHardware& driver = *flaky;
  c.hw = std::move(flaky);
  driver.failures = 3;

  rig.at(2);
  c.sleep(true);
  EXPECT_TRUE(rig.machine.inputEnabled()) << "on before the sleep goes ahead";
  EXPECT_EQ(rig.logs.count("Before sleep: input switched on after 4 attempts"), 1);
  EXPECT_EQ(rig.logs.count("Sleep: adapter restored; cycle suspended"), 1);
  EXPECT_EQ(c.status.message, "Cycle suspended during sleep — adapter enabled");
}

// Without the sleep notices (logind not up yet) a sleep could come
// unannounced: the cycle goes on, the input stays on and the status says
// why; once they hold, the cycle decides again.
TEST(ControllerTick, WithoutSleepNoticesTheInputStaysOn) {
  Rig rig;
  Controller& c = rig.runningOnBattery();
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

// The simulated Mac's switch behind a battery that a test takes away and
// gives back, as a driver's module unloads and loads again: while it is
// gone every call fails and nothing can be switched. `goneOnSwitch` takes it
// away in the middle of the next switch.
struct VanishingBattery final : Hardware {
  std::unique_ptr<Hardware> smc = openSmcHardware();
  std::optional<Absence>& gone;
  bool& goneOnSwitch;
  VanishingBattery(std::optional<Absence>& g, bool& s) : gone(g), goneOnSwitch(s) {}

  void there() const {
    if (gone) throw ControlError(gone->why);
  }
  std::optional<Absence> absence() override { return gone; }
  bool adapter() override {
    there();
    return smc->adapter();
  }
  void setAdapter(bool enabled) override {
    if (goneOnSwitch) {
      goneOnSwitch = false;
      gone = Absence{"BAT0 lost its charge_behaviour"};
      throw ControlError("Adapter write/readback failed: 2");
    }
    there();
    smc->setAdapter(enabled);
  }
  Reading read() override {
    there();
    return smc->read();
  }
  std::vector<SwitchedBack> restoreInput() override {
    if (gone) return {};
    return Hardware::restoreInput();
  }
  std::string machine() const override { return gone ? "no battery found yet" : "BAT0 here"; }
};

// A battery that goes away is waited for, whether a step finds it gone or a
// call fails under it: the cycle keeps its phase and records no error, the
// lease goes stale, the reason is logged once. When it is back its switch
// goes on at once, and the cycle goes on only after a fresh heartbeat.
TEST(ControllerBattery, ABatteryThatGoesAwayIsWaitedForAndItsSwitchGoesOnWhenBack) {
  for (const bool midStep : {false, true}) {
    SCOPED_TRACE(midStep ? "gone in the middle of a switch" : "gone before a step");
    Rig rig;
    std::optional<Absence> gone;
    bool goneOnSwitch = false;
    rig.machine.setPercent(85);
    rig.saved(enabledCycle());
    rig.controller = std::make_unique<Controller>(
        [&] { return std::make_unique<VanishingBattery>(gone, goneOnSwitch); });
    Controller& c = *rig.controller;
    rig.heartbeat();
    c.tick();
    rig.at(1);
    rig.heartbeat();
    c.tick();
    ASSERT_FALSE(rig.machine.inputEnabled()) << "running from the battery";

    const std::string waiting = "Waiting for a battery to control — BAT0 lost its charge_behaviour";
    if (midStep) {
      // The next step wants the input on: the switch fails as it goes.
      goneOnSwitch = true;
      rig.machine.setPercent(15);
    } else {
      gone = Absence{"BAT0 lost its charge_behaviour"};
    }
    for (int second = 2; second <= 4; ++second) {
      rig.at(second);
      rig.heartbeat();
      c.tick();
    }
    EXPECT_EQ(c.status.message, waiting);
    EXPECT_FALSE(c.cycle.error.has_value()) << *c.cycle.error;
    EXPECT_EQ(c.batteryAbsent, std::optional<std::string>("BAT0 lost its charge_behaviour"));
    EXPECT_EQ(readTime(leaseURL), 0.0) << "the watchdog may act the moment it is back";
    EXPECT_EQ(rig.logs.count(waiting), 1);
    EXPECT_EQ(c.machine, "no battery found yet");
    EXPECT_FALSE(c.freshStartNeeded);

    // Back, with the input still off (out of reach while it was gone).
    rig.machine.setInput(false);
    gone.reset();
    rig.at(5);
    c.tick();
    EXPECT_TRUE(rig.machine.inputEnabled()) << "switched on at once";
    EXPECT_EQ(rig.logs.count("Battery found: BAT0 here"), 1);
    EXPECT_EQ(c.machine, "BAT0 here");
    if (!midStep) {
      // (With the charge below the lower limit the cycle charges anyway.)
      EXPECT_EQ(c.status.message, kWaitingMessage) << "a heartbeat from before does not count";
    }
    rig.at(6);
    rig.heartbeat();
    rig.machine.setPercent(85);
    c.tick();
    if (!midStep) {
      EXPECT_FALSE(rig.machine.inputEnabled()) << "the battery phase goes on";
    }
    EXPECT_FALSE(c.cycle.error.has_value());
  }
}

// No battery at all when the daemon starts: it starts all the same, says
// why, and takes requests; one back but out of reach asks for a fresh start.
TEST(ControllerBattery, ADaemonStartedBeforeItsBatteryWaitsAndTakesRequests) {
  Rig rig;
  std::optional<Absence> gone = Absence{"No system battery in /sys/class/power_supply"};
  bool goneOnSwitch = false;
  rig.controller = std::make_unique<Controller>(
      [&] { return std::make_unique<VanishingBattery>(gone, goneOnSwitch); });
  Controller& c = *rig.controller;
  c.tick();
  EXPECT_EQ(c.status.message,
            "Waiting for a battery to control — No system battery in /sys/class/power_supply");

  c.handle(Request{"configure", limits(true, 70, 30)});
  EXPECT_EQ(c.cycle.settings.upper, 70);
  c.handle(Request{"off", std::nullopt});
  EXPECT_FALSE(c.cycle.settings.enabled);
  EXPECT_FALSE(c.cycle.error.has_value()) << "nothing to switch is no failure";
  EXPECT_EQ(decode<Cycle>(readFile(stateURL)), c.cycle) << "the choice is saved";

  gone = Absence{"BAT0 was registered again", true};
  c.tick();
  EXPECT_TRUE(c.freshStartNeeded);
}

}  // namespace
}  // namespace varnelle
