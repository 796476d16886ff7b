// What the two guards share: the input on before a sleep, retried while a
// driver fails for a moment, and on a terminating signal before the end.
#include "VarnelleHelper/guard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VarnelleHelper/process.h"
#include "mac/smc_hardware.h"
#include "platform/runloop.h"
#include "tests/support/capture.h"
#include "tests/support/flaky_hardware.h"
#include "tests/support/model_machine_rig.h"

namespace varnelle {

// The guard's sleep event as its notices deliver it, without a system to
// announce one.
class GuardTestApi {
 public:
  explicit GuardTestApi(Guard& guard) : guard_(guard) {}
  void sleepEvent(bool sleeping) { guard_.sleepEvent(sleeping); }

 private:
  Guard& guard_;
};

namespace {

TEST(GuardSleepEventTest, RestoresOnWillSleepOnly) {
  ModelMachineRig bench(inputOff());
  Guard guard(openSmcMachine());
  GuardTestApi(guard).sleepEvent(false);
  EXPECT_FALSE(bench.machine.inputEnabled()) << "a wake";
  GuardTestApi(guard).sleepEvent(true);
  EXPECT_TRUE(bench.machine.inputEnabled()) << "a sleep";
}

// The notices reach the guard that registered them, through the run loop,
// and none after it has gone: a later guard's registration is its own.
TEST(GuardSleepEventTest, TheNoticesRestoreTheirGuardsMachineOnly) {
  ModelMachineRig bench(inputOff());
  auto serveUntil = [](const std::function<bool()>& done) { return serveFor(20, done); };
  {
    Guard guard(openSmcMachine());
    std::vector<bool> held;
    ASSERT_TRUE(guard.watchSleepNotices([&](bool holding) { held.push_back(holding); }));
    EXPECT_EQ(held, std::vector<bool>{true}) << "the Mac's notices hold at once";
    EXPECT_FALSE(guard.watchSleepNotices()) << "a second registration";
    bench.machine.announceSleep();
    EXPECT_TRUE(serveUntil([&] { return bench.machine.inputEnabled(); }))
        << "the will-sleep did not restore";
    bench.machine.announceWake();
    serveFor(0.2);
  }
  bench.machine.setInput(false);
  bench.machine.announceSleep();
  serveFor(0.5);
  EXPECT_FALSE(bench.machine.inputEnabled()) << "a guard that has gone restored";
}

// A driver that fails for a moment before a sleep gets retried until the
// input is on, before the callback returns and the sleep is acknowledged.
TEST(GuardSleepEventTest, RetriesAWriteThatFailsForAMoment) {
  ModelMachineRig bench(inputOff());
  auto flaky = std::make_unique<support::FlakyHardware>(std::make_unique<SmcHardware>());
  flaky->failures = 2;
  Guard guard({std::move(flaky), SleepSource::smc});
  support::Capture logs;
  GuardTestApi(guard).sleepEvent(true);
  EXPECT_TRUE(bench.machine.inputEnabled());
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"RECOVERY FAILED: Adapter write/readback failed: 5",
                                      "Before sleep: input switched on after 3 attempts"}));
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
          Guard guard(openSmcMachine());
          guard.restoreOnTerminatingSignals(statusShowingTheInput);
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
