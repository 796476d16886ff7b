// The firmware backstop against a battery whose thresholds a test scripts:
// what is kept, written, shown and put back, and that no driver behaviour
// ever becomes an error.
// g++ 12 at -O2 takes the std::string members of the records in this
// file's brace-initialized case tables for uninitialized where they are
// inlined from <string> (a false positive of its -Wmaybe-uninitialized);
// the sanitizer build checks these tests' memory for real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "controller/backstop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files/files.h"
#include "policy/clock.h"
#include "tests/support/capture.h"
#include "tests/support/fake_hardware.h"
#include "tests/support/temp_dir.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;

// A battery with firmware thresholds and nothing else worth reading.
struct Firmware final : Hardware {
  ChargeThresholds holds;  // absent values: the driver lacks that attribute
  bool offered = true;
  std::set<int64_t> endSnapsTo;  // the end values the driver takes (empty: any)
  std::string refuse;            // a write throws this
  std::string refuseType;        // a write of a charge type throws this, the thresholds taken
  bool unreadable = false;
  // What the driver then makes of what it holds (moves a start, say).
  std::function<void(ChargeThresholds&)> driver;
  std::vector<ChargeThresholds> writes;

  bool adapter() override { return true; }
  void setAdapter(bool) override {}
  Reading read() override { return Reading{}; }
  std::string machine() const override { return "test battery"; }

  std::optional<ChargeThresholds> thresholds() override {
    if (unreadable) throw ControlError("Unreadable charge threshold charge_control_end_threshold");
    if (!offered) return std::nullopt;
    return holds;
  }
  ChargeThresholds setThresholds(const ChargeThresholds& wanted) override {
    writes.push_back(wanted);
    if (!refuse.empty()) throw ControlError(refuse);
    if (wanted.start && holds.start) holds.start = wanted.start;
    if (wanted.end && holds.end) {
      holds.end = wanted.end;
      if (!endSnapsTo.empty()) {
        auto at = endSnapsTo.lower_bound(*wanted.end);
        holds.end = at != endSnapsTo.end() ? *at : *endSnapsTo.rbegin();
      }
    }
    if (driver) driver(holds);
    if (!wanted.chargeType.empty() && !holds.chargeType.empty()) {
      if (!refuseType.empty()) throw ControlError(refuseType);
      holds.chargeType = wanted.chargeType;
    }
    return holds;
  }
};

Settings limits(bool enabled, int64_t lower = 20, int64_t upper = 80) {
  return Settings{enabled, upper, lower, true};
}

// The backstop over a scripted firmware, with the kept originals in a state
// directory of its own and a clock the test moves.
struct BackstopRig {
  support::TempDir temp{"varnelle-backstop"};
  StateStore store{temp.path()};
  support::ManualClock clock{1000};
  Firmware firmware;
  Backstop backstop{store, clock};
  support::Capture logs;

  BackstopRig() { firmware.holds = {95, 100}; }

  std::optional<ChargeThresholds> kept() const {
    std::optional<std::string> text = readFile(store.thresholdsURL);
    if (!text) return std::nullopt;
    return decode<ChargeThresholds>(*text);
  }
};

TEST(Backstop, LimitsHeldWhileOnAndWhatWasFoundBackWhenOff) {
  BackstopRig rig;
  rig.backstop.follow(rig.firmware, limits(true));
  EXPECT_EQ(rig.kept(), (ChargeThresholds{95, 100})) << "the originals are kept first";
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{21, 80}))
      << "start one above the lower limit: the firmware charges below it";
  EXPECT_EQ(rig.backstop.held, rig.firmware.holds);
  EXPECT_EQ(rig.backstop.text, "firmware holds 20–80 %");

  EXPECT_EQ(rig.logs.messages(),
            std::vector<std::string>{"Firmware charge thresholds: firmware holds 20–80 %"});

  rig.backstop.follow(rig.firmware, limits(true));
  EXPECT_EQ(rig.firmware.writes.size(), 1u) << "what holds is not written again";
  EXPECT_EQ(rig.logs.messages().size(), 1u) << "nor logged again";

  rig.backstop.follow(rig.firmware, limits(true, 30, 70));
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{31, 70}));
  EXPECT_EQ(rig.kept(), (ChargeThresholds{95, 100})) << "new limits keep the first originals";

  rig.backstop.follow(rig.firmware, limits(false));
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{95, 100}));
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL)) << "nothing left to put back";
  EXPECT_EQ(rig.backstop.text, "automation off — firmware holds 94–100 %");
  EXPECT_EQ(rig.logs.messages().back(),
            "Firmware charge thresholds: automation off — firmware holds 94–100 %");

  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(rig.kept(), (ChargeThresholds{95, 100})) << "kept again for the next time";
  EXPECT_EQ(rig.backstop.text, "firmware holds 40–80 %");
}

