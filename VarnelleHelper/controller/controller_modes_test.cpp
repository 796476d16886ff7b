// The controller in each mode over FakeHardware: hold (a charge inhibit and
// no switch), the firmware band (thresholds alone), the charge type (a
// limiting type alone), the user's choice of mode, a battery whose controls
// change under the daemon, two batteries, and a battery with nothing to
// control. The band itself (the input switch) is controller_test.cpp's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "controller/testing/controller_test_api.h"
#include "tests/support/capture.h"
#include "tests/support/fake_hardware.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;

constexpr double kStart = 1700000000.25;

using support::readFile;

Capabilities holdOnly() {
  Capabilities caps;
  caps.inhibit = Inhibit::always;
  caps.inhibitProvider = "thinkpad_acpi";
  return caps;
}

Capabilities thresholdsOnly(ThresholdKind kind = ThresholdKind::startAndEnd) {
  Capabilities caps;
  caps.thresholds = kind;
  return caps;
}

Capabilities chargeTypesOnly() {
  Capabilities caps;
  caps.chargeTypes = {"Standard", "Long_Life"};
  caps.limitingType = "Long_Life";
  return caps;
}

// A Linux battery of the test's capabilities (no input power measured) with
// its clock and state directory, and the controller over it. Automation is
// on with limits 50–80, the charger confirmed, unless the test saves
// another cycle.
struct ModeRig {
  support::TempDir temp{"varnelle-modes"};
  const StateStore store{temp.path()};
  support::ManualClock clock{kStart};
  support::FakeHardware hw{clock};
  support::Capture logs;
  std::unique_ptr<Controller> controller;

  explicit ModeRig(const Capabilities& caps) {
    hw.caps = caps;
    hw.measuresInput = false;
    Cycle cycle;
    cycle.settings = Settings{true, 80, 50, true};
    cycle.connected = true;
    store.save(cycle);
  }
  ~ModeRig() { controller.reset(); }

  ControllerTestApi start() {
    controller = std::make_unique<Controller>(hw, store, clock);
    return ControllerTestApi{*controller};
  }
  ControllerTestApi api() { return ControllerTestApi{*controller}; }
  void at(double seconds) { clock.time = kStart + seconds; }
  void heartbeat() { store.writeHeartbeat(clock.time); }
  // A step a second from `from`, each with a fresh heartbeat.
  void steps(double from, int count) {
    for (int i = 0; i < count; ++i) {
      at(from + i);
      heartbeat();
      controller->tick();
    }
  }
};

// ---- Hold ----------------------------------------------------------------------

TEST(ControllerHold, InhibitsAtTheUpperLimitAndSaysWhatItCannotDo) {
  ModeRig rig(holdOnly());
  rig.hw.percent = 85;
  ControllerTestApi c = rig.start();
  rig.steps(0, 2);
  EXPECT_TRUE(rig.hw.inhibited) << "above the upper limit: inhibited";
  EXPECT_TRUE(rig.hw.input) << "the input itself is never switched";
  EXPECT_FALSE(c.cycle.error.has_value()) << *c.cycle.error;
  EXPECT_EQ(c.status.message,
            "Holding — the charger runs the machine; unplug to come down to 80 %");
  EXPECT_EQ(c.status.mode, "hold");
  EXPECT_EQ(c.status.control, "charge inhibit");
  EXPECT_EQ(c.status.offered, std::vector<std::string>{"hold"});
  EXPECT_EQ(c.status.reading->inhibited, true);

  // At the limit it holds; unplugged the inhibit goes (every doubt ends in
  // normal charging), the charge falls to the lower limit, and plugged in
  // again it charges to the upper.
  rig.hw.percent = 80;
  rig.steps(2, 1);
  EXPECT_EQ(c.status.message, "Holding at 80 % — the charger runs the machine, the battery rests");
  rig.hw.charger = false;
  rig.steps(3, 3);
  EXPECT_FALSE(rig.hw.inhibited) << "unplugged: no inhibit";
  EXPECT_EQ(c.status.message, "Charger disconnected");
  rig.hw.percent = 50;
  rig.hw.charger = true;
  rig.steps(6, 3);
  EXPECT_FALSE(rig.hw.inhibited);
  EXPECT_EQ(c.cycle.phase, Phase::charging);
  EXPECT_EQ(c.status.message, "Charging to 80%");
}

