#include "guards.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "files.h"
#include "machine.h"
#include "modes.h"
#include "runloop.h"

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

// ---- Hardware test classification -------------------------------------------

// Charger connected, input on and flowing, 60 % charge.
Reading powered() {
  return Reading{60, true, true, true, 1500, true, 30000, 0};
}
// Charger connected, input off, the battery carrying the machine.
Reading onBattery() {
  return Reading{60, true, false, false, -900, false, 0, 0};
}

std::string show(const Reading& r) {
  std::ostringstream out;
  out << "percent " << r.percent << " physical " << r.physical << " adapter " << r.adapterEnabled
      << " usable " << r.externalUsable << " mA " << r.currentMA << " mW " << r.inputMW;
  return out.str();
}

TEST(HardwareTestClassificationTest, Precondition) {
  struct Case {
    Reading reading;
    bool met;
  };
  auto with = [](auto change) {
    Reading r = powered();
    change(r);
    return r;
  };
  const Case cases[] = {
      {powered(), true},
      {with([](Reading& r) { r.percent = 20; }), true},
      {with([](Reading& r) { r.percent = 19; }), false},
      {with([](Reading& r) { r.inputMW = 1001; }), true},
      {with([](Reading& r) { r.inputMW = 1000; }), false},
      {with([](Reading& r) { r.inputMW = 1; }), false},
      {with([](Reading& r) { r.physical = false; }), false},
      {with([](Reading& r) { r.externalUsable = false; }), false},
      // The adapter's own state is no part of the precondition.
      {with([](Reading& r) { r.adapterEnabled = false; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(testPreconditionMet(c.reading), c.met) << show(c.reading);
}

TEST(HardwareTestClassificationTest, BatterySample) {
  struct Case {
    Reading reading;
    bool counts;
  };
  auto with = [](auto change) {
    Reading r = onBattery();
    change(r);
    return r;
  };
  const Case cases[] = {
      {onBattery(), true},
      {with([](Reading& r) { r.currentMA = -101; }), true},
      {with([](Reading& r) { r.currentMA = -100; }), false},
      {with([](Reading& r) { r.currentMA = 0; }), false},
      {with([](Reading& r) { r.inputMW = 499; }), true},
      {with([](Reading& r) { r.inputMW = 500; }), false},
      {with([](Reading& r) { r.physical = false; }), false},
      {with([](Reading& r) { r.adapterEnabled = true; }), false},
      {with([](Reading& r) { r.externalUsable = true; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBatterySample(c.reading), c.counts) << show(c.reading);
}

TEST(HardwareTestClassificationTest, ExternalPowerSample) {
  struct Case {
    Reading reading;
    bool counts;
  };
  auto with = [](auto change) {
    Reading r = powered();
    change(r);
    return r;
  };
  const Case cases[] = {
      {powered(), true},
      {with([](Reading& r) { r.inputMW = 1001; }), true},
      {with([](Reading& r) { r.inputMW = 1000; }), false},
      // Battery current plays no part: a discharging battery still counts.
      {with([](Reading& r) { r.currentMA = -2000; }), true},
      {with([](Reading& r) { r.physical = false; }), false},
      {with([](Reading& r) { r.adapterEnabled = false; }), false},
      {with([](Reading& r) { r.externalUsable = false; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExternalSample(c.reading), c.counts) << show(c.reading);
}

TEST(HardwareTestClassificationTest, Verdict) {
  struct Case {
    int battery, external, deadline;
    std::string failure;
  };
  const Case cases[] = {
      {8, 8, 0, ""},
      {3, 3, 0, ""},
      {2, 8, 0, "Power-flow verification incomplete: battery samples=2, AC samples=8"},
      {8, 2, 0, "Power-flow verification incomplete: battery samples=8, AC samples=2"},
      {0, 0, 0, "Power-flow verification incomplete: battery samples=0, AC samples=0"},
      // A guard that did not end cleanly fails a run whose samples were good.
      {8, 8, 1, "Power-flow verification incomplete: battery samples=8, AC samples=8"},
      {8, 8, -1, "Power-flow verification incomplete: battery samples=8, AC samples=8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdictFailure(c.battery, c.external, c.deadline), c.failure)
        << c.battery << "/" << c.external << " deadline status " << c.deadline;
  }
}

// ---- Launching the deadline process -----------------------------------------

// A scratch directory with small executables standing in for the helper.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/varnelle-guards.XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

  // An executable shell script `name` in the directory; returns its path.
  std::string script(const std::string& name, const std::string& body) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }

 private:
  std::string path_;
};

// Runs `body` with the current directory set to `directory`.
template <class F>
void inDirectory(const std::string& directory, F body) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory);
  body();
  std::filesystem::current_path(previous);
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

TEST(ChildProcessTest, PassesOneArgumentAndReportsExitStatus) {
  ScratchDirectory scratch;
  const std::string guard =
      scratch.script("guard", "echo \"$#:$1:READY\"\nexit ${CHILD_STATUS:-0}");
  for (int status : {0, 1, 7}) {
    ::setenv("CHILD_STATUS", std::to_string(status).c_str(), 1);
    ChildProcess child(guard, "--deadline");
    EXPECT_EQ(child.readAvailable(), "1:--deadline:READY\n") << "status " << status;
    EXPECT_EQ(child.wait(), status) << "status " << status;
  }
  ::unsetenv("CHILD_STATUS");
}

TEST(ChildProcessTest, EndOfOutputWithoutWordReadsEmpty) {
  ScratchDirectory scratch;
  ChildProcess child(scratch.script("silent", "exit 1"), "--deadline");
  EXPECT_EQ(child.readAvailable(), "");
  EXPECT_EQ(child.wait(), 1);
}

TEST(ChildProcessTest, ProgramPathIsAFilePathNeverSearched) {
  ScratchDirectory scratch;
  scratch.script("guard", "echo READY");
  ScratchDirectory elsewhere;
  const char* oldPath = ::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  // The scratch directory is on PATH: a PATH search would find "guard".
  ::setenv("PATH", (scratch.path() + ":" + savedPath).c_str(), 1);

  struct Case {
    std::string cwd, program;
    bool launches;
  };
  const Case cases[] = {
      {scratch.path(), "./guard", true},
      {scratch.path(), "guard", true},  // relative: taken from the current directory
      {elsewhere.path(), scratch.path() + "/guard", true},
      {elsewhere.path(), "guard", false},  // a bare name is not looked up in PATH
      {elsewhere.path(), "", false},
  };
  for (const auto& c : cases) {
    inDirectory(c.cwd, [&] {
      try {
        ChildProcess child(c.program, "--deadline");
        EXPECT_TRUE(c.launches) << "launched: [" << c.program << "] in " << c.cwd;
        EXPECT_EQ(child.readAvailable(), "READY\n") << c.program;
        EXPECT_EQ(child.wait(), 0) << c.program;
      } catch (const std::system_error& error) {
        EXPECT_FALSE(c.launches) << "failed: [" << c.program << "] " << error.what();
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << c.program;
        // Readable: names the program and carries the platform's own text.
        EXPECT_EQ(std::string(error.what()),
                  "Could not launch " + c.program + ": No such file or directory")
            << c.program;
      }
    });
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}

TEST(ChildProcessTest, NotExecutableIsALaunchError) {
  ScratchDirectory scratch;
  const std::string file = scratch.script("guard", "echo READY");
  ::chmod(file.c_str(), 0644);
  try {
    ChildProcess child(file, "--deadline");
    ADD_FAILURE() << "launched a file without execute permission";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::permission_denied);
  }
}

// A child starts with the signal state of a fresh process: neither a signal
// the parent holds for its run loop nor the SIGPIPE it ignores may be kept
// from the child's default action.
TEST(ChildProcessTest, ChildGetsDefaultSignalState) {
  ScratchDirectory scratch;
  const std::string guard = scratch.script("guard", "echo READY\nexec sleep 30");
  struct Case {
    int signo;
    bool blockedInParent;  // otherwise ignored in the parent
    const char* what;
  };
  const Case cases[] = {
      {SIGTERM, true, "SIGTERM blocked in the parent"},
      {SIGPIPE, false, "SIGPIPE ignored in the parent"},
  };
  for (const auto& c : cases) {
    sigset_t one, previousMask;
    sigemptyset(&one);
    sigaddset(&one, c.signo);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, c.blockedInParent ? &one : nullptr, &previousMask), 0);
    struct sigaction ignore {
    }, previousAction{};
    ignore.sa_handler = c.blockedInParent ? SIG_DFL : SIG_IGN;
    ASSERT_EQ(::sigaction(c.signo, &ignore, &previousAction), 0);
    {
      ChildProcess child(guard, "--deadline");
      ASSERT_EQ(child.readAvailable(), "READY\n") << c.what;
      // Give the shell time to become `sleep`; a signal to the shell before
      // the exec would end it too, so the check holds either way.
      ::usleep(200 * 1000);
      const auto start = std::chrono::steady_clock::now();
      ::kill(child.pid(), c.signo);
      EXPECT_EQ(child.wait(), -1) << c.what << ": the child was not ended by the signal";
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
    }
    ::sigaction(c.signo, &previousAction, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }
}

// Started from a directory that holds a file with the same name as the
// running program, the program's own file is what runs.
TEST(ChildProcessTest, OwnExecutableIsThisProgramFromAnyDirectory) {
  const std::string self = ownExecutable();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/') << self;
  ScratchDirectory planted;
  const std::string name = std::filesystem::path(self).filename();
  const std::string mark = planted.path() + "/planted-ran";
  planted.script(name, "touch '" + mark + "'\necho READY");
  inDirectory(planted.path(), [&] {
    ChildProcess child(ownExecutable(), name, "--gtest_list_tests");
    std::string output, more;
    while (!(more = child.readAvailable()).empty()) output += more;
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(output.find("OwnExecutableIsThisProgramFromAnyDirectory"), std::string::npos)
        << output.substr(0, 200);
  });
  EXPECT_FALSE(exists(mark)) << "the file planted in the current directory ran";
}

// ---- Against the machine model ---------------------------------------------------

constexpr double kNow = 1'700'000'000.5;

// The model on a clock that only moves when a test says so, installed for
// the test; the state directory points at a scratch directory.
struct ModelBench {
  explicit ModelBench(sim::MachineOptions options = {},
                      const std::vector<std::pair<std::string, std::string>>& faults = {})
      : machine(options, [this] { return modelTime; }), installed(machine) {
    for (const auto& [name, value] : faults) {
      EXPECT_EQ(machine.setFault(name, value), "") << name << " " << value;
    }
    setDirectory(scratch.path());
  }
  ~ModelBench() { setDirectory(); }

  double modelTime = 1000;
  sim::Machine machine;
  pf::ScopedBackend installed;
  ScratchDirectory scratch;
};

sim::MachineOptions inputOff(double percent = 70) {
  sim::MachineOptions options;
  options.inputEnabled = false;
  options.percent = percent;
  return options;
}

// The messages of captured log lines, each without its time stamp.
std::vector<std::string> messages(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream lines(captured);
  std::string line;
  const std::string stamp = "2023-11-14T22:13:20Z ";
  while (std::getline(lines, line)) {
    EXPECT_GT(line.size(), stamp.size()) << line;
    EXPECT_EQ(line[stamp.size() - 2], 'Z') << line;
    out.push_back(line.substr(std::min(line.size(), stamp.size())));
  }
  return out;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out.push_back(line);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "[" + line + "]";
  return text;
}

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
    ModelBench bench(inputOff());
    ScopedClock clock([] { return kNow; });
    if (c.lease) std::ofstream(leaseURL) << *c.lease;
    Hardware hw;
    testing::internal::CaptureStderr();
    watchdogPass(hw);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what << ": nothing logged";
    EXPECT_EQ(bench.machine.inputEnabled(), c.restores) << c.what;
    EXPECT_EQ(bench.machine.adapterWrites(), c.restores ? 1u : 0u) << c.what;
    EXPECT_EQ(readTime(watchdogURL), kNow) << c.what << ": heartbeat";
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
    ModelBench bench(inputOff());
    ScopedClock clock([] { return kNow; });
    Hardware hw;
    auto freshLease = [] {
      std::ofstream lease(leaseURL);
      lease.precision(17);
      lease << kNow - 1;
    };
    freshLease();
    watchdogPass(hw);
    ASSERT_FALSE(bench.machine.inputEnabled()) << way.what << ": a fresh lease in a safe directory";

    ASSERT_EQ(::chmod(directory.c_str(), way.mode), 0) << way.what;
    ASSERT_EQ(::chown(directory.c_str(), way.owner, static_cast<gid_t>(-1)), 0) << way.what;
    const std::string logged =
        "Lease not trusted, input kept on: State directory is not safe: " + directory + " " +
        way.reason;
    testing::internal::CaptureStderr();
    for (int pass = 0; pass < 3; ++pass) {
      bench.machine.setInput(false);
      freshLease();
      ::unlink(watchdogURL.c_str());
      watchdogPass(hw);
      EXPECT_TRUE(bench.machine.inputEnabled()) << way.what << ": pass " << pass;
      EXPECT_EQ(readTime(watchdogURL), kNow) << way.what << ": the heartbeat is still written";
    }
    EXPECT_EQ(messages(testing::internal::GetCapturedStderr()), std::vector<std::string>{logged})
        << way.what << ": said once";

    // Safe again: the lease counts again, and nothing more is logged.
    ASSERT_EQ(::chown(directory.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    bench.machine.setInput(false);
    testing::internal::CaptureStderr();
    watchdogPass(hw);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << way.what;
    EXPECT_FALSE(bench.machine.inputEnabled()) << way.what << ": the lease is trusted again";
  }
}

TEST(WatchdogPassTest, HeartbeatIsTheTimeThePassBegan) {
  ModelBench bench(inputOff());
  // Every look at the clock is a quarter second later than the one before.
  double next = kNow;
  ScopedClock clock([&] {
    const double t = next;
    next += 0.25;
    return t;
  });
  Hardware hw;
  const double started = next;
  watchdogPass(hw);  // no lease: restores in between
  EXPECT_TRUE(bench.machine.inputEnabled());
  EXPECT_EQ(readTime(watchdogURL), started);
}

TEST(WatchdogPassTest, FailedRestoreIsLoggedAndTheHeartbeatStillWritten) {
  ModelBench bench(inputOff(), {{"write-result", "CH0I:133"}});
  ScopedClock clock([] { return kNow; });
  Hardware hw;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(watchdogPass(hw));
  EXPECT_EQ(messages(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"RECOVERY FAILED: Adapter write/readback failed: 1133"});
  EXPECT_FALSE(bench.machine.inputEnabled());
  EXPECT_EQ(readTime(watchdogURL), kNow);
}

TEST(RunWatchdogTest, FailureExits) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> faults;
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
    ModelBench bench(inputOff(), c.faults);
    ScopedClock clock([] { return kNow; });
    const std::string dir = directory;
    if (c.removeStateDirectory) ::rmdir(dir.c_str());
    std::string expected = c.logged;
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir);

    testing::internal::CaptureStderr();
    EXPECT_EQ(runWatchdog(), 1) << c.logged;
    EXPECT_EQ(messages(testing::internal::GetCapturedStderr()), std::vector<std::string>{expected});
    EXPECT_EQ(bench.machine.inputEnabled(), c.inputOnAfter) << c.logged;
    EXPECT_FALSE(exists(watchdogURL)) << c.logged;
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

// runWatchdog() runs on the test's thread, passes and serves its power
// notices with real 2 s pauses; a second thread drives the model and ends the
// watchdog by taking its state directory away, so that the next heartbeat
// write fails.
std::string heartbeatWriteFailed(const std::string& dir) {
  return "Watchdog failed: Could not write " + dir + "/watchdog: No such file or directory";
}

TEST(RunWatchdogTest, WillSleepDuringThePauseSwitchesTheInputOnBeforeTheAcknowledgement) {
  ModelBench bench(inputOff());
  ScopedClock clock([] { return kNow; });
  // A lease that stays fresh for the whole test: no pass restores, only the
  // sleep can switch the input on.
  {
    std::ofstream lease(leaseURL);
    lease.precision(17);
    lease << kNow - 1;
  }
  const std::string dir = directory;
  bool offAfterFirstPass = false;
  bool slept = false;
  std::thread driver([&] {
    if (waitUntil([&] { return exists(watchdogURL); })) {
      offAfterFirstPass = !bench.machine.inputEnabled();
      bench.machine.announceSleep();
      slept = waitUntil([&] { return bench.machine.asleep(); });
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  testing::internal::CaptureStderr();
  const int status = runWatchdog();
  driver.join();

  EXPECT_EQ(status, 1);
  EXPECT_EQ(messages(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{heartbeatWriteFailed(dir)});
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
  ModelBench bench(inputOff(), {{"power-registration-fail", ""}});
  ScopedClock clock([] { return kNow; });
  const std::string dir = directory;
  bool firstPassRestored = false;
  bool secondPassRestored = false;
  std::thread driver([&] {
    // No lease: every pass restores. Switched off again between two passes,
    // the input comes on with the second.
    if (waitUntil([&] { return exists(watchdogURL); })) {
      firstPassRestored = bench.machine.inputEnabled();
      ::unlink(watchdogURL.c_str());
      bench.machine.setInput(false);
      secondPassRestored =
          waitUntil([&] { return exists(watchdogURL); }) && bench.machine.inputEnabled();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  testing::internal::CaptureStderr();
  const int status = runWatchdog();
  driver.join();

  EXPECT_EQ(status, 1);
  EXPECT_EQ(
      messages(testing::internal::GetCapturedStderr()),
      (std::vector<std::string>{kWatchdogSleepCallbackUnavailable, heartbeatWriteFailed(dir)}));
  EXPECT_TRUE(firstPassRestored);
  EXPECT_TRUE(secondPassRestored);
}

TEST(WatchdogSleepEventTest, RestoresOnWillSleepOnly) {
  ModelBench bench(inputOff());
  watchdogHardware = std::make_unique<Hardware>();
  for (int32_t event : {0, 2, -1}) {
    watchdogSleepEvent(event);
    EXPECT_FALSE(bench.machine.inputEnabled()) << "event " << event;
  }
  watchdogSleepEvent(1);
  EXPECT_TRUE(bench.machine.inputEnabled()) << "event 1";
  watchdogHardware.reset();
}

// ---- Deadline process ------------------------------------------------------------

TEST(DeadlineRestoreTest, AttemptsUntilTheFirstSuccess) {
  const std::string refused = "RECOVERY FAILED: Adapter write/readback failed: 1133";
  struct Case {
    bool inputOn;
    bool refuses;
    size_t clearFaultsAfterPauses;  // 0: never
    int status;
    std::vector<std::string> logged;
    std::vector<double> pauses;
  };
  const Case cases[] = {
      {true, false, 0, 0, {"Deadline restored adapter"}, {}},
      {false, false, 0, 0, {"Deadline restored adapter"}, {}},
      {false, true, 2, 0, {refused, refused, "Deadline restored adapter"}, {1.0, 1.0}},
      {false, true, 0, 1, {refused, refused, refused, refused, refused}, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    sim::MachineOptions options;
    options.inputEnabled = c.inputOn;
    ModelBench bench(options);
    if (c.refuses) bench.machine.setFault("write-result", "CH0I:133");
    Hardware hw;
    std::vector<double> pauses;
    testing::internal::CaptureStderr();
    const int status = deadlineRestore(hw, [&](double seconds) {
      pauses.push_back(seconds);
      if (pauses.size() == c.clearFaultsAfterPauses) bench.machine.clearFaults();
    });
    const auto logged = messages(testing::internal::GetCapturedStderr());
    const std::string label = "input " + std::string(c.inputOn ? "on" : "off") + ", refusing " +
                              std::to_string(c.refuses) + " cleared after " +
                              std::to_string(c.clearFaultsAfterPauses);
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(logged, c.logged) << label;
    EXPECT_EQ(pauses, c.pauses) << label;
    EXPECT_EQ(bench.machine.inputEnabled(), c.status == 0) << label;
  }
}

TEST(DeadlineSleepEventTest, RestoresOnWillSleepOnly) {
  ModelBench bench(inputOff());
  deadlineHardware = std::make_unique<Hardware>();
  for (int32_t event : {0, 2, -1}) {
    deadlineSleepEvent(event);
    EXPECT_FALSE(bench.machine.inputEnabled()) << "event " << event;
  }
  deadlineSleepEvent(1);
  EXPECT_TRUE(bench.machine.inputEnabled()) << "event 1";

  // Without a Hardware (any other process) the event is ignored.
  deadlineHardware.reset();
  bench.machine.setInput(false);
  deadlineSleepEvent(1);
  EXPECT_FALSE(bench.machine.inputEnabled()) << "event 1 without deadlineHardware";
}

// ---- Terminating signals -----------------------------------------------------------

// Forks a child that runs `body` and never returns into the test. Standard
// output and error are flushed first so the child does not repeat them.
template <class F>
pid_t forkChild(F body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(99);
  }
  return pid;
}

// The wait status of `pid` once it ends, at most 30 s on; -1 when it had to
// be killed because it neither ended nor stopped by then.
int waitEnd(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string describeEnd(int status) {
  if (status == -1) return "still running after 30 s";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Whether the system's default action for `signo` ends a process: a child
// raises it with nothing in the way (and without leaving a core dump).
bool endsByDefault(int signo) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_DUMPABLE, 0);
    ::signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    ::_exit(0);  // ignored by default
  }
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {  // stops by default
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

// The list is checked against what the system does, not against itself: a
// signal that ends a process by default and is missing from it would end a
// daemon with the input off.
TEST(TerminatingSignalsTest, EverySignalThatEndsAProcessByDefaultButTheFaults) {
  // The faults are left to the default action; SIGPIPE is ignored by main().
  const std::vector<int> leftOut = {SIGSEGV, SIGBUS, SIGFPE,  SIGILL,
                                    SIGABRT, SIGSYS, SIGTRAP, SIGPIPE};
  std::vector<int> ending;
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;  // cannot be caught
    if (signo > SIGSYS && signo < SIGRTMIN) continue;    // the C library's own
    if (endsByDefault(signo)) ending.push_back(signo);
  }
  for (int signo : {SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGSEGV, SIGRTMIN, SIGRTMAX}) {
    EXPECT_EQ(std::count(ending.begin(), ending.end(), signo), 1)
        << "the system check misses signal " << signo;
  }
  for (int signo : {SIGCHLD, SIGCONT, SIGTSTP, SIGWINCH, SIGURG}) {
    EXPECT_EQ(std::count(ending.begin(), ending.end(), signo), 0)
        << "the system check wrongly counts signal " << signo;
  }

  std::vector<int> expected;
  for (int signo : ending) {
    if (!std::count(leftOut.begin(), leftOut.end(), signo)) expected.push_back(signo);
  }
  std::vector<int> listed = terminatingSignals();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "listed twice";
  EXPECT_EQ(listed, expected);
}

// Each signal, sent to a process that serves its loop, reaches the handler
// with its own number instead of ending the process by its default action.
TEST(TerminatingSignalsTest, EachReachesTheHandlerOnTheLoop) {
  for (int signo : terminatingSignals()) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = forkChild([&] {
      RunLoop loop;
      onTerminatingSignals(loop, [](int arrived) { ::_exit(arrived); });
      ::close(ready[0]);
      if (::write(ready[1], "x", 1) != 1) ::_exit(98);
      for (;;) loop.runOnce(-1);
    });
    ::close(ready[1]);
    char byte;
    const bool armed = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(armed) << "signal " << signo;
    ::kill(pid, signo);
    const int status = waitEnd(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == signo)
        << "signal " << signo << ": " << describeEnd(status);
  }
}

// The watchdog serves the signals in its pauses, with and without the power
// notices (without them it used to pause without serving its loop), and ends
// with the status the signal calls for; that it restored first shows end to
// end, against the simulated Mac. Each case runs in a process of its own,
// started afresh (the signals and the main run loop are the process's).
TEST(RunWatchdogTest, ATerminatingSignalEndsItFromItsPause) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::pair<std::string, std::string>> faults;
    int signo;
    int status;
  };
  const Case cases[] = {
      {{}, SIGUSR1, kSignalExitBase + SIGUSR1},
      {{{"power-registration-fail", ""}}, SIGHUP, kSignalExitBase + SIGHUP},
      {{{"power-registration-fail", ""}}, SIGTERM, 0},
  };
  for (const auto& c : cases) {
    ModelBench bench(inputOff(), c.faults);
    ScopedClock clock([] { return kNow; });
    const int signo = c.signo;
    EXPECT_EXIT(
        {
          // Aimed at the main thread, where the watchdog holds its signals;
          // this thread, started before, would otherwise take it.
          const pthread_t watchdog = ::pthread_self();
          std::thread([watchdog, signo] {
            // After its first heartbeat the watchdog is in its first pause.
            if (waitUntil([] { return exists(watchdogURL); })) ::pthread_kill(watchdog, signo);
          }).detach();
          runWatchdog();
        },
        testing::ExitedWithCode(c.status), "")
        << "signal " << c.signo << (c.faults.empty() ? " with" : " without") << " power notices";
  }
}

// ---- Hardware test ------------------------------------------------------------------

// A stand-in for the helper's `--deadline`: says READY (or not) and ends with
// `status` at once, leaving a mark that it ran.
std::string fakeHelper(const ScratchDirectory& scratch, bool ready, int status) {
  const std::string mark = scratch.path() + "/deadline-ran";
  return scratch.script("helper", "[ \"$1\" = --deadline ] || exit 9\ntouch '" + mark + "'\n" +
                                      (ready ? "echo READY\n" : "") + "exit " +
                                      std::to_string(status));
}

struct TestRun {
  int status = -1;
  std::vector<std::string> out;
  std::vector<std::string> logged;
  std::vector<double> pauses;
  bool deadlineRan = false;
};

// Runs the hardware test as started by the bare name "VarnelleHelper", with
// `lookup` standing in for the helper's own-executable lookup; each pause
// moves model time on and then calls `onPause` with the number of pauses so
// far.
TestRun runTest(ModelBench& bench, const std::function<std::string()>& lookup,
                std::function<void(size_t)> onPause = {}) {
  TestRun run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.status = hardwareTest(
      {"VarnelleHelper", "--hardware-test"},
      [&](double seconds) {
        run.pauses.push_back(seconds);
        bench.modelTime += seconds;
        if (onPause) onPause(run.pauses.size());
      },
      lookup);
  run.logged = messages(testing::internal::GetCapturedStderr());
  run.out = linesOf(testing::internal::GetCapturedStdout());
  run.deadlineRan = exists(bench.scratch.path() + "/deadline-ran");
  return run;
}

// The same with `program` as the helper's own executable.
TestRun runTest(ModelBench& bench, const std::string& program,
                std::function<void(size_t)> onPause = {}) {
  return runTest(
      bench, [program] { return program; }, std::move(onPause));
}

TEST(HardwareTestRunTest, PassesOnAHealthyMachine) {
  for (double percent : {70.0, 20.0}) {
    sim::MachineOptions options;
    options.percent = percent;
    ModelBench bench(options);
    const TestRun run = runTest(bench, fakeHelper(bench.scratch, true, 0));
    EXPECT_EQ(run.status, 0) << percent << joined(run.logged);
    EXPECT_EQ(run.logged, std::vector<std::string>{}) << percent;
    ASSERT_EQ(run.out.size(), 19u) << percent << joined(run.out);
    EXPECT_EQ(run.out.front(), "BASELINE");
    for (size_t i = 1; i < 18; ++i) {
      EXPECT_EQ(run.out[i].rfind("{\"percent\":", 0), 0u) << "line " << i << ": " << run.out[i];
    }
    // The battery phase shows the input off; the external phase shows it on.
    EXPECT_NE(run.out[2].find("\"adapterEnabled\":false"), std::string::npos) << run.out[2];
    EXPECT_NE(run.out[10].find("\"adapterEnabled\":true"), std::string::npos) << run.out[10];
    EXPECT_EQ(run.out.back(), kTestPassLine);
    EXPECT_EQ(run.pauses, std::vector<double>(16, 1.0));
    EXPECT_TRUE(bench.machine.inputEnabled());
    EXPECT_EQ(bench.machine.adapterWrites(), 2u) << "off once, on once";
  }
}

TEST(HardwareTestRunTest, FailuresBeforeArmingWriteNothing) {
  const std::string precondition = std::string("TEST FAILED: ") + kPreconditionFailed;
  struct Case {
    double percent;
    std::vector<std::pair<std::string, std::string>> faults;
    std::string program;  // "ready", "silent", or a path used as it is
    std::string logged;
    bool deadlineRuns;
  };
  const Case cases[] = {
      {19, {}, "ready", precondition, false},
      {70, {{"unplugged", ""}}, "ready", precondition, false},
      {70, {{"power", "1.0"}}, "ready", precondition, false},  // exactly 1000 mW
      {70,
       {{"no-smc-service", ""}},
       "ready",
       "TEST FAILED: SMC access failed: -536870160. Install the helper using administrator "
       "authorization.",
       false},
      {70,
       {{"no-battery-service", ""}},
       "ready",
       "TEST FAILED: Battery service unavailable",
       false},
      {70, {}, "silent", "TEST FAILED: Recovery process did not arm", true},
      {70,
       {},
       "missing",
       "TEST FAILED: Could not launch {dir}/missing: No such file or directory",
       false},
      {70,
       {},
       "unknown",
       "TEST FAILED: Could not find the helper's own executable: No such file or directory",
       false},
  };
  for (const auto& c : cases) {
    sim::MachineOptions options;
    options.percent = c.percent;
    ModelBench bench(options);
    for (const auto& [name, value] : c.faults) {
      if (name == "unplugged") {
        bench.machine.unplug();
      } else {
        EXPECT_EQ(bench.machine.setFault(name, value), "") << name;
      }
    }
    std::string program = bench.scratch.path() + "/missing";
    if (c.program == "ready") program = fakeHelper(bench.scratch, true, 0);
    if (c.program == "silent") program = fakeHelper(bench.scratch, false, 1);
    std::string expected = c.logged;
    if (auto at = expected.find("{dir}"); at != std::string::npos) {
      expected.replace(at, 5, bench.scratch.path());
    }
    const TestRun run = runTest(bench, [&] {
      if (c.program == "unknown") {
        throw std::system_error(ENOENT, std::generic_category(),
                                "Could not find the helper's own executable");
      }
      return program;
    });
    EXPECT_EQ(run.status, 1) << c.logged;
    EXPECT_EQ(run.logged, std::vector<std::string>{expected});
    EXPECT_EQ(run.out, std::vector<std::string>{}) << c.logged;
    EXPECT_EQ(bench.machine.adapterWrites(), 0u) << c.logged;
    EXPECT_EQ(run.deadlineRan, c.deadlineRuns) << c.logged;
  }
}

// Started by a bare name from a directory where someone has left an
// executable of that name, the test launches the helper's own file: the
// planted one never runs, and the test still passes.
TEST(HardwareTestRunTest, TheNameItWasStartedByIsNeverLaunched) {
  ModelBench bench;
  ScratchDirectory planted;
  const std::string mark = planted.path() + "/planted-ran";
  planted.script("VarnelleHelper", "touch '" + mark + "'\necho READY");
  const std::string guard = fakeHelper(bench.scratch, true, 0);
  TestRun run;
  inDirectory(planted.path(), [&] { run = runTest(bench, guard); });
  EXPECT_EQ(run.status, 0) << joined(run.logged);
  EXPECT_TRUE(run.deadlineRan) << "the helper's own file was not the guard";
  EXPECT_FALSE(exists(mark)) << "the file planted under the program's name ran";
  EXPECT_TRUE(bench.machine.inputEnabled());
}

TEST(HardwareTestRunTest, VerdictFailuresRestore) {
  struct Case {
    std::string fault;
    int deadlineStatus;
    std::string logged;
  };
  const Case cases[] = {
      // Power keeps flowing although the input is off: no battery sample.
      {"input-stuck-on", 0,
       "TEST FAILED: Power-flow verification incomplete: battery samples=0, AC samples=8"},
      // Good samples, but the guard did not end cleanly.
      {"", 1, "TEST FAILED: Power-flow verification incomplete: battery samples=8, AC samples=8"},
  };
  for (const auto& c : cases) {
    ModelBench bench;
    if (!c.fault.empty()) {
      EXPECT_EQ(bench.machine.setFault(c.fault), "") << c.fault;
    }
    const TestRun run = runTest(bench, fakeHelper(bench.scratch, true, c.deadlineStatus));
    EXPECT_EQ(run.status, 1) << c.logged;
    EXPECT_EQ(run.logged, std::vector<std::string>{c.logged});
    EXPECT_EQ(run.out.size(), 18u) << c.logged << ": every sample printed, no pass line";
    EXPECT_TRUE(bench.machine.inputEnabled()) << c.logged;
  }
}

TEST(HardwareTestRunTest, FailureAfterArmingRestoresBeforeItIsLogged) {
  const std::string readFailed = "TEST FAILED: Battery service unavailable";
  const std::string refused = "RECOVERY FAILED: Adapter write/readback failed: 1133";
  struct Case {
    std::vector<std::pair<std::string, std::string>> faults;
    size_t atPause;  // 0: from the start
    bool inputOnAfter;
    std::vector<std::string> logged;
    size_t printed;
  };
  const Case cases[] = {
      // Switching off fails: the input never went off, the restore has
      // nothing to do.
      {{{"write-result", "CH0I:133"}},
       0,
       true,
       {"TEST FAILED: Adapter write/readback failed: 1133"},
       2},
      // A reading fails in the battery phase: the input goes on again.
      {{{"no-battery-service", ""}}, 3, true, {readFailed}, 4},
      // ... and when the restore fails too, its line comes first.
      {{{"no-battery-service", ""}, {"write-result", "CH0I:133"}},
       3,
       false,
       {refused, readFailed},
       4},
  };
  for (const auto& c : cases) {
    ModelBench bench;
    auto apply = [&] {
      for (const auto& [name, value] : c.faults) bench.machine.setFault(name, value);
    };
    if (c.atPause == 0) apply();
    const TestRun run = runTest(bench, fakeHelper(bench.scratch, true, 0), [&](size_t pauses) {
      if (pauses == c.atPause) apply();
    });
    EXPECT_EQ(run.status, 1) << joined(c.logged);
    EXPECT_EQ(run.logged, c.logged);
    EXPECT_EQ(run.out.size(), c.printed) << joined(c.logged) << joined(run.out);
    EXPECT_EQ(bench.machine.inputEnabled(), c.inputOnAfter) << joined(c.logged);
  }
}

}  // namespace
}  // namespace varnelle