TEST(Backstop, WhatTheDriverDoesIsShownNeverFought) {
  struct Case {
    const char* name;
    std::function<void(Firmware&)> driver;
    ChargeThresholds holds;
    std::string text;
    size_t writesAfterWake;  // a wake asks again only when the driver holds something else
  };
  const std::vector<Case> cases = {
      {"end only",
       [](Firmware& f) {
         f.holds = {std::nullopt, 100};
       },
       {std::nullopt, 75},
       "firmware stops charging at 75 %",
       1},
      {"snaps the end to 80 or 100",
       [](Firmware& f) {
         f.endSnapsTo = {80, 100};
       },
       {41, 80},
       "firmware holds 40–80 % (the driver did not take start 41, end 75)",
       2},
      {"refuses",
       [](Firmware& f) { f.refuse = "Charge threshold refused: end 75: Invalid argument"; },
       {95, 100},
       "firmware holds 94–100 % — Charge threshold refused: end 75: Invalid argument",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackstopRig rig;
    c.driver(rig.firmware);
    for (int look = 0; look < 3; ++look) rig.backstop.follow(rig.firmware, limits(true, 40, 75));
    EXPECT_EQ(rig.firmware.holds, c.holds);
    EXPECT_EQ(rig.backstop.held, c.holds);
    EXPECT_EQ(rig.backstop.text, c.text);
    EXPECT_EQ(rig.firmware.writes.size(), 1u) << "one attempt per wish, not one per second";

    rig.backstop.forget();  // a wake: ask once more
    rig.backstop.follow(rig.firmware, limits(true, 40, 75));
    EXPECT_EQ(rig.firmware.writes.size(), c.writesAfterWake);
  }
}

TEST(Backstop, AChangeBySomeoneElseIsUndoneOnce) {
  BackstopRig rig;
  rig.backstop.follow(rig.firmware, limits(true));
  rig.firmware.holds = {0, 100};  // another tool, or the firmware after a power cycle
  rig.backstop.follow(rig.firmware, limits(true));
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{21, 80}));
  EXPECT_EQ(rig.kept(), (ChargeThresholds{95, 100})) << "still the first originals";
  EXPECT_EQ(rig.firmware.writes.size(), 2u);
}

TEST(Backstop, NothingChangedWhenTheOriginalsCannotBeKept) {
  BackstopRig rig;
  rig.store.thresholdsURL =
      rig.temp.path() + "/gone/thresholds.json";  // a write that fails, even as root
  rig.backstop.follow(rig.firmware, limits(true));
  EXPECT_TRUE(rig.firmware.writes.empty());
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{95, 100}));
  EXPECT_FALSE(rig.backstop.held.has_value());
  EXPECT_NE(rig.backstop.text.find("firmware thresholds unknown — "), std::string::npos)
      << rig.backstop.text;
}

// The bytes at `path`, or "(none)" when nothing can be read there.
std::string bytesAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(none)";
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A kept file that is there but cannot be believed is the only record of
// the firmware's originals: nothing is changed on its word, and it is never
// replaced by what the firmware holds now (which is Varnelle's own values
// once anything was changed). The daemon's status, and --restore-firmware,
// say why.
TEST(Backstop, ABadKeptFileChangesNothingAndStays) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& kept)> plant;
    std::string why;  // what follows "cannot be used: it "
  };
  auto holding = [](std::string content) {
    return [content](const std::string&, const std::string& kept) {
      std::ofstream(kept, std::ios::binary) << content;
    };
  };
  std::vector<Case> cases = {
      {"empty", holding(""), "is empty"},
      {"garbage", holding("95 100"), "holds no charge thresholds ("},
      {"start above end", holding(R"({"start":90,"end":80})"), "holds start 90 above end 80"},
      {"end above 100", holding(R"({"start":95,"end":101})"), "holds no charge thresholds ("},
      {"start below 0", holding(R"({"start":-1,"end":100})"), "holds no charge thresholds ("},
      {"neither", holding(R"({"start":null,"end":null})"), "holds neither a start nor an end"},
      {"a charge type that is no plain word",
       holding(R"({"start":95,"end":100,"chargeType":"[Standard] Custom"})"),
       "holds no charge thresholds ("},
      {"a symbolic link",
       [](const std::string& dir, const std::string& kept) {
         std::ofstream(dir + "/elsewhere") << R"({"start":95,"end":100})";
         fs::create_symlink(dir + "/elsewhere", kept);
       },
       "is a symbolic link"},
      {"a second name",
       [](const std::string& dir, const std::string& kept) {
         std::ofstream(kept) << R"({"start":95,"end":100})";
         fs::create_hard_link(kept, dir + "/elsewhere");
       },
       "has 2 links"},
      {"a directory",
       [](const std::string&, const std::string& kept) { fs::create_directory(kept); },
       "is not a regular file"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's",
                     [](const std::string&, const std::string& kept) {
                       std::ofstream(kept) << R"({"start":95,"end":100})";
                       ASSERT_EQ(::chown(kept.c_str(), 1000, 1000), 0);
                     },
                     "is owned by uid 1000, not root"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackstopRig rig;
    rig.firmware.holds = {41, 80};  // Varnelle's, from an earlier run
    c.plant(rig.temp.path(), rig.store.thresholdsURL);
    const std::string before = bytesAt(rig.store.thresholdsURL);
    const std::string problem =
        "the originals kept in " + rig.store.thresholdsURL + " cannot be used: it " + c.why;

    rig.backstop.follow(rig.firmware, limits(true, 30, 70));
    EXPECT_TRUE(rig.firmware.writes.empty()) << "on: nothing written to the firmware";
    EXPECT_EQ(rig.backstop.held, (ChargeThresholds{41, 80}));
    EXPECT_EQ(rig.backstop.text.rfind("firmware holds 40–80 % — nothing changed: " + problem, 0),
              0u)
        << rig.backstop.text;
    EXPECT_EQ(bytesAt(rig.store.thresholdsURL), before);
    EXPECT_EQ(rig.logs.count("Firmware charge thresholds: " + rig.backstop.text), 1) << "said once";

    rig.backstop.follow(rig.firmware, limits(true, 30, 70));
    rig.backstop.follow(rig.firmware, limits(false));
    EXPECT_TRUE(rig.firmware.writes.empty()) << "off: nothing put back";
    EXPECT_EQ(rig.backstop.text.rfind(
                  "automation off — firmware holds 40–80 % — nothing changed: " + problem, 0),
              0u)
        << rig.backstop.text;
    EXPECT_EQ(bytesAt(rig.store.thresholdsURL), before);
    EXPECT_EQ(rig.logs.messages().size(), 2u) << "each problem once, not every second";

    EXPECT_EQ(restoreThresholds(rig.firmware, rig.store).rfind(problem, 0), 0u);
    EXPECT_TRUE(rig.firmware.writes.empty());
    EXPECT_EQ(bytesAt(rig.store.thresholdsURL), before) << "--restore-firmware leaves it too";
  }
}

