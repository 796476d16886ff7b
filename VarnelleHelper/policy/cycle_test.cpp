/*
 * Drives the charge cycle with made-up readings and times, so nothing here waits or reads a clock.
 * Most tests start from a cycle whose charger is already confirmed, bend a field or two, then call
 * evaluate() and compare its answer with the phase, connection or error left behind. The answer
 * alone is seldom enough, since true (input on) comes from the charging phase and from every doubt
 * alike. Only the differences between the times given to one cycle count, measured against the 2.0
 * s debounce.
 */
#include "policy/cycle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnelle {
namespace {

// evaluate() looks at percent and physical alone; the other fields only complete the record.
Reading at(int64_t percent, bool physical = true) {
  return Reading{percent, physical, true, false, 0, physical, physical ? 30000 : 0, 0};
}

// Automation on, lower 20, upper 80, no error, awake, charger confirmed.
Cycle confirmed(Phase phase = Phase::charging) {
  Cycle cycle;
  cycle.settings = Settings{true, 80, 20, true};
  cycle.phase = phase;
  // Set directly, so that a reading with the charger present goes straight to the phase rule.
  cycle.connected = true;
  return cycle;
}

TEST(CycleTest, HysteresisMovesAtTheBoundsOnly) {
  struct Case {
    Phase phase;
    int64_t upper;
    int64_t percent;
    bool answer;
    Phase after;
  };
  // Both bounds are inclusive: 79 keeps charging and 80 ends it, 21 keeps battery and 20 ends it.
  // Between them the phase stands, and battery at 100 stays battery because only the lower bound
  // ends that phase.
  const Case cases[] = {
      {Phase::charging, 80, 79, true, Phase::charging},
      {Phase::charging, 80, 80, false, Phase::battery},
      {Phase::charging, 80, 95, false, Phase::battery},
      {Phase::battery, 80, 21, false, Phase::battery},
      {Phase::battery, 80, 20, true, Phase::charging},
      {Phase::battery, 80, 0, true, Phase::charging},
      {Phase::battery, 80, 100, false, Phase::battery},
      {Phase::charging, 100, 99, true, Phase::charging},
      {Phase::charging, 100, 100, false, Phase::battery},
  };
  for (const auto& c : cases) {
    Cycle cycle = confirmed(c.phase);
    cycle.settings.upper = c.upper;
    EXPECT_EQ(cycle.evaluate(at(c.percent), 10), c.answer)
        << phaseText(c.phase) << " upper " << c.upper << " at " << c.percent;
    EXPECT_EQ(cycle.phase, c.after)
        << phaseText(c.phase) << " upper " << c.upper << " at " << c.percent;
  }
}

TEST(CycleTest, InvalidReadingRecordsErrorUntilNewCycle) {
  for (int64_t percent : {-1, 101}) {
    Cycle cycle = confirmed(Phase::battery);
    // An error already there shows that the invalid reading's message replaces it.
    cycle.fail("earlier");
    EXPECT_TRUE(cycle.evaluate(at(percent), 10)) << percent;
    EXPECT_EQ(cycle.error, kInvalidReadingMessage) << percent;
    EXPECT_EQ(cycle.phase, Phase::battery) << percent;

    // evaluate() never clears an error, so one good reading does not resume the cycle; here the
    // input stays on although the phase is battery.
    EXPECT_TRUE(cycle.evaluate(at(50), 11)) << "valid reading after " << percent;
    EXPECT_EQ(cycle.error, kInvalidReadingMessage) << "valid reading after " << percent;

    cycle.newCycle();
    EXPECT_FALSE(cycle.error) << percent;
    // newCycle() put the phase back to charging, so this false means that 90 crossed the upper
    // bound of 80 in this very call.
    EXPECT_FALSE(cycle.evaluate(at(90), 12)) << "hysteresis again after " << percent;
    EXPECT_EQ(cycle.phase, Phase::battery) << percent;
  }
}

TEST(CycleTest, InvalidStoredSettingsSkipConnectionTracking) {
  Cycle cycle;
  // Lower 3 is under the minimum of 5. The reading itself is good, so the error can only come from
  // the settings.
  cycle.settings = Settings{true, 80, 3, true};
  EXPECT_TRUE(cycle.evaluate(at(50), 10));
  EXPECT_EQ(cycle.error, kInvalidReadingMessage);
  EXPECT_FALSE(cycle.connected) << "first connection must not be adopted on the invalid path";
}

// resetOnReconnect is on here, yet the phase stays battery: adopting a first observation is not a
// reconnection, and false comes back from the first call.
TEST(CycleTest, FirstObservationIsAdoptedWithoutDebounceOrReset) {
  Cycle cycle = confirmed(Phase::battery);
  cycle.connected.reset();
  EXPECT_FALSE(cycle.evaluate(at(50), 10));
  EXPECT_EQ(cycle.connected, true);
  EXPECT_FALSE(cycle.candidate);
  EXPECT_EQ(cycle.phase, Phase::battery);
}

// The input goes on at the first reading without a charger, long before the unplug is accepted;
// the debounce only delays the change of connected. 1001.999 is 1.999 s after the first sighting
// and too early, 1002.0 is exactly 2.0 s and enough.
TEST(CycleTest, UnplugIsAcceptedAfterTwoSecondsAndKeepsPhase) {
  Cycle cycle = confirmed(Phase::battery);
  EXPECT_TRUE(cycle.evaluate(at(50, false), 1000.0)) << "t=0";
  EXPECT_EQ(cycle.candidate, false);
  EXPECT_EQ(cycle.candidateSince, 1000.0);
  EXPECT_TRUE(cycle.evaluate(at(50, false), 1001.999)) << "t=1.999";
  EXPECT_EQ(cycle.connected, true) << "t=1.999";
  EXPECT_EQ(cycle.candidateSince, 1000.0) << "a repeated candidate keeps its start";
  EXPECT_TRUE(cycle.evaluate(at(50, false), 1002.0)) << "t=2.0";
  EXPECT_EQ(cycle.connected, false) << "t=2.0";
  EXPECT_FALSE(cycle.candidate) << "t=2.0";
  EXPECT_EQ(cycle.phase, Phase::battery);
}

TEST(CycleTest, BlipIsAbandoned) {
  Cycle cycle = confirmed(Phase::battery);
  EXPECT_TRUE(cycle.evaluate(at(50, false), 0));
  EXPECT_FALSE(cycle.evaluate(at(50, true), 1)) << "back to the phase at once";
  EXPECT_EQ(cycle.connected, true);
  EXPECT_FALSE(cycle.candidate);
  EXPECT_EQ(cycle.candidateSince, 0) << "kept after abandoning";
  // A new unplug restarts the timing from its own first sighting.
  EXPECT_TRUE(cycle.evaluate(at(50, false), 5));
  // 6.5 is 1.5 s after the second unplug. Timed from the abandoned blip at 0 it would be 6.5 s,
  // and the unplug would be accepted.
  EXPECT_TRUE(cycle.evaluate(at(50, false), 6.5));
  EXPECT_EQ(cycle.connected, true);
}

TEST(CycleTest, ReconnectionResetsPhaseOnlyWithResetOnReconnect) {
  for (bool reset : {true, false}) {
    Cycle cycle = confirmed(Phase::battery);
    cycle.settings.resetOnReconnect = reset;
    cycle.connected = false;
    EXPECT_TRUE(cycle.evaluate(at(50), 10)) << "reset " << reset << " t=10";
    EXPECT_TRUE(cycle.evaluate(at(50), 11)) << "reset " << reset << " t=11";
    EXPECT_EQ(cycle.phase, Phase::battery) << "reset " << reset << " t=11";
    // Acceptance, the reset and the phase rule all run in this one call. 50 lies between the
    // bounds, so the answer follows from the reset alone: charging gives true, an untouched
    // battery gives false.
    EXPECT_EQ(cycle.evaluate(at(50), 12.0), reset) << "reset " << reset << " t=12";
    EXPECT_EQ(cycle.connected, true) << "reset " << reset;
    EXPECT_EQ(cycle.phase, reset ? Phase::charging : Phase::battery) << "reset " << reset;
  }
}

// The reset comes before the check for automation, so the phase changes even while the answer is
// held at true.
TEST(CycleTest, ReconnectionResetsPhaseEvenWithAutomationOff) {
  Cycle cycle = confirmed(Phase::battery);
  cycle.settings.enabled = false;
  cycle.connected = false;
  cycle.evaluate(at(50), 10);
  EXPECT_TRUE(cycle.evaluate(at(50), 12));
  EXPECT_EQ(cycle.phase, Phase::charging);
}

TEST(CycleTest, ClockGoingBackOrNaNAcceptsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Cycle cycle = confirmed(Phase::battery);
  cycle.evaluate(at(50, false), 10);
  // 5 - 10 is negative and a NaN difference compares false, so neither reaches 2.0. The start
  // stays at 10 throughout, which is why 11.9 is still too early and 12 is accepted.
  EXPECT_TRUE(cycle.evaluate(at(50, false), 5)) << "clock back";
  EXPECT_EQ(cycle.connected, true) << "clock back";
  EXPECT_EQ(cycle.candidateSince, 10) << "clock back";
  EXPECT_TRUE(cycle.evaluate(at(50, false), nan)) << "NaN";
  EXPECT_EQ(cycle.connected, true) << "NaN";
  EXPECT_TRUE(cycle.evaluate(at(50, false), 11.9)) << "11.9";
  EXPECT_EQ(cycle.connected, true) << "11.9";
  cycle.evaluate(at(50, false), 12);
  EXPECT_EQ(cycle.connected, false) << "12.0";
}

TEST(CycleTest, WakeDropsPendingCandidate) {
  Cycle cycle = confirmed(Phase::battery);
  cycle.connected = false;
  cycle.evaluate(at(50), 10);
  cycle.sleep();
  EXPECT_FALSE(cycle.candidate);
  cycle.wake();
  EXPECT_FALSE(cycle.sleeping);
  // Had the sighting at 10 outlived the sleep, 12 would have completed the 2.0 s. Timing starts at
  // 12 instead and ends at 14.
  EXPECT_TRUE(cycle.evaluate(at(50), 12)) << "timing starts again";
  EXPECT_EQ(cycle.connected, false);
  EXPECT_EQ(cycle.candidateSince, 12);
  cycle.evaluate(at(50), 14);
  EXPECT_EQ(cycle.connected, true);
}

TEST(CycleTest, HoldingConditionsAnswerTrueAndFreezePhase) {
  struct Case {
    const char* name;
    void (*prepare)(Cycle&);
    bool physical;
  };
  // The last two rows are the two ways in which reading and confirmed connection can disagree:
  // charger gone but still believed present, and present but not yet believed. Input off needs
  // both to say present.
  const Case cases[] = {
      {"automation off", [](Cycle& c) { c.settings.enabled = false; }, true},
      {"error", [](Cycle& c) { c.fail("Something failed"); }, true},
      {"sleeping", [](Cycle& c) { c.sleeping = true; }, true},
      {"unplug not yet accepted", [](Cycle&) {}, false},
      {"reconnection being timed", [](Cycle& c) { c.connected = false; }, true},
  };
  for (const auto& c : cases) {
    for (Phase phase : {Phase::charging, Phase::battery}) {
      Cycle cycle = confirmed(phase);
      c.prepare(cycle);
      // 90 would end `charging`, 10 would end `battery`.
      const int64_t percent = phase == Phase::charging ? 90 : 10;
      EXPECT_TRUE(cycle.evaluate(at(percent, c.physical), 10)) << c.name << " " << phaseText(phase);
      EXPECT_EQ(cycle.phase, phase) << c.name << " " << phaseText(phase);
    }
  }
}

// Sleeping holds the answer at true but not the debounce, so an unplug seen twice during sleep is
// accepted after 2 s.
TEST(CycleTest, SleepingStillTracksConnection) {
  Cycle cycle = confirmed(Phase::battery);
  cycle.sleep();
  EXPECT_TRUE(cycle.evaluate(at(50, false), 10));
  EXPECT_TRUE(cycle.evaluate(at(50, false), 12));
  EXPECT_EQ(cycle.connected, false);
}

// evaluate() itself never leaves a candidate equal to connected. An agreeing reading drops it
// whatever its start, and the phase rule still runs in the same call.
TEST(CycleTest, StoredCandidateEqualToConnectedIsRepaired) {
  Cycle cycle = confirmed(Phase::battery);
  cycle.candidate = true;  // as a hand-edited or old file might hold
  cycle.candidateSince = 3;
  EXPECT_FALSE(cycle.evaluate(at(50), 10));
  EXPECT_FALSE(cycle.candidate);
}

TEST(CycleTest, ConfigureRejectsInvalidSettingsUnchanged) {
  // One breach each: lower 4 is under 5, upper 101 is over 100, and lower equals upper.
  const Settings invalid[] = {{true, 80, 4, true}, {true, 101, 20, true}, {true, 50, 50, false}};
  for (const auto& s : invalid) {
    Cycle cycle = confirmed(Phase::battery);
    cycle.fail("kept");
    // Comparing whole cycles also catches an error cleared or a phase reset before the throw.
    const Cycle before = cycle;
    try {
      cycle.configure(s);
      ADD_FAILURE() << "no throw for lower " << s.lower << " upper " << s.upper;
    } catch (const ControlError& e) {
      EXPECT_EQ(e.description(), "Choose 5 ≤ lower < upper ≤ 100.") << s.lower << "/" << s.upper;
    }
    EXPECT_EQ(cycle, before) << s.lower << "/" << s.upper;
  }
}

TEST(CycleTest, ConfigureResetsOnlyWhenAutomationSwitches) {
  struct Case {
    const char* name;
    bool wasEnabled;
    bool enabled;
    Phase phase;
    bool errorKept;
  };
  // Only switching on restarts the phase. The error survives only where automation stays on, so
  // moving the bounds cannot quietly resume a cycle that has failed.
  const Case cases[] = {
      {"switch on", false, true, Phase::charging, false},
      {"stay on", true, true, Phase::battery, true},
      {"switch off", true, false, Phase::battery, false},
      {"stay off", false, false, Phase::battery, false},
  };
  for (const auto& c : cases) {
    Cycle cycle = confirmed(Phase::battery);
    cycle.settings.enabled = c.wasEnabled;
    cycle.fail("Earlier failure");
    // Connection, candidate and sleep state are given values that a reset would change, to show
    // that configure() leaves them alone.
    cycle.candidate = false;
    cycle.candidateSince = 7;
    cycle.sleeping = true;
    const Settings next{c.enabled, 90, 40, false};
    cycle.configure(next);
    EXPECT_EQ(cycle.settings, next) << c.name;
    EXPECT_EQ(cycle.phase, c.phase) << c.name;
    EXPECT_EQ(cycle.error.has_value(), c.errorKept) << c.name;
    EXPECT_EQ(cycle.connected, true) << c.name;
    EXPECT_EQ(cycle.candidate, false) << c.name;
    EXPECT_EQ(cycle.candidateSince, 7) << c.name;
    EXPECT_TRUE(cycle.sleeping) << c.name;
  }
}

// Switching off leaves the phase at battery, in which 50 would answer false with automation on.
TEST(CycleTest, DisabledCycleAlwaysAnswersTrue) {
  Cycle cycle = confirmed(Phase::battery);
  cycle.configure(Settings{false, 80, 20, true});
  for (int64_t percent : {0, 50, 100}) EXPECT_TRUE(cycle.evaluate(at(percent), 10)) << percent;
}

}  // namespace
}  // namespace varnelle
