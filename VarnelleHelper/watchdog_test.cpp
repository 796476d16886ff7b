// The recovery watchdog: the lease's age limit both ways, one pass against
// the machine model (restore, heartbeat, an unsafe state directory), and
// the whole process with its pauses, power notices and signals.
// g++ 12 at -O2 takes the std::string members of the records in this
// file's brace-initialized case tables for uninitialized where they are
// inlined from <string> (a false positive of its -Wmaybe-uninitialized);
// the sanitizer build checks these tests' memory for real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "VarnelleHelper/watchdog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VarnelleHelper/process.h"
#include "files/files.h"
#include "mac/smc_hardware.h"
#include "tests/support/capture.h"
#include "tests/support/fake_hardware.h"
#include "tests/support/manual_clock.h"
#include "tests/support/model_machine_rig.h"

namespace varnelle {
namespace {

// ---- Lease staleness -------------------------------------------------------

TEST(LeaseStaleTest, AgeLimitBothWays) {
  const double now = 1'700'000'000.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lease;
    bool stale;
    const char* what;
  };
  const Case cases[] = {
      {now, false, "renewed this instant"},
      {now - 1, false, "renewed a second ago"},
      {now - 12.0, false, "exactly 12 s old"},
      {now - 12.001, true, "just over 12 s old"},
      {now - 3600, true, "an hour old"},
      {0, true, "missing or withdrawn (0)"},
      {now + 5, false, "a little ahead: clock skew"},
      {now + 12.0, false, "exactly 12 s ahead"},
      {now + 12.001, true, "just over 12 s ahead: left behind a clock step back"},
      {now + 3600, true, "an hour ahead"},
      {inf, true, "infinitely far ahead"},
      {-inf, true, "infinitely old"},
      {nan, true, "not a number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leaseStale(now, c.lease), c.stale) << c.what << ": lease " << c.lease;
  }
  EXPECT_TRUE(leaseStale(nan, now)) << "a clock that gives no number";
}

constexpr double kNow = 1'700'000'000.5;

// ---- Recovery watchdog ---------------------------------------------------------

TEST(WatchdogPassTest, RestoresExactlyWhenTheLeaseIsStale) {
  struct Case {
    std::optional<std::string> lease;  // file content; nullopt: no file
    bool restores;
    const char* what;
  };
  auto number = [](double value) {
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
  };
  const Case cases[] = {
      {std::nullopt, true, "no lease file"},
      {"0", true, "lease withdrawn for sleep"},
      {"not a time", true, "unreadable lease"},
      {number(kNow - 1), false, "renewed a second ago"},
      {number(kNow - 12.0), false, "exactly 12 s old"},
      {number(kNow - 12.001), true, "just over 12 s old"},
      {number(kNow + 12.0), false, "12 s ahead: still clock skew"},
      {number(kNow + 12.001), true, "just over 12 s ahead"},
      {number(kNow + 3600), true, "an hour ahead: the clock was stepped back"},
  };
  for (const auto& c : cases) {
    ModelMachineRig bench(inputOff());
    support::ManualClock clock(kNow);
    if (c.lease) std::ofstream(bench.store.leaseURL) << *c.lease;
    SmcHardware hw;
    LeaseWatch watch(hw, bench.store, clock);
    support::Capture logs;
    watch.pass();
    EXPECT_EQ(logs.finish(), "") << c.what << ": nothing logged";
    EXPECT_EQ(bench.machine.inputEnabled(), c.restores) << c.what;
    EXPECT_EQ(bench.machine.adapterWrites(), c.restores ? 1u : 0u) << c.what;
    EXPECT_EQ(readTime(bench.store.watchdogURL), kNow) << c.what << ": heartbeat";
  }
}

// In a state directory that someone else can write, anyone could keep a
// lease fresh with no daemon behind it: the watchdog restores every pass
// whatever the lease says, says why once, and trusts the lease again once
// the directory is safe.
TEST(WatchdogPassTest, UnsafeStateDirectoryMeansTheLeaseIsNotTrusted) {
  struct Way {
    const char* what;
    mode_t mode;
    uid_t owner;  // -1: left
    std::string reason;
  };
  std::vector<Way> ways = {
      {"group-writable", 0775, static_cast<uid_t>(-1), "is writable by its group (mode 0775)"},
      {"world-writable", 01777, static_cast<uid_t>(-1), "is writable by others (mode 1777)"},
  };
  if (::geteuid() == 0)
    ways.push_back({"owned by uid 1000", 0755, 1000, "is owned by uid 1000, not root"});
  for (const auto& way : ways) {
    ModelMachineRig bench(inputOff());
    support::ManualClock clock(kNow);
    SmcHardware hw;
    LeaseWatch watch(hw, bench.store, clock);
    auto freshLease = [&bench] {
      std::ofstream lease(bench.store.leaseURL);
      lease.precision(17);
      lease << kNow - 1;
    };
    freshLease();
    watch.pass();
    ASSERT_FALSE(bench.machine.inputEnabled()) << way.what << ": a fresh lease in a safe directory";

    ASSERT_EQ(::chmod(bench.store.directory.c_str(), way.mode), 0) << way.what;
    ASSERT_EQ(::chown(bench.store.directory.c_str(), way.owner, static_cast<gid_t>(-1)), 0)
        << way.what;
    const std::string logged =
        "Lease not trusted, input kept on: State directory is not safe: " + bench.store.directory +
        " " + way.reason;
    support::Capture unsafe;
    for (int pass = 0; pass < 3; ++pass) {
      bench.machine.setInput(false);
      freshLease();
      ::unlink(bench.store.watchdogURL.c_str());
      watch.pass();
      EXPECT_TRUE(bench.machine.inputEnabled()) << way.what << ": pass " << pass;
      EXPECT_EQ(readTime(bench.store.watchdogURL), kNow)
          << way.what << ": the heartbeat is still written";
    }
    unsafe.finish();
    EXPECT_EQ(unsafe.messages(), std::vector<std::string>{logged}) << way.what << ": said once";

    // Safe again: the lease counts again, and nothing more is logged.
    ASSERT_EQ(::chown(bench.store.directory.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(bench.store.directory.c_str(), 0755), 0);
    bench.machine.setInput(false);
    support::Capture safe;
    watch.pass();
    EXPECT_EQ(safe.finish(), "") << way.what;
    EXPECT_FALSE(bench.machine.inputEnabled()) << way.what << ": the lease is trusted again";
  }
}

TEST(WatchdogPassTest, HeartbeatIsTheTimeThePassBegan) {
  ModelMachineRig bench(inputOff());
  // Every look at the clock is a quarter second later than the one before.
  support::ManualClock clock(kNow, 0.25);
  SmcHardware hw;
  LeaseWatch watch(hw, bench.store, clock);
  const double started = clock.time;
  watch.pass();  // no lease: restores in between
  EXPECT_TRUE(bench.machine.inputEnabled());
  EXPECT_EQ(readTime(bench.store.watchdogURL), started);
}

TEST(WatchdogPassTest, FailedRestoreIsLoggedAndTheHeartbeatStillWritten) {
  ModelMachineRig bench(inputOff(), {{"write-result", "CH0I:133"}});
  support::ManualClock clock(kNow);
  SmcHardware hw;
  LeaseWatch watch(hw, bench.store, clock);
  support::Capture logs;
  EXPECT_NO_THROW(watch.pass());
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"RECOVERY FAILED: Adapter write/readback failed: 1133"});
  EXPECT_FALSE(bench.machine.inputEnabled());
  EXPECT_EQ(readTime(bench.store.watchdogURL), kNow);
}

TEST(RunWatchdogTest, FailureExits) {
  struct Case {
    std::vector<support::Fault> faults;
    bool removeStateDirectory;
    bool inputOnAfter;
    std::string logged;
  };
  const Case cases[] = {
      // The first pass restores (a missing lease reads as 0), then the
      // heartbeat cannot be written.
      {{},
       true,
       true,
       "Watchdog failed: Could not write {dir}/watchdog: No such file or directory"},
      {{{"no-smc-service", ""}},
       false,
       false,
       "Watchdog failed: SMC access failed: -536870160. Install the helper using administrator "
       "authorization."},
  };
  for (const auto& c : cases) {
    ModelMachineRig bench(inputOff(), c.faults);
    support::ManualClock clock(kNow);
    const std::string dir = bench.store.directory;
    if (c.removeStateDirectory) ::rmdir(dir.c_str());
    std::string expected = c.logged;
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir);

    support::Capture logs;
    EXPECT_EQ(runWatchdog(openSmcMachine, bench.store, clock), 1) << c.logged;
    EXPECT_EQ(logs.messages(), std::vector<std::string>{expected});
    EXPECT_EQ(bench.machine.inputEnabled(), c.inputOnAfter) << c.logged;
    // No heartbeat a daemon could still trust: none written, or 0.
    EXPECT_EQ(readTime(bench.store.watchdogURL), 0.0) << c.logged;
  }
}