// The kept file is not read every step, but whatever a person does to it
// after it was read is seen at the next look.
TEST(Backstop, AKeptFileChangedAfterItWasReadIsSeenAtTheNextLook) {
  struct Case {
    std::string name;
    std::function<void(BackstopRig&, const std::string& kept)> change;
    std::string why;  // what follows "cannot be used: it "
  };
  const std::string garbage(std::string(R"({"start":95,"end":100})").size(), 'x');
  std::vector<Case> cases = {
      {"edited in place, same size",
       [&](BackstopRig&, const std::string& kept) {
         const auto was = fs::last_write_time(kept);
         std::ofstream(kept, std::ios::binary) << garbage;
         fs::last_write_time(kept, was + std::chrono::seconds(1));
       },
       "holds no charge thresholds ("},
      {"replaced by an empty file",
       [](BackstopRig&, const std::string& kept) {
         fs::remove(kept);
         std::ofstream(kept, std::ios::binary) << "";
       },
       "is empty"},
      {"given a second name",
       [](BackstopRig& rig, const std::string& kept) {
         fs::create_hard_link(kept, rig.temp.path() + "/elsewhere");
       },
       "has 2 links"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"given to another user",
                     [](BackstopRig&, const std::string& kept) {
                       ASSERT_EQ(::chown(kept.c_str(), 1000, 1000), 0);
                     },
                     "is owned by uid 1000, not root"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackstopRig rig;
    rig.backstop.follow(rig.firmware, limits(true, 30, 70));  // keeps 95–100, writes 31–70
    ASSERT_EQ(rig.kept(), (ChargeThresholds{95, 100}));
    rig.backstop.follow(rig.firmware, limits(true, 30, 70));  // reads it back
    ASSERT_EQ(rig.backstop.text, "firmware holds 30–70 %");

    c.change(rig, rig.store.thresholdsURL);
    rig.clock.time += 1;
    rig.backstop.follow(rig.firmware, limits(false));
    EXPECT_TRUE(rig.firmware.writes.size() == 1) << "nothing put back on its word";
    EXPECT_NE(rig.backstop.text.find("nothing changed: the originals kept in " +
                                     rig.store.thresholdsURL + " cannot be used: it " + c.why),
              std::string::npos)
        << rig.backstop.text;
  }

  // Removed: there is nothing to put back, and nothing is.
  BackstopRig rig;
  rig.backstop.follow(rig.firmware, limits(true, 30, 70));
  rig.backstop.follow(rig.firmware, limits(true, 30, 70));
  fs::remove(rig.store.thresholdsURL);
  rig.clock.time += 1;
  rig.backstop.follow(rig.firmware, limits(false));
  EXPECT_EQ(rig.firmware.writes.size(), 1u) << "no originals: the firmware keeps what it holds";
  EXPECT_EQ(rig.backstop.text, "automation off — firmware holds 30–70 %");
}

TEST(Backstop, BatteriesWithoutThresholdsOrUnreadableOnes) {
  BackstopRig rig;
  rig.firmware.offered = false;
  rig.backstop.follow(rig.firmware, limits(true));
  EXPECT_EQ(rig.backstop.text, "no firmware charge thresholds on this battery");
  EXPECT_FALSE(rig.backstop.held.has_value());
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL));

  rig.firmware.offered = true;
  rig.firmware.unreadable = true;
  rig.backstop.follow(rig.firmware, limits(true));
  EXPECT_EQ(rig.backstop.text,
            "firmware thresholds unknown — Unreadable charge threshold "
            "charge_control_end_threshold");
  EXPECT_TRUE(rig.firmware.writes.empty());
}

