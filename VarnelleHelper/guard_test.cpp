// What the two guards share: the input on before a sleep, retried while a
// driver fails for a moment, and on a terminating signal before the end.
#include "guard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "flaky_hardware.h"
#include "model_machine_rig.h"
#include "process.h"
#include "runloop.h"
#include "smc_hardware.h"

namespace varnelle {
namespace {

TEST(GuardSleepEventTest, RestoresOnWillSleepOnly) {
  ModelMachineRig bench(inputOff());
  guardHardware = std::make_unique<SmcHardware>();
  for (int32_t event : {0, 2, -1}) {
    guardSleepEvent(event);
    EXPECT_FALSE(bench.machine.inputEnabled()) << "event " << event;
  }
  guardSleepEvent(1);
  EXPECT_TRUE(bench.machine.inputEnabled()) << "event 1";

  // Without a Hardware (any process but a guard) the event is ignored.
  guardHardware.reset();
  bench.machine.setInput(false);
  guardSleepEvent(1);
  EXPECT_FALSE(bench.machine.inputEnabled()) << "event 1 without guardHardware";
}

// A driver that fails for a moment before a sleep gets retried until the
// input is on, before the callback returns and the sleep is acknowledged.
TEST(GuardSleepEventTest, RetriesAWriteThatFailsForAMoment) {
  ModelMachineRig bench(inputOff());
  auto flaky = std::make_unique<support::FlakyHardware>(std::make_unique<SmcHardware>());
  flaky->failures = 2;
  guardHardware = std::move(flaky);
  support::Capture logs;
  guardSleepEvent(1);
  EXPECT_TRUE(bench.machine.inputEnabled());
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"RECOVERY FAILED: Adapter write/readback failed: 5",
                                      "Before sleep: input switched on after 3 attempts"}));
  guardHardware.reset();
}

// The machine the signal's exit status looks at, in the death test's child.
support::StillMachine* signalled = nullptr;

// 40 + the signal's number with the input on at the end, 80 + it with the
// input off: the status says both what ended the guard and what it left.
int statusShowingTheInput(int signo) {
  return (signalled && signalled->inputEnabled() ? 40 : 80) + signo;
}

TEST(GuardSignalTest, RestoresThenEndsWithTheStatusItWasGiven) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signo : {SIGTERM, SIGHUP}) {
    ModelMachineRig bench(inputOff());
    EXPECT_EXIT(
        {
          signalled = &bench.machine;
          guardHardware = std::make_unique<SmcHardware>();
          restoreOnTerminatingSignals(statusShowingTheInput);
          ::raise(signo);
          serveFor(30);
        },
        testing::ExitedWithCode(40 + signo), "")
        << "signal " << signo;
  }
}

// The deadline process waits so for its sleep notices to hold: what the
// loop serves (here a timer) is what makes `done` come true.
TEST(GuardServeTest, ServesTheLoopUntilDoneOrTheTimeIsUp) {
  bool fired = false;
  const int timer = mainRunLoop().addTimer(0.05, false, [&] { fired = true; });
  ASSERT_GE(timer, 0);
  EXPECT_TRUE(serveFor(30, [&] { return fired; })) << "the timer was not served";

  EXPECT_FALSE(serveFor(0.05, [] { return false; }));
  EXPECT_FALSE(serveFor(0.05));
}

}  // namespace
}  // namespace varnelle