// A battery there but out of reach ends the watchdog at its first pass:
// with the status for a fresh start when one reaches it, with the one its
// unit does not restart on when none does.
TEST(RunWatchdogTest, ABatteryOutOfReachEndsIt) {
  struct Case {
    Absence absent;
    int status;
    std::string logged;
  };
  const Case cases[] = {
      {{"BAT0 was registered after this process started", Reach::freshStart},
       1,
       "Watchdog failed: BAT0 was registered after this process started"},
      {{"BATX is not writable in this sandbox", Reach::grant},
       kOutOfReachExitStatus,
       "Watchdog cannot reach the battery: BATX is not writable in this sandbox"},
  };
  for (const Case& c : cases) {
    ModelMachineRig bench;
    support::ManualClock clock(kNow);
    const OpenMachine open = [&] {
      auto battery = std::make_unique<support::FakeHardware>(clock);
      battery->absent = c.absent;
      return ControlledMachine{std::move(battery), SleepSource::smc};
    };
    support::Capture logs;
    EXPECT_EQ(runWatchdog(open, bench.store, clock), c.status) << c.logged;
    ASSERT_FALSE(logs.messages().empty());
    EXPECT_EQ(logs.messages().back(), c.logged);
    EXPECT_EQ(readTime(bench.store.watchdogURL), 0.0) << "no heartbeat to trust: " << c.logged;
  }
}