TEST(Backstop, ThresholdsForKeepStartBelowEnd) {
  const ChargeThresholds both{95, 100};
  EXPECT_EQ(thresholdsFor(limits(true, 20, 80), both), (ChargeThresholds{21, 80}));
  EXPECT_EQ(thresholdsFor(limits(true, 79, 80), both), (ChargeThresholds{79, 80}));
  EXPECT_EQ(thresholdsFor(limits(true, 20, 80), {std::nullopt, 100}),
            (ChargeThresholds{std::nullopt, 80}));
  EXPECT_EQ(thresholdsFor(limits(true, 20, 80), {50, std::nullopt}),
            (ChargeThresholds{21, std::nullopt}));

  EXPECT_EQ(holdsText({0, 80}), "firmware stops charging at 80 %") << "start 0 is no start";
  EXPECT_EQ(holdsText({41, std::nullopt}), "firmware charges below 41 %");
}

// Apple-silicon firmware takes a start written and ignores it: the start
// reads end - 5 (or 100 with no limit). Such a start is not the firmware's;
// a driver that moves a start it was given (dell-laptop) gives one that is.
TEST(Backstop, AStartTheFirmwareIgnoresIsShownAsNotSettable) {
  auto mirrorsEnd = [](ChargeThresholds& t) { t.start = *t.end < 100 ? *t.end - 5 : 100; };
  struct Case {
    const char* name;
    ChargeThresholds found;
    std::function<void(ChargeThresholds&)> driver;
    int64_t lower, upper;
    ChargeThresholds holds;
    bool ignored;
    std::string text;
  };
  const Case cases[] = {
      {"apple silicon, no limit before",
       {100, 100},
       mirrorsEnd,
       40,
       80,
       {75, 80},
       true,
       "firmware stops charging at 80 % — the start threshold is not settable on this battery"},
      {"apple silicon, its limit before",
       {75, 80},
       mirrorsEnd,
       20,
       80,
       {75, 80},
       true,
       "firmware stops charging at 80 % — the start threshold is not settable on this battery"},
      {"a start moved 5 below the end",
       {50, 100},
       [](ChargeThresholds& t) { t.start = std::min(*t.start, *t.end - 5); },
       78,
       80,
       {75, 80},
       false,
       "firmware holds 74–80 % (the driver did not take start 79, end 80)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackstopRig rig;
    rig.firmware.holds = c.found;
    rig.firmware.driver = c.driver;
    for (int look = 0; look < 3; ++look) {
      rig.backstop.follow(rig.firmware, limits(true, c.lower, c.upper));
    }
    EXPECT_EQ(rig.firmware.holds, c.holds);
    EXPECT_EQ(rig.backstop.held, c.holds) << "shown as the driver reads it";
    EXPECT_EQ(rig.backstop.startIgnored, c.ignored);
    EXPECT_EQ(rig.backstop.text, c.text);
    EXPECT_EQ(rig.firmware.writes.size(), 1u);
  }
}

UPowerAnswer upowerKeeps(bool enabled) {
  return {UPowerAnswer::Outcome::answered, UPowerChargeThreshold{enabled}};
}
const UPowerAnswer kNoUPower{UPowerAnswer::Outcome::absent, std::nullopt};
const UPowerAnswer kUPowerSilent{UPowerAnswer::Outcome::noAnswer, std::nullopt};

// UPower with its charge threshold on writes its own values at every start
// and never reads back: Varnelle leaves the thresholds to it, and never
// keeps its values as what the firmware held before.
TEST(Backstop, WhileUPowerKeepsTheThresholdsNothingIsWrittenKeptOrPutBack) {
  BackstopRig rig;
  double& now = rig.clock.time;
  UPowerAnswer upower = upowerKeeps(true);
  int asked = 0;
  rig.backstop.askUPower = [&] {
    ++asked;
    return upower;
  };
  rig.firmware.holds = {75, 80};  // what upowerd wrote at its start

  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_TRUE(rig.backstop.upowerManages);
  EXPECT_EQ(rig.backstop.text, "managed by UPower (75–80 %)");
  EXPECT_EQ(rig.backstop.held, (ChargeThresholds{75, 80}));
  EXPECT_TRUE(rig.firmware.writes.empty());
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL)) << "UPower's values are not the originals";
  EXPECT_EQ(rig.logs.messages(),
            std::vector<std::string>{"Firmware charge thresholds: managed by UPower (75–80 %)"});

  now += 10;
  rig.backstop.follow(rig.firmware, limits(false));
  EXPECT_EQ(asked, 1) << "not asked at every step";
  EXPECT_TRUE(rig.firmware.writes.empty()) << "nothing put back either";
  now += 25;
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(asked, 2) << "asked again after 30 s";

  // Turned off: UPower writes 0 and 100, and the change is asked about at
  // once. What holds then is the firmware's own, kept before Varnelle writes.
  upower = upowerKeeps(false);
  rig.firmware.holds = {0, 100};
  now += 1;
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_FALSE(rig.backstop.upowerManages);
  EXPECT_EQ(rig.kept(), (ChargeThresholds{0, 100}));
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{41, 80}));
  EXPECT_EQ(rig.backstop.text, "firmware holds 40–80 %");

  // Turned on again while Varnelle runs: upowerd writes its values, the
  // change is asked about at once and not undone.
  upower = upowerKeeps(true);
  rig.firmware.holds = {75, 80};
  const size_t writes = rig.firmware.writes.size();
  now += 1;
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(rig.firmware.writes.size(), writes);
  EXPECT_EQ(rig.backstop.text, "managed by UPower (75–80 %)");
  EXPECT_EQ(rig.kept(), (ChargeThresholds{0, 100})) << "the originals stay as they were";

  // No UPower on the bus: as without it.
  upower = kNoUPower;
  rig.firmware.holds = {0, 100};
  now += 1;
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{41, 80}));
}

