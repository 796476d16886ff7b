/*
 * Pins the edges of the policy's value records: the accepted charge band, the exact phase words, a
 * reading's default time, and the texts that must survive being written and read back. The tables
 * run each row through the function under test and stream its input into the failure text, so a
 * failing row names itself.
 */
#include "policy/records.h"

#include <gtest/gtest.h>

namespace varnelle {
namespace {

TEST(SettingsTest, ValidBandIsFiveToHundredAndNonEmpty) {
  struct Case {
    int64_t lower, upper;
    bool enabled;
    bool valid;
  };
  const Case cases[] = {
      {5, 6, true, true},      // narrowest band
      {99, 100, true, true},   // highest band
      {20, 100, false, true},  // defaults
      {4, 6, true, false},     // lower below 5
      {20, 101, true, false},  // upper above 100
      {50, 50, true, false},   // empty band
      {60, 50, true, false},   // inverted band
      {-10, 50, true, false},  // negative lower
      {3, 80, false, false},   // automation off does not excuse the band
      {3, 80, true, false},
  };
  for (const auto& c : cases) {
    // Settings takes upper before lower, the reverse of Case. Passed in Case's order, the row {5,
    // 6} would be checked as the inverted band 6 to 5.
    Settings s{c.enabled, c.upper, c.lower, true};
    EXPECT_EQ(s.valid(), c.valid) << "lower " << c.lower << " upper " << c.upper << " enabled "
                                  << c.enabled;
  }
  EXPECT_TRUE(Settings{}.valid()) << "defaults";
}

TEST(PhaseTest, TextMatchesExactly) {
  struct Case {
    const char* text;
    std::optional<Phase> phase;
  };
  const Case cases[] = {
      {"charging", Phase::charging}, {"battery", Phase::battery}, {"Battery", std::nullopt},
      {"BATTERY", std::nullopt},     {"Charging", std::nullopt},  {"", std::nullopt},
      {"battery ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(phaseFromText(c.text), c.phase) << '"' << c.text << '"';
  EXPECT_EQ(phaseText(Phase::charging), "charging");
  EXPECT_EQ(phaseText(Phase::battery), "battery");
}

TEST(ReadingTest, TimeDefaultsToTheMomentOfConstruction) {
  const double before = systemClock().now();
  // Seven values reach as far as inputMW, so time keeps its default initializer, which runs
  // between the two clock reads. An eighth value would replace the default this test is about.
  Reading reading{50, true, true, false, 100, true, 30000};
  const double after = systemClock().now();
  EXPECT_GE(reading.time, before);
  EXPECT_LE(reading.time, after);
}

TEST(RecoveryMessageTest, WrittenAndReadBackByOnePair) {
  const Recovery cases[] = {
      {"Battery service unavailable", true},
      {"Unknown request", false},
      {"", true},
      // Texts that quote a driver may hold the outcome's own words.
      {"Unrecognized adapter control value \"x. Adapter input restored.\"", false},
      {"Power control unavailable — nested", true},
  };
  for (const Recovery& c : cases) {
    const std::string message = recoveryMessage(c);
    // For the empty error, the text after the prefix is exactly as long as the ending; it must
    // read back as an empty error, not as no recovery.
    EXPECT_EQ(recoveryFrom(message), c) << message;
  }
  // The round trip above would still pass if both sides changed together; the literal texts here
  // would not.
  EXPECT_EQ(recoveryMessage({"Missing settings", true}),
            "Power control unavailable — Missing settings. Adapter input restored.");
  EXPECT_EQ(recoveryMessage({"Missing settings", false}),
            "Power control unavailable — Missing settings. Restore failed; reconnect charger and "
            "inspect logs.");
  // In turn: neither prefix nor ending, an ending without the prefix, the prefix without an
  // ending, and a prefix that differs only in the case of its first letter.
  for (const char* other : {"Starting controller", "Adapter input restored.",
                            "Power control unavailable — Independent recovery watchdog unavailable",
                            "power control unavailable — x. Adapter input restored."}) {
    EXPECT_EQ(recoveryFrom(other), std::nullopt) << other;
  }
}

TEST(ErrorCodeTest, OnlyTheGatesExactTextReadsBackAsItsCode) {
  EXPECT_EQ(errorCodeOf(kWatchdogUnavailableMessage), ErrorCode::watchdogUnavailable);
  for (const char* other : {"Independent recovery watchdog unavailable.", "", "Unknown request"}) {
    EXPECT_EQ(errorCodeOf(other), ErrorCode::failure) << other;
  }
  EXPECT_EQ(ControlError("x").code(), ErrorCode::failure);
}

}  // namespace
}  // namespace varnelle
