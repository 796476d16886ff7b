/*
 * Pins down when the watchdog gate lets the adapter input go off, keeps it on while waiting, or
 * throws. The gate tests pass plain numbers for clock and heartbeat, so the age and grace
 * boundaries are reached without real waiting. They start from a cycle that wants the input off,
 * so an answer of on, or a throw, comes from the gate or from state the test added. The last test
 * covers how a sample is gathered, with callbacks that log their order.
 */
#include "policy/gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace varnelle {
namespace {

Reading at(int64_t percent) {
  return Reading{percent, true, true, false, 0, true, 30000, 0};
}

// Enabled, awake, no error, confirmed connected, `battery` above `lower`:
// the cycle wants the adapter input off.
Cycle wantsOff() {
  Cycle cycle;
  cycle.settings = Settings{true, 80, 20, true};
  cycle.phase = Phase::battery;
  cycle.connected = true;
  return cycle;
}

std::string describeCall(double heartbeat, double now) {
  return "heartbeat " + std::to_string(heartbeat) + " now " + std::to_string(now);
}

TEST(WatchdogGateTest, FreshnessAndGraceBoundaries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double heartbeat, now;
    bool throws;
    WatchdogDecision decision;
  };
  // The gate resumes at 100, so grace runs from 100 up to but not including 115. A heartbeat of
  // 110 is fresh at 115.9, when it is 5.9 old, and stale at 116.0; grace is over by then, so that
  // throws.
  const Case cases[] = {
      {110, 115.9, false, {false, false}},  // fresh
      {110, 116.0, true, {}},               // exactly 6.0 old, grace over
      {0, 103, false, {true, true}},        // missing heartbeat, in grace
      {99.5, 101, false, {true, true}},     // written before resumedAt
      {100, 105, false, {false, false}},    // written exactly at resumedAt counts
      {102, 101.5, false, {true, true}},    // from the future
      {nan, 101, false, {true, true}},      // not finite
      {inf, 101, false, {true, true}},      //
      {0, 114.99, false, {true, true}},     // last moment of grace
      {0, 115.0, true, {}},                 // grace over
      {109.0001, 115.0, false, {false, false}},
  };
  for (const auto& c : cases) {
    // decide() may change the cycle, so no case may inherit one from the case before.
    WatchdogGate gate(100);
    Cycle cycle = wantsOff();
    if (c.throws) {
      try {
        gate.decide(cycle, at(50), c.now, c.heartbeat);
        ADD_FAILURE() << "no throw: " << describeCall(c.heartbeat, c.now);
      } catch (const ControlError& e) {
        EXPECT_EQ(e.description(), "Independent recovery watchdog unavailable")
            << describeCall(c.heartbeat, c.now);
      }
    } else {
      EXPECT_EQ(gate.decide(cycle, at(50), c.now, c.heartbeat), c.decision)
          << describeCall(c.heartbeat, c.now);
    }
  }
}

TEST(WatchdogGateTest, ClockBeforeResumedAtGivesNoGrace) {
  WatchdogGate gate(200);
  Cycle cycle = wantsOff();
  // Here now - resumedAt_ is -50, which is below 15; only the gate's separate check that
  // resumedAt_ <= now keeps a clock set back from counting as grace.
  EXPECT_THROW(gate.decide(cycle, at(50), 150, 0), ControlError);
}

TEST(WatchdogGateTest, ResumedStartsNewGraceAndOutdatesOldHeartbeats) {
  WatchdogGate gate(100);
  Cycle cycle = wantsOff();
  // Grace now runs from 500 up to 515, and a heartbeat from before 500 no longer counts, even when
  // it is younger than the 6 second limit.
  gate.resumed(500);
  EXPECT_EQ(gate.decide(cycle, at(50), 501, 499.5), (WatchdogDecision{true, true}))
      << "heartbeat half a second old but from before the wake";
  EXPECT_EQ(gate.decide(cycle, at(50), 503, 502), (WatchdogDecision{false, false}));
}

TEST(WatchdogGateTest, PhaseChangeSurvivesRefusal) {
  WatchdogGate gate(100);
  Cycle cycle = wantsOff();
  cycle.phase = Phase::charging;
  // At 85, above the upper limit of 80, evaluate() moves the phase to battery before the gate
  // refuses the stale heartbeat. The throw does not roll that back.
  EXPECT_THROW(gate.decide(cycle, at(85), 200, 0), ControlError);
  EXPECT_EQ(cycle.phase, Phase::battery);
}