// The inhibit is the input off for every guard: only under the watchdog's
// fresh heartbeat, lifted before a sleep, by a recovery and without the
// sleep notices.
TEST(ControllerHold, TheGuardsLiftTheInhibitAsTheyTurnTheInputOn) {
  {
    ModeRig rig(holdOnly());
    rig.hw.percent = 85;
    ControllerTestApi c = rig.start();
    rig.at(0);
    c.tick();  // no heartbeat yet: the gate's grace window
    EXPECT_FALSE(rig.hw.inhibited);
    EXPECT_EQ(c.status.message, kWaitingMessage);
    rig.at(16);
    c.tick();
    EXPECT_FALSE(rig.hw.inhibited);
    EXPECT_EQ(c.cycle.error, kWatchdogUnavailableMessage);
  }
  {
    ModeRig rig(holdOnly());
    rig.hw.percent = 85;
    ControllerTestApi c = rig.start();
    rig.steps(0, 1);
    ASSERT_TRUE(rig.hw.inhibited);
    EXPECT_EQ(readFile(rig.store.leaseURL), encoder.encode(rig.clock.time)) << "leased";
    c.sleep(true, 0);
    EXPECT_FALSE(rig.hw.inhibited) << "auto before the sleep";
    EXPECT_EQ(c.status.message, kSuspendedMessage);
    rig.at(1);
    c.sleep(false, 0);
    EXPECT_FALSE(rig.hw.inhibited) << "after a wake, only once the watchdog is seen alive";
    rig.steps(2, 1);
    EXPECT_TRUE(rig.hw.inhibited);
    c.recover(ControlError("Battery service unavailable"));
    EXPECT_FALSE(rig.hw.inhibited) << "recovered: auto";
  }
  {
    ModeRig rig(holdOnly());
    rig.hw.percent = 85;
    ControllerTestApi c = rig.start();
    c.sleepNotices = false;
    rig.steps(0, 2);
    EXPECT_FALSE(rig.hw.inhibited);
    EXPECT_EQ(c.status.message, kNoSleepNoticesMessage);
  }
}

// An inhibit that does not take (the battery still charges) is a power flow
// that does not match, and fails after the mismatch window as the input
// switch's does.
TEST(ControllerHold, AnInhibitTheBatteryIgnoresFailsToNormalCharging) {
  ModeRig rig(holdOnly());
  rig.hw.percent = 85;
  rig.hw.shape = [](Reading& reading) {
    reading.charging = true;
    reading.currentMA = 1500;
  };
  ControllerTestApi c = rig.start();
  rig.steps(0, 2);
  EXPECT_EQ(c.status.message, kVerifyingMessage);
  rig.steps(2, 15);
  EXPECT_EQ(c.cycle.error, kMismatchError);
  EXPECT_FALSE(rig.hw.inhibited);
}

// ---- Firmware band ---------------------------------------------------------------

TEST(ControllerThresholds, TheThresholdsAreTheControlAndNothingIsSwitched) {
  ModeRig rig(thresholdsOnly());
  rig.hw.firmwareThresholds = ChargeThresholds{0, 100};
  rig.hw.percent = 70;
  ControllerTestApi c = rig.start();
  // No heartbeat at all and no sleep notices: nothing is switched, so
  // neither is waited for.
  c.sleepNotices = false;
  for (double second : {0.0, 1.0, 20.0}) {
    rig.at(second);
    c.tick();
  }
  EXPECT_FALSE(c.cycle.error.has_value()) << *c.cycle.error;
  EXPECT_EQ(rig.hw.writes, 0);
  EXPECT_EQ(rig.hw.firmwareThresholds, (ChargeThresholds{51, 80}));
  EXPECT_EQ(c.status.mode, "thresholds");
  EXPECT_EQ(c.status.control, "firmware thresholds");
  EXPECT_EQ(c.status.message, "Firmware thresholds hold the charge at 50–80 %");
  EXPECT_EQ(c.status.backstop, "firmware holds 50–80 %");
  EXPECT_EQ(readFile(rig.store.thresholdsURL), R"({"start":0,"end":100})") << "the originals kept";

  // Someone else's rewrite is put back once and said; so is a reset over a
  // sleep.
  rig.hw.firmwareThresholds->end = 100;
  rig.at(21);
  c.tick();
  EXPECT_EQ(rig.hw.firmwareThresholds, (ChargeThresholds{51, 80}));
  EXPECT_NE(c.status.backstop.find("changed to start 51, end 100 under Varnelle; put back"),
            std::string::npos)
      << c.status.backstop;
  c.sleep(true, 0);
  rig.hw.firmwareThresholds = ChargeThresholds{0, 100};
  rig.at(22);
  c.sleep(false, 0);
  EXPECT_EQ(rig.hw.firmwareThresholds, (ChargeThresholds{51, 80})) << "put back after the wake";

  // Automation off: the originals back, the kept file gone.
  c.handle(Request::of(Action::off));
  EXPECT_EQ(rig.hw.firmwareThresholds, (ChargeThresholds{0, 100}));
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL));
  EXPECT_EQ(c.status.message, kAutomationOffMessage);
}