// A UPower that is there but slow is not "no UPower": taking it for none
// would write Varnelle's thresholds over UPower's and keep UPower's as the
// originals. Its silence keeps the last answer; with none yet, or with a
// change under Varnelle that nobody has explained, nothing is written.
TEST(Backstop, ASlowUPowerIsNeverTakenForNone) {
  BackstopRig rig;
  double& now = rig.clock.time;
  std::vector<UPowerAnswer> answers;
  int asked = 0;
  rig.backstop.askUPower = [&] {
    ++asked;
    const UPowerAnswer next = answers.empty() ? kUPowerSilent : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return next;
  };
  rig.firmware.holds = {75, 80};  // what upowerd wrote

  // No answer yet: nothing written, nothing kept, and asked again soon.
  answers = {kUPowerSilent};
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_TRUE(rig.firmware.writes.empty());
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL));
  EXPECT_EQ(rig.backstop.text,
            "firmware holds 74–80 % — nothing changed: UPower has not said whether it keeps the "
            "thresholds itself");
  now += kUPowerRetrySeconds;
  answers = {upowerKeeps(true)};
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(asked, 2) << "asked again after " << kUPowerRetrySeconds << " s";
  EXPECT_TRUE(rig.backstop.upowerManages);

  // Managing, then slow: still UPower's.
  now += kUPowerAskSeconds;
  answers = {kUPowerSilent};
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(rig.backstop.upowerManages) << "the last answer stands";
  EXPECT_TRUE(rig.firmware.writes.empty());
  EXPECT_EQ(rig.backstop.text, "managed by UPower (75–80 %)");

  // UPower gone for good: Varnelle's turn; the originals are the firmware's
  // before Varnelle wrote, which UPower put back as it stopped.
  now += kUPowerRetrySeconds;
  answers = {kNoUPower};
  rig.firmware.holds = {0, 100};
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{41, 80}));
  EXPECT_EQ(rig.kept(), (ChargeThresholds{0, 100}));

  // The thresholds rewritten under Varnelle while UPower is slow to say
  // whether it did it: left as they are until it answers.
  const size_t writes = rig.firmware.writes.size();
  rig.firmware.holds = {75, 80};
  now += 1;
  answers = {kUPowerSilent};
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  now += 1;
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(rig.firmware.writes.size(), writes) << "not undone on the old answer";
  EXPECT_EQ(rig.kept(), (ChargeThresholds{0, 100}));
  now += kUPowerRetrySeconds;
  answers = {upowerKeeps(true)};
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_TRUE(rig.backstop.upowerManages);
  EXPECT_EQ(rig.firmware.writes.size(), writes);
}

// The status says what the driver holds, not what UPower means to write.
TEST(Backstop, UPowersThresholdsAreShownAsTheDriverReadsThemBack) {
  BackstopRig rig;
  rig.backstop.askUPower = [] { return upowerKeeps(true); };
  rig.firmware.holds = {41, 80};  // Varnelle's, from before UPower's feature came on
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(rig.backstop.text, "managed by UPower (41–80 %)");
  rig.firmware.holds = ChargeThresholds{std::nullopt, 80};
  rig.backstop.forget();
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(rig.backstop.text, "managed by UPower (0–80 %)");
}

