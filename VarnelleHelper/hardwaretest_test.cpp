// The hardware test: the classification of readings and the verdict, and
// whole runs against the machine model with a stand-in deadline process.
#include "VarnelleHelper/hardwaretest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/model_machine_rig.h"

namespace varnelle {
namespace {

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
      << " usable " << r.externalUsable << " mA " << r.currentMA << " mW "
      << (r.inputMW ? std::to_string(*r.inputMW) : "unmeasured");
  return out.str();
}

// One reading and whether the classifier under test takes it.
struct Classified {
  Reading reading;
  bool taken;
};

// `base` with one change made to it: a case of the tables below.
template <class Change>
Reading with(Reading base, Change change) {
  change(base);
  return base;
}

template <class Classify>
void expectEach(Classify classify, const std::vector<Classified>& cases) {
  for (const auto& c : cases) EXPECT_EQ(classify(c.reading), c.taken) << show(c.reading);
}

TEST(HardwareTestClassificationTest, Precondition) {
  const Reading base = powered();
  const std::vector<Classified> cases = {
      {powered(), true},
      {with(base, [](Reading& r) { r.percent = 20; }), true},
      {with(base, [](Reading& r) { r.percent = 19; }), false},
      {with(base, [](Reading& r) { r.inputMW = 1001; }), true},
      {with(base, [](Reading& r) { r.inputMW = 1000; }), false},
      {with(base, [](Reading& r) { r.inputMW = 1; }), false},
      // A Linux power supply measures no input: the rest must hold alone.
      {with(base, [](Reading& r) { r.inputMW = std::nullopt; }), true},
      {with(base,
            [](Reading& r) {
              r.inputMW = std::nullopt;
              r.externalUsable = false;
            }),
       false},
      {with(base, [](Reading& r) { r.physical = false; }), false},
      {with(base, [](Reading& r) { r.externalUsable = false; }), false},
      // The adapter's own state is no part of the precondition.
      {with(base, [](Reading& r) { r.adapterEnabled = false; }), true},
  };
  expectEach(testPreconditionMet, cases);
}

TEST(HardwareTestClassificationTest, BatterySample) {
  const Reading base = onBattery();
  const std::vector<Classified> cases = {
      {onBattery(), true},
      {with(base, [](Reading& r) { r.currentMA = -101; }), true},
      {with(base, [](Reading& r) { r.currentMA = -100; }), false},
      {with(base, [](Reading& r) { r.currentMA = 0; }), false},
      {with(base, [](Reading& r) { r.inputMW = 499; }), true},
      {with(base, [](Reading& r) { r.inputMW = 500; }), false},
      {with(base, [](Reading& r) { r.inputMW = std::nullopt; }), true},
      {with(base,
            [](Reading& r) {
              r.inputMW = std::nullopt;
              r.currentMA = -100;
            }),
       false},
      {with(base, [](Reading& r) { r.physical = false; }), false},
      {with(base, [](Reading& r) { r.adapterEnabled = true; }), false},
      {with(base, [](Reading& r) { r.externalUsable = true; }), false},
  };
  expectEach(isBatterySample, cases);
}

TEST(HardwareTestClassificationTest, ExternalPowerSample) {
  const Reading base = powered();
  const std::vector<Classified> cases = {
      {powered(), true},
      {with(base, [](Reading& r) { r.inputMW = 1001; }), true},
      {with(base, [](Reading& r) { r.inputMW = 1000; }), false},
      // Battery current plays no part: a discharging battery still counts.
      {with(base, [](Reading& r) { r.currentMA = -2000; }), true},
      {with(base, [](Reading& r) { r.inputMW = std::nullopt; }), true},
      {with(base,
            [](Reading& r) {
              r.inputMW = std::nullopt;
              r.externalUsable = false;
            }),
       false},
      {with(base, [](Reading& r) { r.physical = false; }), false},
      {with(base, [](Reading& r) { r.adapterEnabled = false; }), false},
      {with(base, [](Reading& r) { r.externalUsable = false; }), false},
  };
  expectEach(isExternalSample, cases);
}

TEST(HardwareTestClassificationTest, Verdict) {
  struct Case {
    int battery, external, deadline;
    std::string failure;
  };
  const std::vector<Case> cases = {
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

// ---- Hardware test ------------------------------------------------------------------

// A stand-in for the helper's `--deadline`: says READY (or not) and ends with
// `status` at once, leaving a mark that it ran.
std::string fakeHelper(const support::TempDir& scratch, bool ready, int status) {
  const std::string mark = scratch.path() + "/deadline-ran";
  return script(scratch, "helper",
                "[ \"$1\" = --deadline ] || exit 9\ntouch '" + mark + "'\n" +
                    (ready ? "echo READY\n" : "") + "exit " + std::to_string(status));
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
TestRun runTest(ModelMachineRig& bench, const std::function<std::string()>& lookup,
                std::function<void(size_t)> onPause = {}) {
  TestRun run;
  support::Capture out(STDOUT_FILENO);
  support::Capture logs;
  support::ManualClock clock;
  clock.onWait = [&](size_t waits) {
    bench.machine.advance(clock.waits.back());
    if (onPause) onPause(waits);
  };
  run.status = hardwareTest({"VarnelleHelper", "--hardware-test"}, openSmcMachine, clock, lookup);
  run.pauses = clock.waits;
  run.logged = logs.messages();
  run.out = linesOf(out.finish());
  run.deadlineRan = exists(bench.scratch.path() + "/deadline-ran");
  return run;
}

// The same with `program` as the helper's own executable.
TestRun runTest(ModelMachineRig& bench, const std::string& program,
                std::function<void(size_t)> onPause = {}) {
  return runTest(
      bench, [program] { return program; }, std::move(onPause));
}

TEST(HardwareTestRunTest, PassesOnAHealthyMachine) {
  for (double percent : {70.0, 20.0}) {
    sim::MachineOptions options;
    options.percent = percent;
    ModelMachineRig bench(options);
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
    std::vector<support::Fault> faults;
    std::string program;  // "ready", "silent", or a path used as it is
    std::string logged;
    bool deadlineRuns;
  };
  const std::vector<Case> cases = {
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
    ModelMachineRig bench(options);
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
  ModelMachineRig bench;
  support::TempDir planted;
  const std::string mark = planted.path() + "/planted-ran";
  script(planted, "VarnelleHelper", "touch '" + mark + "'\necho READY");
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
  const std::vector<Case> cases = {
      // Power keeps flowing although the input is off: no battery sample.
      {"input-stuck-on", 0,
       "TEST FAILED: Power-flow verification incomplete: battery samples=0, AC samples=8"},
      // Good samples, but the guard did not end cleanly.
      {"", 1, "TEST FAILED: Power-flow verification incomplete: battery samples=8, AC samples=8"},
  };
  for (const auto& c : cases) {
    ModelMachineRig bench;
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
    std::vector<support::Fault> faults;
    size_t atPause;  // 0: from the start
    bool inputOnAfter;
    std::vector<std::string> logged;
    size_t printed;
  };
  const std::vector<Case> cases = {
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
    ModelMachineRig bench;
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