TEST(ControllerThresholds, WhatTheStatusSaysOfTheFirmware) {
  struct Case {
    const char* name;
    ThresholdKind kind;
    ChargeThresholds found;
    int64_t percent;
    bool charging;
    const char* message;
  };
  const Case cases[] = {
      {"end only",
       ThresholdKind::endOnly,
       {std::nullopt, 100},
       70,
       true,
       "Firmware thresholds stop charging at 80 % — the firmware decides where charging resumes"},
      {"charging past the end",
       ThresholdKind::startAndEnd,
       {0, 100},
       86,
       true,
       "Firmware not holding — the charge is 86 %, past its end threshold of 80 %"},
      {"above the end, stopped",
       ThresholdKind::startAndEnd,
       {0, 100},
       90,
       false,
       "Above the firmware's end threshold — charging stopped; unplug to come down to 80 %"},
  };
  for (const Case& test : cases) {
    ModeRig rig(thresholdsOnly(test.kind));
    rig.hw.firmwareThresholds = test.found;
    rig.hw.percent = test.percent;
    const bool charging = test.charging;
    rig.hw.shape = [charging](Reading& reading) {
      reading.charging = charging;
      if (!charging) reading.currentMA = 0;
    };
    ControllerTestApi c = rig.start();
    rig.steps(0, 2);
    EXPECT_EQ(c.status.message, test.message) << test.name;
  }
}

// ---- Charge type -----------------------------------------------------------------

TEST(ControllerChargeType, TheLimitingTypeOnAndTheOriginalBack) {
  ModeRig rig(chargeTypesOnly());
  rig.hw.chargeTypeActive = "Standard";
  ControllerTestApi c = rig.start();
  rig.steps(0, 3);
  EXPECT_EQ(rig.hw.chargeTypeActive, "Long_Life");
  EXPECT_EQ(readFile(rig.store.thresholdsURL),
            R"({"start":null,"end":null,"chargeType":"Standard"})")
      << "the type found first, kept before the change";
  EXPECT_EQ(c.status.mode, "charge-type");
  EXPECT_EQ(c.status.control, "firmware charge type Long_Life");
  EXPECT_EQ(c.status.message,
            "Firmware charge type Long_Life holds the charge at the firmware's own fixed limit — "
            "the limits cannot be set on this laptop");
  EXPECT_EQ(rig.hw.writes, 0);
  EXPECT_FALSE(c.cycle.error.has_value());

  c.handle(Request::of(Action::off));
  EXPECT_EQ(rig.hw.chargeTypeActive, "Standard");
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL));

  // Kept and put back by `--restore-firmware` too.
  c.handle(Request::of(Action::configure, Settings{true, 80, 50, true}));
  ASSERT_EQ(rig.hw.chargeTypeActive, "Long_Life");
  EXPECT_EQ(restoreThresholds(rig.hw, rig.store), "");
  EXPECT_EQ(rig.hw.chargeTypeActive, "Standard");
  EXPECT_FALSE(fs::exists(rig.store.thresholdsURL));
}

TEST(ControllerChargeType, ATypeTheDriverRefusesIsShownAndNotRetried) {
  ModeRig rig(chargeTypesOnly());
  rig.hw.chargeTypeActive = "Standard";
  rig.hw.refusedTypes = {"Long_Life"};
  ControllerTestApi c = rig.start();
  rig.steps(0, 10);
  EXPECT_EQ(rig.hw.chargeTypeWrites, 1);
  EXPECT_EQ(c.status.message,
            "Firmware charge type not selected — charge type Standard — the driver refused "
            "Long_Life: charge_types: cannot write Long_Life: Invalid argument");
  EXPECT_FALSE(c.cycle.error.has_value());
  // Automation off (the type found holds: nothing to write) and on again
  // is a new wish: tried once more, once.
  c.handle(Request::of(Action::off));
  rig.steps(10, 3);
  EXPECT_EQ(rig.hw.chargeTypeWrites, 1);
  c.handle(Request::of(Action::configure, Settings{true, 80, 50, true}));
  rig.steps(13, 10);
  EXPECT_EQ(rig.hw.chargeTypeWrites, 2);
  // Someone else's change makes it try once more.
  rig.hw.chargeTypeActive = "Fast";
  rig.steps(23, 3);
  EXPECT_EQ(rig.hw.chargeTypeWrites, 3);
}