// dell-laptop applies its thresholds only under the charge type Custom:
// Varnelle selects it with the thresholds, keeps the type found beside the
// originals and puts it back with them; a battery without Custom is told
// plainly, a type the driver refuses shown.
TEST(Backstop, ThresholdsThatHoldOnlyUnderCustomGetCustomAndTheTypeBack) {
  BackstopRig rig;
  rig.firmware.holds = {50, 100, "Standard"};
  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{41, 80, "Custom"}));
  EXPECT_EQ(bytesAt(rig.store.thresholdsURL), R"({"start":50,"end":100,"chargeType":"Standard"})");
  EXPECT_EQ(rig.backstop.text, "firmware holds 40–80 %");

  rig.backstop.follow(rig.firmware, limits(false));
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{50, 100, "Standard"})) << "the type goes back";
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL));
  EXPECT_EQ(rig.backstop.text,
            "automation off — firmware holds no limit: the charge type is Standard, and the "
            "thresholds hold only under Custom");

  rig.backstop.follow(rig.firmware, limits(true, 40, 80));
  EXPECT_EQ(restoreThresholds(rig.firmware, rig.store), "");
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{50, 100, "Standard"}))
      << "--restore-firmware puts the type back too";

  // Kept before charge types were: the type is left as it is.
  std::ofstream(rig.store.thresholdsURL) << R"({"start":50,"end":100})";
  rig.firmware.holds = {41, 80, "Custom"};
  EXPECT_EQ(restoreThresholds(rig.firmware, rig.store), "");
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{50, 100, "Custom"}));
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL));

  // A type the driver turns down: shown, written once.
  BackstopRig refused;
  refused.firmware.holds = {50, 100, "Adaptive"};
  refused.firmware.refuseType = "Charge type refused: charge_types Custom: Invalid argument";
  for (int look = 0; look < 3; ++look) refused.backstop.follow(refused.firmware, limits(true));
  EXPECT_EQ(refused.firmware.writes.size(), 1u);
  EXPECT_EQ(refused.backstop.text,
            "firmware holds no limit: the charge type is Adaptive, and the thresholds hold only "
            "under Custom — Charge type refused: charge_types Custom: Invalid argument");

  // No Custom among the types: nothing would hold.
  BackstopRig none;
  none.firmware.holds = {std::nullopt, std::nullopt, "Standard"};
  none.backstop.follow(none.firmware, limits(true));
  EXPECT_TRUE(none.firmware.writes.empty());
  EXPECT_FALSE(fs::exists(none.store.thresholdsURL));
  EXPECT_EQ(none.backstop.text,
            "the thresholds do not hold: the driver applies them only under the charge type "
            "Custom, which this battery does not offer (Standard is active)");
}

// asus-wmi writes 100 to the end at every battery add and shows its own
// cache, so after the battery's return the end reads 100: Varnelle puts its
// own back and says so, whether the return was seen (the battery absent for
// a step) or not (gone and back between two looks), and also when UPower
// was slow to answer at that moment.
TEST(Backstop, WhatTheBatterysReturnResetIsPutBackAndSaid) {
  struct Case {
    const char* name;
    bool seenAbsent;
    bool upowerSlow;
    std::string said;
  };
  const std::string atReturn =
      "the thresholds were reset to end 100 at the battery's return; put back";
  const std::string elsewhere = "the thresholds changed to end 100 under Varnelle; put back";
  const std::vector<Case> cases = {
      {"seen absent", true, false, atReturn},
      {"back between two looks", false, false, elsewhere},
      {"back between two looks while UPower is slow", false, true, elsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackstopRig rig;
    std::vector<UPowerAnswer> answers;
    rig.backstop.askUPower = [&] {
      const UPowerAnswer next = answers.empty() ? kNoUPower : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return next;
    };
    rig.firmware.holds = {std::nullopt, 100};
    rig.backstop.follow(rig.firmware, limits(true, 40, 80));
    ASSERT_EQ(rig.firmware.holds, (ChargeThresholds{std::nullopt, 80}));

    rig.firmware.holds.end = 100;  // asus_wmi_battery_add
    if (c.seenAbsent) rig.backstop.returned();
    if (c.upowerSlow) {
      answers = {kUPowerSilent};
      rig.backstop.follow(rig.firmware, limits(true, 40, 80));
      EXPECT_EQ(rig.firmware.holds.end, 100) << "nothing written before UPower answers";
      rig.clock.time += kUPowerRetrySeconds;
    }
    rig.backstop.follow(rig.firmware, limits(true, 40, 80));
    EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{std::nullopt, 80}));
    EXPECT_EQ(rig.backstop.text, "firmware stops charging at 80 % — " + c.said);
    EXPECT_EQ(rig.logs.count("Firmware charge thresholds: " + rig.backstop.text), 1);
    EXPECT_EQ(rig.kept(), (ChargeThresholds{std::nullopt, 100})) << "still the first originals";

    rig.backstop.follow(rig.firmware, limits(true, 40, 80));
    EXPECT_EQ(rig.backstop.text, "firmware stops charging at 80 % — " + c.said) << "it stays";
    rig.backstop.follow(rig.firmware, limits(true, 40, 75));
    EXPECT_EQ(rig.backstop.text, "firmware stops charging at 75 %") << "until a new wish";
  }
}

TEST(Backstop, RestorePutsBackWhatWasKeptOrSaysWhyNot) {
  BackstopRig rig;
  EXPECT_EQ(restoreThresholds(rig.firmware, rig.store), "") << "nothing kept, nothing to do";
  EXPECT_TRUE(rig.firmware.writes.empty());

  rig.backstop.follow(rig.firmware, limits(true));
  rig.firmware.refuse = "Charge threshold refused: start 95: Invalid argument";
  EXPECT_EQ(restoreThresholds(rig.firmware, rig.store), rig.firmware.refuse);
  EXPECT_TRUE(fs::exists(rig.store.thresholdsURL)) << "kept for the next attempt";

  rig.firmware.refuse.clear();
  EXPECT_EQ(restoreThresholds(rig.firmware, rig.store), "");
  EXPECT_EQ(rig.firmware.holds, (ChargeThresholds{95, 100}));
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL));
}

