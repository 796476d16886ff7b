#include "client/view.h"

#include <gtest/gtest.h>

#include "tests/support/terminal_text.h"

namespace varnelle::client {
namespace {

// Counts display cells: every UTF-8 lead byte starts one.
size_t cells(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ChargeBar, MarksBothLimitsAndFillsUpToTheCharge) {
  std::string bar = chargeBar(50, 20, 80, 101);
  EXPECT_EQ(cells(bar), 101u);
  // One cell per percent at this width: marks at 20 and 80.
  std::u32string wide;
  for (size_t i = 0; i < bar.size();) {
    unsigned char c = bar[i];
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    wide.push_back(len == 1 ? c : U'#');
    i += len;
  }
  EXPECT_EQ(wide[20], U'|');
  EXPECT_EQ(wide[80], U'|');
  EXPECT_NE(wide[50], U'|');
  // Filled (#, a block) up to the charge, dots after it.
  EXPECT_EQ(wide[49], U'#');
  EXPECT_EQ(bar.find("·") != std::string::npos, true);
}

TEST(ChargeBar, EmptyAndFullBatteries) {
  EXPECT_EQ(chargeBar(0, 20, 80, 10).find("█"), std::string::npos) << "0 % shows no fill";
  EXPECT_EQ(chargeBar(100, 20, 80, 10).find("·"), std::string::npos) << "100 % shows no gap";
}

TEST(Sparkline, KeepsTheNewestSamplesAndScalesZeroToHundred) {
  std::deque<double> samples{0, 100, 50, 100};
  EXPECT_EQ(sparkline(samples, 10), "▁█▅█");
  EXPECT_EQ(sparkline(samples, 2), "▅█") << "only the last width samples";
  EXPECT_EQ(sparkline({}, 5), "");
}

Status statusWith(std::string message) {
  Status s;
  s.message = std::move(message);
  return s;
}

TEST(Recovered, RecognisesOnlyTheRecoveryMessage) {
  struct Case {
    const char* message;
    bool recovered;
  } cases[] = {
      {"Power control unavailable — Missing settings. Adapter input restored.", true},
      {"Power control unavailable — Unknown request. Restore failed; reconnect charger and inspect "
       "logs.",
       true},
      {"Power control unavailable — Independent recovery watchdog unavailable", false},
      {"Charging to 80%", false},
      {"Adapter input restored.", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recovered(statusWith(c.message)), c.recovered) << c.message;
  }
}

// `enable` and `limits` fail only where the daemon says its laptop offers
// nothing to hold the charge with, as the status travels on the wire; an
// older daemon's status (a reading, no mode, nothing offered) is no such
// laptop, nor is one waiting for its battery.
TEST(NothingHolds, OnlyWhereTheDaemonSaysTheLaptopOffersNoControl) {
  Status nothing = statusWith(
      "Nothing to control — this battery offers no input switch, charge inhibit, charge "
      "thresholds or limiting charge type; charging normally");
  nothing.reading = Reading{};
  nothing.reading->percent = 64;
  nothing.machine = "Linux power supply BAT0 (battery)";
  nothing.nothingToControl = true;
  Status older = nothing;
  older.nothingToControl = false;
  Status banded = older;
  banded.mode = "band";
  banded.offered = {"band"};
  Status waiting = statusWith("Waiting for a battery to control — No system battery in /sys");
  struct Case {
    const char* what;
    const Status& status;
    bool fails;
  } cases[] = {
      {"a laptop that offers no control", nothing, true},
      {"an older daemon's status", older, false},
      {"a laptop held in band", banded, false},
      {"no battery yet", waiting, false},
  };
  for (const Case& c : cases) {
    const Status wired = decode<Status>(Encoder().encode(c.status));
    EXPECT_EQ(nothingHolds(wired).has_value(), c.fails) << c.what;
  }
  EXPECT_EQ(*nothingHolds(nothing),
            "this laptop offers no control Varnelle can use; the limits are kept and apply once "
            "a driver offers one");
  EXPECT_EQ(Encoder().encode(older).find("nothingToControl"), std::string::npos)
      << "left out when false";
}

TEST(Summary, ShowsReadingLimitsAndError) {
  Status s;
  s.cycle.settings = Settings{true, 80, 40, false};
  s.cycle.phase = Phase::battery;
  s.cycle.error = "Battery sensors missing";
  s.reading = Reading{64, true, false, false, -900, false, 3, 100};
  s.message = "Running on battery — charger connected. Waiting until 40%";
  std::string text = summary(s);
  for (const char* part : {"64%", "connected, input off", "-900 mA", "battery (automation on)",
                           "40% – 80%", "Waiting until 40%", "Error    Battery sensors missing"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(text.find("new cycle when the charger returns"), std::string::npos);
}

// A Linux power supply gives no input power: both views say it is not
// measured instead of showing 0 W, and the status names the machine.
TEST(Summary, UnmeasuredInputAndMachine) {
  Status s;
  s.reading = Reading{64, true, false, false, -900, false, std::nullopt, 100};
  s.machine = "Linux power supply BAT0 (thinkpad_acpi)";
  const std::string text = summary(s);
  EXPECT_NE(text.find("input power not measured, battery -900 mA"), std::string::npos) << text;
  EXPECT_EQ(text.find(" W"), std::string::npos) << text;
  EXPECT_NE(text.find("Machine  Linux power supply BAT0 (thinkpad_acpi)"), std::string::npos)
      << text;
  EXPECT_NE(plainLine(s).find(" ? W -900 mA"), std::string::npos) << plainLine(s);
}

// Where the firmware holds the limit and when the input last moved: in the
// summary (status and the live watch) and on the plain watch line.
TEST(Summary, BackstopAndLastSwitch) {
  Status s;
  s.reading = Reading{64, true, false, false, -900, false, std::nullopt, 100};
  s.updated = 1765720931;  // 2025-12-14 14:02:11Z
  s.backstop = "firmware holds 40–80 %";
  struct Case {
    std::optional<double> switched;
    const char* summary;
    const char* plain;
  };
  const Case cases[] = {
      {std::nullopt, "Switched input off, last switched not since the helper started", ""},
      {s.updated - 42, "Switched input off, last switched 2025-12-14 14:01:29Z, 42 s ago",
       " — input switched 14:01:29Z"},
      {s.updated - 600, "last switched 2025-12-14 13:52:11Z, 10 min ago", "13:52:11Z"},
      {s.updated - 3 * 3600, "last switched 2025-12-14 11:02:11Z, 3.0 h ago", "11:02:11Z"},
  };
  for (const Case& c : cases) {
    s.inputSwitched = c.switched;
    const std::string text = summary(s);
    EXPECT_NE(text.find("Backstop firmware holds 40–80 %\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.summary), std::string::npos) << text;
    const std::string line = plainLine(s);
    EXPECT_NE(line.find(" — firmware holds 40–80 %"), std::string::npos) << line;
    EXPECT_NE(line.find(c.plain), std::string::npos) << line;
    EXPECT_EQ(line.find("input switched") != std::string::npos, c.switched.has_value()) << line;
  }
}

// The "Control" row: the control in use, its mode, and whether the user
// chose it; no row where the status names neither, so a status from a
// daemon that sends no mode prints as it did.
TEST(Summary, ControlRowShowsTheModeInUseAndTheChoice) {
  struct Case {
    const char* control;
    const char* mode;
    std::optional<ControlMode> chosen;
    const char* row;  // "" for no row
  } cases[] = {
      {"", "", std::nullopt, ""},
      {"the input switch (force-discharge)", "band", std::nullopt,
       "Control  the input switch (force-discharge) — mode band (auto)\n"},
      {"charge inhibit", "hold", ControlMode::hold,
       "Control  charge inhibit — mode hold (chosen)\n"},
      {"firmware thresholds", "thresholds", ControlMode::hold,
       "Control  firmware thresholds — mode thresholds (hold chosen, not offered here)\n"},
      {"firmware charge type Long_Life", "", std::nullopt,
       "Control  firmware charge type Long_Life\n"},
  };
  for (const Case& c : cases) {
    Status s;
    s.control = c.control;
    s.mode = c.mode;
    s.cycle.settings.mode = c.chosen;
    const std::string text = summary(s);
    if (*c.row == '\0') {
      EXPECT_EQ(text.find("Control"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.row), std::string::npos) << c.row << "\n" << text;
    }
  }
}

// Two batteries: a row each with its charge and what it offers; one
// battery gets no row (the Charge row is its charge).
TEST(Summary, OneRowPerBatteryWhereThereAreSeveral) {
  Status s;
  s.reading = Reading{55, true, true, true, 900, true, std::nullopt, 100};
  Capabilities both;
  both.inputSwitch = true;
  both.thresholds = ThresholdKind::startAndEnd;
  s.batteries = {BatteryRow{"BAT0", 62, both}};
  EXPECT_EQ(summary(s).find("Battery"), std::string::npos) << summary(s);
  s.batteries.push_back(BatteryRow{"BAT1", std::nullopt, Capabilities{}});
  const std::string text = summary(s);
  EXPECT_NE(text.find("Battery  BAT0 62%, offers band, thresholds\n"
                      "Battery  BAT1 ?%, offers nothing Varnelle can use\n"),
            std::string::npos)
      << text;
  EXPECT_NE(controlSummary(s).find("Battery  BAT1 ?%"), std::string::npos) << controlSummary(s);
}

// An inhibit shows on the Charger row: the input is on, yet the battery
// is not charged.
TEST(Summary, ChargingInhibited) {
  Status s;
  s.reading = Reading{80, true, true, false, 0, true, std::nullopt, 100};
  EXPECT_NE(summary(s).find("Charger  connected, input on\n"), std::string::npos);
  s.reading->inhibited = false;
  EXPECT_NE(summary(s).find("Charger  connected, input on\n"), std::string::npos);
  s.reading->inhibited = true;
  EXPECT_NE(summary(s).find("Charger  connected, input on, charging inhibited\n"),
            std::string::npos)
      << summary(s);
}

// `varnelle control` alone: the Control row, what the machine offers and
// how to choose; "not known" where the daemon has not said.
TEST(ControlSummary, ModeInUseAndWhatIsOffered) {
  Status s;
  s.control = "the input switch (force-discharge)";
  s.mode = "band";
  s.offered = {"band", "hold", "thresholds"};
  EXPECT_EQ(controlSummary(s),
            "Control  the input switch (force-discharge) — mode band (auto)\n"
            "This battery offers only: band, hold, thresholds.\n"
            "Choose one with: varnelle control auto, band, hold, thresholds, charge-type\n");
  EXPECT_EQ(controlSummary(Status{}),
            "Control  not known yet (no battery found, or an older helper)\n"
            "Choose one with: varnelle control auto, band, hold, thresholds, charge-type\n");
}

TEST(Summary, WithoutReadingSaysSo) {
  Status s;
  s.message = "Starting controller";
  EXPECT_NE(summary(s).find("unknown (no reading)"), std::string::npos);
  EXPECT_EQ(inputText(s), "unknown");
}

TEST(PlainLine, OneLinePerStatusWithOrWithoutReading) {
  Status s;
  s.updated = 86400 + 3723.9;
  s.cycle.phase = Phase::charging;
  s.message = "Charging to 80%";
  s.reading = Reading{7, true, true, true, 1200, true, 45260, 100};
  EXPECT_EQ(plainLine(s),
            "1970-01-02T01:02:03Z   7% charging input on 45.3 W +1200 mA — Charging to 80%");
  s.reading.reset();
  s.cycle.phase = Phase::battery;
  s.message = "Starting controller";
  EXPECT_EQ(plainLine(s), "1970-01-02T01:02:03Z    ? battery input unknown — Starting controller");
}

using support::terminalTrouble;

// A status whose texts carry what a driver or a planted file could put in
// them: a terminal title (OSC 0 … BEL), a clear screen, a C1 CSI, DEL.
Status hostileStatus() {
  Status s;
  s.reading = Reading{64, true, false, false, -900, false, std::nullopt, 100};
  s.message =
      "Power control unavailable — Unrecognized adapter control value "
      "\x1b]0;owned\x07\x1b[2J. Adapter input restored.";
  s.cycle.error = "Unrecognized adapter control value \x1b]0;owned\x07\x1b[2J";
  s.machine =
      "Linux power supply \x1b]0;owned\x07\x1b[2J (\xc2\x9b"
      "2J)";
  s.backstop = "firmware holds 40–80 % \x1b[2J\x7f";
  s.control = "firmware charge type \x1b]0;owned\x07";
  s.mode = "band\x1b[2J";
  s.offered = {"band",
               "\xc2\x9b"
               "2J"};
  s.batteries = {BatteryRow{"BAT0\x1b[2J", 50, {}}, BatteryRow{"\x7f", 40, {}}};
  return s;
}

TEST(Summary, DaemonTextsReachTheTerminalWithoutControls) {
  const Status s = hostileStatus();
  std::string text = summary(s);
  std::string rows;  // the rows without the line breaks that end them
  for (char c : text) rows += c == '\n' ? ' ' : c;
  EXPECT_EQ(terminalTrouble(rows), "") << ::testing::PrintToString(text);
  EXPECT_EQ(terminalTrouble(plainLine(s)), "") << ::testing::PrintToString(plainLine(s));
  std::string control;
  for (char c : controlSummary(s)) control += c == '\n' ? ' ' : c;
  EXPECT_EQ(terminalTrouble(control), "") << ::testing::PrintToString(controlSummary(s));
  EXPECT_NE(control.find("This battery offers only: band, \\u009b2J."), std::string::npos)
      << control;
  // Still there to read, escaped, and the dashes are dashes.
  for (const char* part :
       {"Status   Power control unavailable — Unrecognized adapter control "
        "value \\x1b]0;owned\\x07\\x1b[2J. Adapter input restored.\n",
        "Error    Unrecognized adapter control value \\x1b]0;owned\\x07\\x1b[2J\n",
        "Machine  Linux power supply \\x1b]0;owned\\x07\\x1b[2J (\\u009b2J)\n",
        "Backstop firmware holds 40–80 % \\x1b[2J\\x7f\n",
        "Control  firmware charge type \\x1b]0;owned\\x07 — mode band\\x1b[2J (auto)\n",
        "Battery  BAT0\\x1b[2J 50%", "Battery  \\x7f 40%"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << ::testing::PrintToString(text);
  }
  EXPECT_NE(plainLine(s).find(" — firmware holds 40–80 % \\x1b[2J\\x7f"), std::string::npos)
      << ::testing::PrintToString(plainLine(s));
}

TEST(Printable, EscapesWhatATerminalActsOnAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Charging to 80%", "Charging to 80%"},
      {"automation off — firmware holds 40–80 %, 0…100, 5 ≤ lower",
       "automation off — firmware holds 40–80 %, 0…100, 5 ≤ lower"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"line\nbreak\ttab\rreturn", "line\\x0abreak\\x09tab\\x0dreturn"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"C1 CSI \xc2\x9b"
       "2J, OSC \xc2\x9d, NEL \xc2\x85, NBSP \xc2\xa0",
       "C1 CSI \\u009b2J, OSC \\u009d, NEL \\u0085, NBSP \xc2\xa0"},
      {"raw 8-bit CSI \x9b"
       "2J",
       "raw 8-bit CSI \\x9b2J"},
      {"cut short \xe2\x80", "cut short \\xe2\\x80"},
      {"overlong ESC \xc0\x9b, surrogate \xed\xa0\x80",
       "overlong ESC \\xc0\\x9b, surrogate \\xed\\xa0\\x80"},
      {"emoji \xf0\x9f\x94\x8b", "emoji \xf0\x9f\x94\x8b"},
      {"a\\b", "a\\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << ::testing::PrintToString(c.text);
    EXPECT_EQ(terminalTrouble(printable(c.text)), "") << ::testing::PrintToString(c.text);
  }
}

TEST(JsonForTerminal, SameValueWithoutRawControls) {
  Encoder encoder;
  Status ordinary;
  ordinary.updated = 100.25;
  ordinary.message = "Automation off — normal adapter operation";
  ordinary.backstop = "firmware holds 40–80 %";
  const std::string line = encoder.encode(ordinary);
  EXPECT_EQ(jsonForTerminal(line), line) << "an ordinary status line is kept byte for byte";

  // What valid JSON may carry raw: DEL and C1 characters inside strings,
  // CR, tab and line feed between tokens.
  const std::string raw =
      "{\r\n\t\"cycle\":{\"settings\":{\"enabled\":true,\"upper\":80,\"lower\":20,"
      "\"resetOnReconnect\":true},\"phase\":\"charging\",\"candidateSince\":0,"
      "\"sleeping\":false},\"message\":\"del\x7f csi\xc2\x9b"
      "2J \\u001b[2J — ok\","
      "\"updated\":1,\"machine\":\"nel\xc2\x85\"}";
  const Status before = decode<Status>(raw);
  const std::string shown = jsonForTerminal(raw);
  EXPECT_EQ(terminalTrouble(shown), "") << ::testing::PrintToString(shown);
  const Status after = decode<Status>(shown);
  EXPECT_EQ(after.message, before.message);
  EXPECT_EQ(after.machine, before.machine);
  EXPECT_EQ(encoder.encode(after), encoder.encode(before));
}

}  // namespace
}  // namespace varnelle::client