// A write that returns 0 and changes nothing is a refusal too: shown, and
// not written again.
TEST(ControllerChargeType, ATypeThatDoesNotTakeIsShownAsRefused) {
  ModeRig rig(chargeTypesOnly());
  rig.hw.chargeTypeActive = "Standard";
  rig.hw.ignoredTypes = {"Long_Life"};
  ControllerTestApi c = rig.start();
  rig.steps(0, 10);
  EXPECT_EQ(rig.hw.chargeTypeWrites, 1);
  EXPECT_EQ(c.status.message,
            "Firmware charge type not selected — charge type Standard — the driver refused "
            "Long_Life: it still shows Standard");
}

// ---- The user's choice -----------------------------------------------------------

TEST(ControllerControl, AModeTheBatteryLacksIsRefusedAndNothingChanges) {
  Capabilities caps = thresholdsOnly();
  caps.inputSwitch = true;
  ModeRig rig(caps);
  rig.hw.firmwareThresholds = ChargeThresholds{0, 100};
  ControllerTestApi c = rig.start();
  rig.steps(0, 2);
  ASSERT_EQ(c.status.mode, "band");
  EXPECT_EQ(c.status.offered, (std::vector<std::string>{"band", "thresholds"}));
  const std::string saved = readFile(rig.store.stateURL);

  for (const char* word : {"hold", "charge-type", "Band", ""}) {
    c.handle(Request::control(word));
    EXPECT_FALSE(c.cycle.error.has_value()) << word;
    EXPECT_EQ(readFile(rig.store.stateURL), saved) << word;
    EXPECT_EQ(c.status.mode, "band") << word;
    EXPECT_FALSE(c.stepStatus) << "a refusal's status is no step's";
    EXPECT_NE(c.status.message.find("This battery offers only: band, thresholds"),
              std::string::npos)
        << c.status.message;
  }
  c.handle(Request::control("hold"));
  EXPECT_EQ(c.status.message, "This battery offers only: band, thresholds");

  c.handle(Request::control("thresholds"));
  EXPECT_EQ(c.status.mode, "thresholds");
  EXPECT_EQ(c.cycle.settings.mode, ControlMode::thresholds);
  EXPECT_NE(readFile(rig.store.stateURL).find(R"("mode":"thresholds")"), std::string::npos);
  // A configure without a mode keeps the one chosen; auto forgets it.
  c.handle(Request::of(Action::configure, Settings{true, 75, 40, true}));
  EXPECT_EQ(c.cycle.settings.mode, ControlMode::thresholds);
  EXPECT_EQ(c.status.mode, "thresholds");
  c.handle(Request::control("auto"));
  EXPECT_FALSE(c.cycle.settings.mode.has_value());
  EXPECT_EQ(c.status.mode, "band");
}

TEST(ControllerControl, LeavingASwitchingModeTurnsTheInputOnFirst) {
  Capabilities caps = thresholdsOnly();
  caps.inputSwitch = true;
  ModeRig rig(caps);
  rig.hw.firmwareThresholds = ChargeThresholds{0, 100};
  rig.hw.percent = 85;
  ControllerTestApi c = rig.start();
  rig.steps(0, 2);
  ASSERT_FALSE(rig.hw.input) << "the band ran on battery";
  c.handle(Request::control("thresholds"));
  EXPECT_TRUE(rig.hw.input);
  EXPECT_EQ(c.status.mode, "thresholds");
  EXPECT_FALSE(c.cycle.error.has_value());
}

// ---- What the machine does -------------------------------------------------------

// Controls that change under the daemon are a fresh discovery: the machine
// charging normally first, the mode chosen again.
TEST(ControllerDiscovery, ChangedControlsAreAFreshDiscovery) {
  Capabilities caps = holdOnly();
  caps.inputSwitch = true;
  ModeRig rig(caps);
  rig.hw.percent = 85;
  ControllerTestApi c = rig.start();
  rig.steps(0, 2);
  ASSERT_EQ(c.status.mode, "band");
  ASSERT_FALSE(rig.hw.input);

  rig.hw.caps = holdOnly();  // force-discharge gone (a firmware update)
  rig.at(2);
  c.tick();
  EXPECT_TRUE(rig.hw.input) << "on first";
  EXPECT_EQ(c.status.mode, "hold");
  EXPECT_FALSE(rig.hw.inhibited) << "and nothing switched before the watchdog is seen again";
  EXPECT_NE(rig.logs.text().find("Battery controls changed: now hold"), std::string::npos);
  rig.steps(3, 1);
  EXPECT_TRUE(rig.hw.inhibited);

  rig.hw.caps = Capabilities{};  // every control gone
  rig.steps(4, 1);
  EXPECT_FALSE(rig.hw.inhibited);
  EXPECT_EQ(c.status.message, kNothingToControlMessage);
  EXPECT_FALSE(c.cycle.error.has_value());
  EXPECT_EQ(c.status.mode, "");
}