// Polls `done` every 10 ms for up to 30 s; whether it came true.
template <class F>
bool waitUntil(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string heartbeatWriteFailed(const std::string& dir) {
  return "Watchdog failed: Could not write " + dir + "/watchdog: No such file or directory";
}

struct WatchdogRun {
  int status = -1;
  std::vector<std::string> logged;
};

// runWatchdog() runs on the test's thread, passes and serves its power
// notices with real 2 s pauses; `drive` runs on a second thread against the
// model, and then ends the watchdog by taking its state directory away, so
// that the next heartbeat write fails.
template <class F>
WatchdogRun runWatchdogDrivenBy(const StateStore& store, const Clock& clock, F drive) {
  const std::string dir = store.directory;
  std::thread driver([&] {
    drive();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  support::Capture logs;
  WatchdogRun run;
  run.status = runWatchdog(openSmcMachine, store, clock);
  driver.join();
  run.logged = logs.messages();
  return run;
}

TEST(RunWatchdogTest, WillSleepDuringThePauseSwitchesTheInputOnBeforeTheAcknowledgement) {
  ModelMachineRig bench(inputOff());
  support::ManualClock clock(kNow);
  // A lease that stays fresh for the whole test: no pass restores, only the
  // sleep can switch the input on.
  {
    std::ofstream lease(bench.store.leaseURL);
    lease.precision(17);
    lease << kNow - 1;
  }
  const std::string dir = bench.store.directory;
  bool offAfterFirstPass = false;
  bool slept = false;
  const WatchdogRun run = runWatchdogDrivenBy(bench.store, clock, [&] {
    if (waitUntil([&] { return exists(bench.store.watchdogURL); })) {
      offAfterFirstPass = !bench.machine.inputEnabled();
      bench.machine.announceSleep();
      slept = waitUntil([&] { return bench.machine.asleep(); });
    }
  });

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.logged, std::vector<std::string>{heartbeatWriteFailed(dir)});
  EXPECT_TRUE(offAfterFirstPass) << "a fresh lease: the first pass leaves the input off";
  ASSERT_TRUE(slept) << "the watchdog did not acknowledge the sleep";
  const nlohmann::json history = bench.machine.history();
  nlohmann::json sleep;
  for (const auto& event : history["events"]) {
    if (event["event"] == "sleep") sleep = event;
  }
  ASSERT_FALSE(sleep.is_null()) << history.dump();
  EXPECT_EQ(sleep["inputEnabled"], true) << sleep.dump();
  EXPECT_EQ(sleep["acknowledged"], true) << sleep.dump();
  EXPECT_EQ(bench.machine.adapterWrites(), 1u) << "switched on once, for the sleep";
}

TEST(RunWatchdogTest, WithoutPowerNoticesSaysSoOnceAndKeepsGuardingTheLease) {
  ModelMachineRig bench(inputOff(), {{"power-registration-fail", ""}});
  support::ManualClock clock(kNow);
  const std::string dir = bench.store.directory;
  bool firstPassRestored = false;
  bool secondPassRestored = false;
  const WatchdogRun run = runWatchdogDrivenBy(bench.store, clock, [&] {
    // No lease: every pass restores. Switched off again between two passes,
    // the input comes on with the second.
    if (waitUntil([&] { return exists(bench.store.watchdogURL); })) {
      firstPassRestored = bench.machine.inputEnabled();
      ::unlink(bench.store.watchdogURL.c_str());
      bench.machine.setInput(false);
      secondPassRestored = waitUntil([&] { return exists(bench.store.watchdogURL); }) &&
                           bench.machine.inputEnabled();
    }
  });

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.logged, (std::vector<std::string>{kWatchdogSleepCallbackUnavailable,
                                                  heartbeatWriteFailed(dir)}));
  EXPECT_TRUE(firstPassRestored);
  EXPECT_TRUE(secondPassRestored);
}

// The watchdog serves the signals in its pauses, with and without the power
// notices (without them it used to pause without serving its loop), and ends
// with the status the signal calls for; that it restored first shows end to
// end, against the simulated Mac. Each case runs in a process of its own,
// started afresh (the signals and the main run loop are the process's).
TEST(RunWatchdogTest, ATerminatingSignalEndsItFromItsPause) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<support::Fault> faults;
    int signo;
    int status;
  };
  const Case cases[] = {
      {{}, SIGUSR1, kSignalExitBase + SIGUSR1},
      {{{"power-registration-fail", ""}}, SIGHUP, kSignalExitBase + SIGHUP},
      {{{"power-registration-fail", ""}}, SIGTERM, 0},
  };
  for (const auto& c : cases) {
    ModelMachineRig bench(inputOff(), c.faults);
    support::ManualClock clock(kNow);
    const int signo = c.signo;
    EXPECT_EXIT(
        {
          // Aimed at the main thread, where the watchdog holds its signals;
          // this thread, started before, would otherwise take it.
          const pthread_t watchdog = ::pthread_self();
          std::thread([watchdog, signo, heartbeat = bench.store.watchdogURL] {
            // After its first heartbeat the watchdog is in its first pause.
            if (waitUntil([&] { return exists(heartbeat); })) ::pthread_kill(watchdog, signo);
          }).detach();
          runWatchdog(openSmcMachine, bench.store, clock);
        },
        testing::ExitedWithCode(c.status), "")
        << "signal " << c.signo << (c.faults.empty() ? " with" : " without") << " power notices";
  }
}

}  // namespace
}  // namespace varnelle