TEST(WatchdogGateTest, OwnErrorIsClearedOnlyByFreshHeartbeatWhileAwake) {
  struct Case {
    const char* name;
    bool sleeping;
    bool enabled;
    double heartbeat, now;
    WatchdogDecision decision;
    bool errorKept;
  };
  // Gate resumed at 100.
  const Case cases[] = {
      {"fresh, awake", false, true, 110, 112, {false, false}, false},
      {"fresh, sleeping", true, true, 110, 112, {true, false}, true},
      {"stale, in grace", false, true, 0, 105, {true, true}, true},
      {"stale, in grace, automation off", false, false, 0, 105, {true, false}, true},
      {"stale, in grace, sleeping", true, true, 0, 105, {true, false}, true},
      {"stale, after grace", false, true, 0, 300, {true, false}, true},
  };
  for (const auto& c : cases) {
    WatchdogGate gate(100);
    Cycle cycle = wantsOff();
    cycle.sleeping = c.sleeping;
    cycle.settings.enabled = c.enabled;
    cycle.fail(WatchdogGate::unavailable, ErrorCode::watchdogUnavailable);
    // After grace the recorded error keeps the input on: evaluate() answers on, so decide()
    // returns before it can reach its throw. On that path, waiting is reported only if the cycle
    // is awake and enabled, grace still runs and the heartbeat is not fresh.
    EXPECT_EQ(gate.decide(cycle, at(50), c.now, c.heartbeat), c.decision) << c.name;
    EXPECT_EQ(cycle.error.has_value(), c.errorKept) << c.name;
  }
}

TEST(WatchdogGateTest, OtherErrorsAreNeverCleared) {
  // The gate knows its own error by its code: a like text, or even the same
  // text recorded as some other failure, is not its to clear.
  for (const std::string& text :
       {std::string("Independent recovery watchdog unavailable."), WatchdogGate::unavailable}) {
    for (double heartbeat : {110.0, 0.0}) {
      WatchdogGate gate(100);
      Cycle cycle = wantsOff();
      cycle.fail(text);
      // At 112 a heartbeat of 110 is fresh and one of 0 is stale but within grace, yet both give
      // the same answer: waiting needs the watchdog's own code, which this failure lacks.
      EXPECT_EQ(gate.decide(cycle, at(50), 112, heartbeat), (WatchdogDecision{true, false}))
          << heartbeat;
      EXPECT_EQ(cycle.error, text) << heartbeat;
    }
  }
}

TEST(WatchdogGateTest, ItsOwnErrorCarriesItsCode) {
  WatchdogGate gate(100);
  Cycle cycle = wantsOff();
  try {
    gate.decide(cycle, at(50), 300, 0);
    FAIL() << "a stale heartbeat after the grace window must throw";
  } catch (const ControlError& error) {
    EXPECT_EQ(error.message(), WatchdogGate::unavailable);
    // A later decide() finds the error by this code when a fresh heartbeat returns.
    EXPECT_EQ(error.code(), ErrorCode::watchdogUnavailable);
  }
}

TEST(WatchdogSampleTest, CaptureOrderAndErrors) {
  std::vector<std::string> calls;
  auto sample = WatchdogSample::capture(
      [&] {
        calls.push_back("reading");
        return at(42);
      },
      [&] {
        calls.push_back("heartbeat");
        return 7.0;
      },
      [&] {
        calls.push_back("clock");
        return 9.0;
      });
  EXPECT_EQ(calls, (std::vector<std::string>{"reading", "heartbeat", "clock"}));
  EXPECT_EQ(sample.reading.percent, 42);
  EXPECT_EQ(sample.heartbeat, 7.0);
  EXPECT_EQ(sample.now, 9.0);

  calls.clear();
  try {
    // The explicit return type is needed: a lambda that only throws deduces void, which does not
    // fit std::function<Reading()>.
    WatchdogSample::capture([]() -> Reading { throw ControlError("Battery service unavailable"); },
                            [&] {
                              calls.push_back("heartbeat");
                              return 0.0;
                            },
                            [&] {
                              calls.push_back("clock");
                              return 0.0;
                            });
    ADD_FAILURE() << "no throw";
  } catch (const ControlError& e) {
    EXPECT_EQ(e.description(), "Battery service unavailable");
  }
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace varnelle