TEST(ControllerDiscovery, ASecondBatteryThatGoesLeavesTheOtherHeld) {
  Capabilities caps = holdOnly();
  ModeRig rig(caps);
  rig.hw.percent = 85;
  rig.hw.rows = {BatteryRow{"BAT0", 90, caps}, BatteryRow{"BAT1", 80, caps}};
  rig.hw.name = "Linux power supply BAT0, BAT1";
  ControllerTestApi c = rig.start();
  rig.steps(0, 2);
  EXPECT_EQ(c.status.batteries.size(), 2u);
  EXPECT_EQ(c.status.machine, "Linux power supply BAT0, BAT1");
  // The machine found again over BAT0 alone, with no absence between.
  rig.hw.rows.pop_back();
  rig.hw.name = "Linux power supply BAT0";
  rig.steps(2, 1);
  EXPECT_TRUE(rig.hw.inhibited) << "the other held";
  EXPECT_EQ(c.status.message,
            "Holding — the charger runs the machine; unplug to come down to 80 % — BAT1 is gone; "
            "the limits hold on BAT0");
  EXPECT_EQ(c.status.machine, "Linux power supply BAT0") << "the name follows the machine";
  rig.hw.rows.push_back(BatteryRow{"BAT1", 80, caps});
  rig.hw.name = "Linux power supply BAT0, BAT1";
  rig.steps(3, 1);
  EXPECT_EQ(c.status.message.find("gone"), std::string::npos) << "back";
  EXPECT_EQ(c.status.machine, "Linux power supply BAT0, BAT1");
}

// A Linux battery that is there but offers no control: the daemon stays
// idle, the status shows the reading, the machine and why, with no mode and
// nothing offered, and no error is recorded.
TEST(ControllerDiscovery, NothingToControlShowsTheBatteryAndWhy) {
  ModeRig rig(Capabilities{});
  rig.hw.percent = 64;
  rig.hw.name = "Linux power supply BAT0 (battery)";
  rig.hw.noControl =
      "This battery offers no control Varnelle can use: BAT0 (no charge_behaviour, no "
      "thresholds, no charge_types)";
  ControllerTestApi c = rig.start();
  rig.steps(0, 3);
  EXPECT_EQ(c.status.message, std::string(kNothingToControlMessage) + ". " + rig.hw.noControl);
  ASSERT_TRUE(c.status.reading.has_value()) << "the charge is shown";
  EXPECT_EQ(c.status.reading->percent, 64);
  EXPECT_TRUE(c.status.reading->physical);
  EXPECT_EQ(c.status.machine, "Linux power supply BAT0 (battery)");
  EXPECT_TRUE(c.status.nothingToControl);
  EXPECT_EQ(c.status.mode, "");
  EXPECT_EQ(c.status.control, "");
  EXPECT_TRUE(c.status.offered.empty());
  EXPECT_FALSE(c.cycle.error.has_value());
  EXPECT_TRUE(rig.hw.input) << "charging normally";
  const std::string text = rig.logs.text();
  size_t said = 0;
  for (size_t at = text.find(rig.hw.noControl); at != std::string::npos;
       at = text.find(rig.hw.noControl, at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << "said once, then idle: " << text;

  // A driver that loads later adds a control: the mode follows.
  Capabilities caps;
  caps.inputSwitch = true;
  rig.hw.caps = caps;
  rig.hw.noControl.clear();
  rig.steps(3, 2);
  EXPECT_EQ(c.status.mode, "band");
  EXPECT_FALSE(c.status.nothingToControl);

  // The driver unloads in the middle of a step, its switch going under the
  // write: nothing to control again, with no error recorded.
  rig.hw.duringWrite = [&rig] {
    rig.hw.caps = Capabilities{};
    rig.hw.noControl =
        "This battery offers no control Varnelle can use: BAT0 (no "
        "charge_behaviour, no thresholds, no charge_types)";
    rig.hw.fail(support::FakeFailure::writeFails);
    rig.hw.duringWrite = nullptr;
  };
  rig.hw.percent = 85;  // above the upper limit: the step switches
  rig.steps(5, 3);
  EXPECT_FALSE(c.cycle.error.has_value()) << c.status.message;
  EXPECT_TRUE(c.status.nothingToControl);
  EXPECT_TRUE(rig.hw.input);
}

}  // namespace
}  // namespace varnelle