// A ThinkPad of two batteries, each with its own pair in its EC: each
// battery's originals are kept and each gets its own back, by automation
// off and by --restore-firmware alike. A battery gone when they are put
// back keeps the file, and gets its own when it is back.
TEST(Backstop, EachBatteryGetsItsOwnOriginalsBack) {
  support::TempDir temp{"varnelle-backstop"};
  StateStore store{temp.path()};
  support::ManualClock clock{1000};
  support::Capture logs;
  const ChargeThresholds bat0{35, 90}, bat1{40, 80}, limited{21, 80};
  auto laptop = [&] {
    auto hw = std::make_unique<support::FakeHardware>(clock);
    hw->firmwareThresholds = bat0;
    hw->otherThresholds["BAT1"] = bat1;
    return hw;
  };
  auto keptOthers = [&] { return decode<KeptOriginals>(*readFile(store.thresholdsURL)).others; };

  // Automation off puts each back.
  {
    auto hw = laptop();
    Backstop backstop{store, clock};
    backstop.follow(*hw, limits(true));
    EXPECT_EQ(hw->firmwareThresholds, limited);
    EXPECT_EQ(hw->otherThresholds["BAT1"], limited) << "both batteries hold the limits";
    EXPECT_EQ(keptOthers(), (std::vector<BatteryThresholds>{{"BAT1", bat1}}));
    backstop.follow(*hw, limits(false));
    EXPECT_EQ(hw->firmwareThresholds, bat0);
    EXPECT_EQ(hw->otherThresholds["BAT1"], bat1) << "BAT1's own, not BAT0's";
    EXPECT_FALSE(fs::exists(store.thresholdsURL));
  }
  // --restore-firmware likewise.
  {
    auto hw = laptop();
    Backstop backstop{store, clock};
    backstop.follow(*hw, limits(true));
    EXPECT_EQ(restoreThresholds(*hw, store), "");
    EXPECT_EQ(hw->firmwareThresholds, bat0);
    EXPECT_EQ(hw->otherThresholds["BAT1"], bat1);
    EXPECT_FALSE(fs::exists(store.thresholdsURL));
  }
  // BAT1 gone at the restore: BAT0 gets its own, the file stays with
  // BAT1's, and BAT1 gets its own when it is back.
  {
    auto hw = laptop();
    Backstop backstop{store, clock};
    backstop.follow(*hw, limits(true));
    hw->otherThresholds.erase("BAT1");
    const std::string why = restoreThresholds(*hw, store);
    EXPECT_NE(why.find("BAT1 offers no charge thresholds now"), std::string::npos) << why;
    EXPECT_NE(why.find("the originals stay kept in"), std::string::npos) << why;
    EXPECT_EQ(hw->firmwareThresholds, bat0);
    EXPECT_EQ(keptOthers(), (std::vector<BatteryThresholds>{{"BAT1", bat1}}));

    backstop.follow(*hw, limits(false));
    EXPECT_NE(backstop.text.find("BAT1 offers no charge thresholds now"), std::string::npos)
        << backstop.text;
    EXPECT_TRUE(fs::exists(store.thresholdsURL)) << "all that is left of BAT1's originals";

    hw->otherThresholds["BAT1"] = limited;  // back, holding what Varnelle wrote
    backstop.returned();
    backstop.follow(*hw, limits(false));
    EXPECT_EQ(hw->otherThresholds["BAT1"], bat1);
    EXPECT_FALSE(fs::exists(store.thresholdsURL));
    EXPECT_EQ(backstop.text, "automation off — firmware holds 34–90 %");
  }
  // BAT0 gone at the restore: BAT1 gets its own, never BAT0's, and BAT0
  // its own once it is back.
  {
    auto hw = laptop();
    Backstop backstop{store, clock};
    backstop.follow(*hw, limits(true));
    EXPECT_NE(readFile(store.thresholdsURL)->find(R"("battery":"BAT0")"), std::string::npos)
        << "the first's named where the others are kept";
    hw->firmwareThresholds.reset();
    const std::string why = restoreThresholds(*hw, store);
    EXPECT_NE(why.find("BAT0 offers no charge thresholds now"), std::string::npos) << why;
    EXPECT_EQ(hw->otherThresholds["BAT1"], bat1);
    hw->firmwareThresholds = limited;
    EXPECT_EQ(restoreThresholds(*hw, store), "");
    EXPECT_EQ(hw->firmwareThresholds, bat0);
    EXPECT_FALSE(fs::exists(store.thresholdsURL));
  }
  // A battery first seen after the originals were kept is kept before it
  // is written.
  {
    auto hw = laptop();
    hw->otherThresholds.clear();
    Backstop backstop{store, clock};
    backstop.follow(*hw, limits(true));
    hw->otherThresholds["BAT1"] = bat1;
    hw->otherThresholds["BAT2"] = limited;  // as a file kept before each one's were leaves it
    backstop.follow(*hw, limits(true, 30, 70));
    EXPECT_EQ(keptOthers(), (std::vector<BatteryThresholds>{{"BAT1", bat1}}))
        << "BAT2 holds what BAT0 holds: perhaps Varnelle's own, so not kept as its originals";
    EXPECT_EQ(restoreThresholds(*hw, store), "");
    EXPECT_EQ(hw->otherThresholds["BAT1"], bat1);
    EXPECT_EQ(hw->otherThresholds["BAT2"], bat0) << "the first's, as before";
  }
}

// The kept file of one battery reads and writes as ever; the others' part
// is read whole or not at all.
TEST(Backstop, TheOtherBatteriesPartOfTheKeptFile) {
  support::TempDir temp{"varnelle-backstop"};
  StateStore store{temp.path()};
  write(KeptOriginals{{35, 90}}, store.thresholdsURL);
  EXPECT_EQ(readFile(store.thresholdsURL), std::optional<std::string>("{\"start\":35,\"end\":90}"))
      << "no others: the bytes of before";
  write(KeptOriginals{{35, 90}, {{"BAT1", {40, 80}}}}, store.thresholdsURL);
  EXPECT_EQ(
      readFile(store.thresholdsURL),
      std::optional<std::string>(
          "{\"start\":35,\"end\":90,\"others\":[{\"battery\":\"BAT1\",\"start\":40,\"end\":80}]}"));

  struct Case {
    const char* text;
    const char* problem;  // "" for a kept file
  };
  const Case cases[] = {
      {R"({"start":35,"end":90})", ""},
      {R"({"start":35,"end":90,"others":[]})", ""},
      {R"({"start":35,"end":90,"others":[{"battery":"BAT1","start":40,"end":80,"chargeType":"Custom"}]})",
       ""},
      {R"({"start":35,"end":90,"battery":"BAT0","others":[{"battery":"BAT1","start":40,"end":80}]})",
       ""},
      {R"({"start":35,"end":90,"battery":"BAT0/x"})", "not a supply name"},
      {R"({"start":35,"end":90,"battery":7})", "holds no charge thresholds"},
      {R"({"start":35,"end":90,"battery":"BAT1","others":[{"battery":"BAT1","start":40,"end":80}]})",
       "named twice"},
      {R"({"start":35,"end":90,"others":{}})", "holds no charge thresholds"},
      {R"({"start":35,"end":90,"others":[7]})", "holds no charge thresholds"},
      {R"({"start":35,"end":90,"others":[{"start":40,"end":80}]})", "holds no charge thresholds"},
      {R"({"start":35,"end":90,"others":[{"battery":"../BAT1","start":40,"end":80}]})",
       "not a supply name"},
      {R"({"start":35,"end":90,"others":[{"battery":"BAT 1","start":40,"end":80}]})",
       "not a supply name"},
      {R"({"start":35,"end":90,"others":[{"battery":"","start":40,"end":80}]})",
       "not a supply name"},
      {R"({"start":35,"end":90,"others":[{"battery":"BAT1","start":40,"end":101}]})",
       "not a percentage"},
      {R"({"start":35,"end":90,"others":[{"battery":"BAT1","start":90,"end":80}]})",
       "holds start 90 above end 80 for BAT1"},
      {R"({"start":35,"end":90,"others":[{"battery":"BAT1"}]})",
       "holds neither a start nor an end for BAT1"},
      {R"({"start":35,"end":90,"others":[{"battery":"BAT1","start":40,"end":80},{"battery":"BAT1","start":40,"end":80}]})",
       "named twice"},
  };
  for (const Case& c : cases) {
    std::ofstream(store.thresholdsURL, std::ios::trunc) << c.text;
    const KeptThresholds kept = keptThresholds(store);
    if (*c.problem == '\0') {
      EXPECT_EQ(kept.state, KeptThresholds::State::kept) << c.text << ": " << kept.problem;
      EXPECT_EQ(kept.thresholds, (ChargeThresholds{35, 90})) << c.text;
    } else {
      EXPECT_EQ(kept.state, KeptThresholds::State::unusable) << c.text;
      EXPECT_NE(kept.problem.find(c.problem), std::string::npos) << c.text << ": " << kept.problem;
      EXPECT_TRUE(kept.others.empty()) << c.text << ": never half-used";
    }
  }

  // An unusable part is never overwritten, nor anything written on its word.
  const std::string bad =
      R"({"start":35,"end":90,"others":[{"battery":"BAT1","start":90,"end":80}]})";
  std::ofstream(store.thresholdsURL, std::ios::trunc) << bad;
  support::ManualClock clock{1000};
  support::Capture logs;
  support::FakeHardware hw{clock};
  hw.firmwareThresholds = ChargeThresholds{35, 90};
  hw.otherThresholds["BAT1"] = ChargeThresholds{40, 80};
  Backstop backstop{store, clock};
  backstop.follow(hw, limits(true));
  EXPECT_EQ(hw.firmwareThresholds, (ChargeThresholds{35, 90}));
  EXPECT_EQ(readFile(store.thresholdsURL), std::optional<std::string>(bad));
  EXPECT_NE(restoreThresholds(hw, store).find("above end 80 for BAT1"), std::string::npos);
  EXPECT_EQ(hw.otherThresholds["BAT1"], (ChargeThresholds{40, 80}));
}

}  // namespace
}  // namespace varnelle
