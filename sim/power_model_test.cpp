// The power model: charge, taper, the lag between the input switch and the
// power path, plug and unplug, and its history, seen through the SMC and the
// registry as a helper sees them.
#include "sim/power_model.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "iokit/iokit.h"
#include "sim/testing/machine_testing.h"

namespace sim {
namespace {

using test::MachineTest;
using test::SmcUserClient;

TEST_F(MachineTest, ChargeMovesWithPowerFlowTimesSpeed) {
  MachineOptions fast;
  fast.percent = 20;
  fast.speed = 120;
  make(fast);
  // 60 W charger - 11 W load = 49 W into a 40 Wh battery, 120 times faster.
  double perSecond = 49.0 * 120 / (40 * 3600) * 100;
  pass(5);
  EXPECT_NEAR(m().state()["percent"].get<double>(), 20 + 5 * perSecond, 0.01);

  m().setInput(false);
  pass(0.5);  // the lag
  double before = m().state()["percent"];
  pass(10);
  double discharge = 11.0 * 120 / (40 * 3600) * 100;
  EXPECT_NEAR(m().state()["percent"].get<double>(), before - 10 * discharge, 0.01);

  MachineOptions slow = fast;
  slow.speed = 1;
  make(slow);
  pass(5);
  EXPECT_NEAR(m().state()["percent"].get<double>(), 20 + 5 * perSecond / 120, 0.001);
}

TEST_F(MachineTest, ChargingTapersNearFullAndStopsThere) {
  MachineOptions o;
  o.percent = 50;
  make(o);
  SmcUserClient smc;
  int16_t half = smc.si16("B0AC");
  m().setPercent(95);
  int16_t nearFull = smc.si16("B0AC");
  EXPECT_GT(nearFull, 0);
  EXPECT_LT(nearFull, half / 3);
  m().setPercent(100);
  EXPECT_EQ(smc.si16("B0AC"), 0);
  EXPECT_NEAR(smc.flt("PDTR"), 11.0f, 0.01f) << "the charger carries the load alone";
  EXPECT_FALSE(m().state()["charging"].get<bool>());
  o.speed = 1000;
  o.percent = 99;
  make(o);
  pass(600);
  EXPECT_DOUBLE_EQ(m().state()["percent"].get<double>(), 100);
}

TEST_F(MachineTest, PowerFlowFollowsTheInputAfterTheLag) {
  SmcUserClient smc;
  EXPECT_EQ(smc.write("CH0I", 1).result, 0);
  EXPECT_EQ(smc.read("CH0I").bytes[0], 1) << "the key reads back at once";
  EXPECT_FALSE(m().inputEnabled());

  pass(0.4);
  EXPECT_GT(smc.flt("PDTR"), 1.0f) << "power still flows within the lag";
  EXPECT_TRUE(m().inputFlowing());

  pass(0.2);
  EXPECT_LT(smc.flt("PDTR"), 0.5f);
  EXPECT_GE(smc.flt("PDTR"), 0.0f);
  EXPECT_LT(smc.si16("B0AC"), -500) << "the battery carries the 11 W load";
  EXPECT_EQ(smc.read("AC-W").bytes[0], 1) << "the charger is still plugged in";
  CFTypeRef props = nullptr;
  io_service_t battery =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSmartBattery"));
  ASSERT_NE(battery, 0u);
  ASSERT_EQ(IORegistryEntryCreateCFProperties(battery, &props, kCFAllocatorDefault, 0), 0);
  const auto& entries = std::get<PropertyDictionary>(props->value).entries;
  EXPECT_FALSE(std::get<bool>(entries.at("ExternalConnected").value));
  EXPECT_FALSE(std::get<bool>(entries.at("IsCharging").value));
  CFRelease(props);
  IOObjectRelease(battery);

  EXPECT_EQ(smc.write("CH0I", 0).result, 0);
  pass(0.6);
  EXPECT_GT(smc.flt("PDTR"), 1.0f);
  EXPECT_GT(smc.si16("B0AC"), 0);
}

TEST_F(MachineTest, UnplugIsImmediatePlugLags) {
  SmcUserClient smc;
  m().unplug();
  EXPECT_EQ(smc.read("AC-W").bytes[0], 0);
  EXPECT_EQ(smc.flt("PDTR"), 0.0f);
  EXPECT_LT(smc.si16("B0AC"), 0);
  EXPECT_TRUE(m().inputEnabled()) << "unplugging does not touch the control key";

  m().plug();
  EXPECT_EQ(smc.read("AC-W").bytes[0], 1);
  EXPECT_LT(smc.si16("B0AC"), 0);
  pass(0.6);
  EXPECT_GT(smc.si16("B0AC"), 0);
}

TEST_F(MachineTest, InputStuckOnKeepsPowerFlowing) {
  ASSERT_EQ(m().setFault("input-stuck-on"), "");
  SmcUserClient smc;
  smc.write("CH0I", 1);
  pass(1);
  EXPECT_FALSE(m().inputEnabled());
  EXPECT_GT(smc.flt("PDTR"), 1.0f);
  m().clearFaults();
  pass(1);
  EXPECT_LT(smc.flt("PDTR"), 0.5f) << "clearing the fault lets the switch land";
}

TEST_F(MachineTest, HistoryRecordsInputPlugAndSleep) {
  SmcUserClient smc;
  pass(1);
  smc.write("CH0I", 1);
  pass(2);
  m().unplug();
  m().plug();
  smc.write("CH0I", 0);
  m().announceSleep();  // no power clients: asleep at once
  pass(3);
  m().announceWake();
  std::vector<std::string> events;
  std::vector<double> times;
  nlohmann::json history = m().history();
  for (const auto& e : history["events"]) {
    events.push_back(e["event"]);
    times.push_back(e["t"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"input-off", "flow-off", "unplug", "plug", "input-on",
                                              "sleep", "flow-on", "wake"}));
  EXPECT_EQ(times[0], 1001);
  EXPECT_EQ(times[1], 1001.5) << "the lag";
  EXPECT_EQ(times[6], 1003.5) << "the switch lands while asleep, at its own moment";
  EXPECT_EQ(times[7], 1006);
  EXPECT_TRUE(history["events"][5]["inputEnabled"].get<bool>());
}

// Another face (a kernel power-supply tree) drives the model in its own terms:
// the switch as a bool, readings in watts and amperes. The adapter's
// renegotiation is announced when the power path switches after the lag with
// the charger plugged in, at that moment, and never on an unplug.
TEST(PowerModel, DrivenWithoutTheSmc) {
  test::Clock clock;
  PowerModel model(PowerSettings{}, clock.fn(), "CH0I");
  std::vector<double> renegotiations;
  model.onPathSwitch([&] { renegotiations.push_back(model.time()); });

  model.setInput(false, "sysfs");
  EXPECT_FALSE(model.inputEnabled());
  EXPECT_TRUE(model.flowing()) << "within the lag";
  clock.t += 0.7;
  model.update();
  EXPECT_FALSE(model.flowing());
  EXPECT_EQ(model.inputWatts(), 0);
  EXPECT_LT(model.currentAmps(), 0);

  model.setInput(true, "sysfs");
  clock.t += 0.5;
  model.update();
  EXPECT_TRUE(model.flowing());
  EXPECT_GT(model.currentAmps(), 0);
  model.unplug();
  EXPECT_FALSE(model.flowing());
  EXPECT_EQ(renegotiations, (std::vector<double>{1000.5, 1001.2}));

  nlohmann::json history = model.history();
  std::vector<std::string> events;
  for (const auto& e : history["events"]) events.push_back(e["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"input-off", "flow-off", "input-on", "flow-on",
                                              "unplug", "flow-off"}));
  EXPECT_EQ(history["events"][0]["by"], "sysfs");
  EXPECT_EQ(history["events"][0]["key"], "CH0I");
}

// ---- Firmware thresholds ----------------------------------------------------------

// The model's history as event names, and the events named `name`.
std::vector<std::string> eventNames(const PowerModel& model) {
  std::vector<std::string> names;
  nlohmann::json history = model.history();
  for (const auto& e : history["events"]) names.push_back(e["event"]);
  return names;
}

std::vector<nlohmann::json> eventsNamed(const PowerModel& model, const std::string& name) {
  std::vector<nlohmann::json> found;
  nlohmann::json history = model.history();
  for (const auto& e : history["events"]) {
    if (e["event"] == name) found.push_back(e);
  }
  return found;
}

// Where the charge settles after hours on the charger, awake or asleep: the
// firmware's end, exactly, or full without thresholds.
TEST(PowerModelFirmware, ChargeSettlesAtEndExactly) {
  struct Case {
    const char* what;
    double percent;
    FirmwareThresholds thresholds;
    bool asleep;
    double settles;
    bool stopped;
  };
  const Case cases[] = {
      {"no thresholds", 40, {}, false, 100, false},
      {"no thresholds, asleep", 40, {}, true, 100, false},
      {"start and end", 40, {41, 80}, false, 80, true},
      {"start and end, asleep", 40, {41, 80}, true, 80, true},
      {"end only", 40, {std::nullopt, 80}, false, 80, true},
      // Between start and end, not yet stopped: the charge goes on to end.
      {"set while charging between start and end", 60, {41, 80}, false, 80, true},
      // Above end the firmware only stops charging: it does not discharge.
      {"set above end", 85, {41, 80}, false, 85, true},
      {"an end in the taper", 90, {41, 97}, false, 97, true},
      {"start only: nothing to stop at", 40, {41, std::nullopt}, false, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Clock clock;
    PowerModel model(PowerSettings{.percent = c.percent}, clock.fn(), "sysfs");
    model.setThresholds(c.thresholds, "firmware");
    model.setAsleep(c.asleep);
    EXPECT_EQ(model.firmwareStopped(), c.thresholds.end && c.percent >= *c.thresholds.end)
        << "only a charge at end is held";
    for (int hour = 0; hour < 10; ++hour) {
      clock.t += 3600;
      model.update();
    }
    EXPECT_EQ(model.percent(), c.settles);
    EXPECT_EQ(model.firmwareStopped(), c.stopped);
    EXPECT_FALSE(model.charging());
    EXPECT_EQ(model.batteryWatts(), 0) << "the charger carries the load";
    EXPECT_EQ(model.inputWatts(), c.asleep ? 0.5 : 11);
  }
}

// The hysteresis: held at end, the battery does not charge on the charger
// until the charge has fallen below start; then it charges to end again. The
// firmware's moves are recorded at the moment the charge crosses the level.
TEST(PowerModelFirmware, ChargesAgainOnlyBelowStart) {
  test::Clock clock;
  PowerModel model(PowerSettings{.percent = 70}, clock.fn(), "sysfs");
  model.setThresholds({41, 80}, "sysfs");
  // 49 W into 40 Wh: 10 % take 10 / (49 / 1440) s.
  double chargeRate = 49.0 / 1440, drainRate = 11.0 / 1440;  // % per second
  clock.t += 3600;
  model.update();
  ASSERT_EQ(model.percent(), 80);

  // Run from the battery down to 60 %, then back on the charger: still held.
  model.setInput(false, "sysfs");
  clock.t += 0.5 + 20 / drainRate;
  model.update();
  EXPECT_NEAR(model.percent(), 60, 1e-6);
  EXPECT_TRUE(model.firmwareStopped());
  model.setInput(true, "sysfs");
  clock.t += 0.5;  // the lag
  model.update();
  double held = model.percent();
  clock.t += 3600;
  model.update();
  EXPECT_EQ(model.percent(), held) << "charged again above start";
  EXPECT_FALSE(model.charging());

  // Below start it lets go, and charges to end once power flows again.
  model.setInput(false, "sysfs");
  double off = clock.t + 0.5;
  clock.t += 0.5 + 20 / drainRate;
  model.update();
  EXPECT_LT(model.percent(), 41);
  EXPECT_FALSE(model.firmwareStopped());
  model.setInput(true, "sysfs");
  clock.t += 3 * 3600;
  model.update();
  EXPECT_EQ(model.percent(), 80);
  EXPECT_TRUE(model.firmwareStopped());

  EXPECT_EQ(eventNames(model),
            (std::vector<std::string>{"thresholds", "firmware-stop", "input-off", "flow-off",
                                      "input-on", "flow-on", "input-off", "flow-off",
                                      "firmware-resume", "input-on", "flow-on", "firmware-stop"}));
  auto thresholds = eventsNamed(model, "thresholds");
  EXPECT_EQ(thresholds[0]["start"], 41);
  EXPECT_EQ(thresholds[0]["end"], 80);
  EXPECT_EQ(thresholds[0]["by"], "sysfs");
  auto stops = eventsNamed(model, "firmware-stop");
  EXPECT_NEAR(stops[0]["t"].get<double>(), 1000 + 10 / chargeRate, 1e-6);
  EXPECT_EQ(stops[0]["percent"], 80.0);
  auto resumes = eventsNamed(model, "firmware-resume");
  EXPECT_NEAR(resumes[0]["t"].get<double>(), off + (held - 41) / drainRate, 1e-6);
  EXPECT_EQ(resumes[0]["percent"], 41.0);
}

// A firmware that ignores its thresholds (fault thresholds-ignored) keeps
// them shown and charges past the end; once it obeys again it stops there.
TEST(PowerModelFirmware, IgnoredThresholdsChargePastTheEnd) {
  test::Clock clock;
  PowerModel model(PowerSettings{.percent = 70}, clock.fn(), "sysfs");
  model.setThresholds({41, 80}, "sysfs");
  model.setThresholdsIgnored(true);
  clock.t += 3600;
  model.update();
  EXPECT_GT(model.percent(), 85);
  EXPECT_FALSE(model.firmwareStopped());
  EXPECT_EQ(model.thresholds().end, 80);
  model.setThresholdsIgnored(false);
  EXPECT_TRUE(model.firmwareStopped()) << "above the end with power: stopped at once";
  const double held = model.percent();
  clock.t += 600;
  model.update();
  EXPECT_EQ(model.percent(), held);
}

// Without a start the firmware charges again as soon as the charge is below
// end; a start not below end counts as none; thresholds taken away let the
// charge go on at once.
TEST(PowerModelFirmware, EndOnlyAndThresholdsTakenAway) {
  struct Case {
    const char* what;
    FirmwareThresholds thresholds;
  };
  const Case cases[] = {
      {"end only", {std::nullopt, 80}},
      {"start above end", {90, 80}},
      {"start at end", {80, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Clock clock;
    PowerModel model(PowerSettings{.percent = 80}, clock.fn(), "sysfs");
    model.setThresholds(c.thresholds, "firmware");
    EXPECT_TRUE(model.firmwareStopped());
    model.setInput(false, "sysfs");
    clock.t += 60;
    model.update();
    EXPECT_LT(model.percent(), 80);
    EXPECT_FALSE(model.firmwareStopped());
    model.setInput(true, "sysfs");
    clock.t += 600;
    model.update();
    EXPECT_EQ(model.percent(), 80);
    EXPECT_TRUE(model.firmwareStopped());
  }

  test::Clock clock;
  PowerModel model(PowerSettings{.percent = 80}, clock.fn(), "sysfs");
  model.setThresholds({41, 80}, "sysfs");
  model.setThresholds({41, 80}, "sysfs");  // the same again: no event
  ASSERT_TRUE(model.firmwareStopped());
  model.setThresholds({}, "sysfs");
  EXPECT_FALSE(model.firmwareStopped());
  EXPECT_TRUE(model.charging());
  EXPECT_EQ(eventNames(model), (std::vector<std::string>{"thresholds", "firmware-stop",
                                                         "thresholds", "firmware-resume"}));
  EXPECT_TRUE(eventsNamed(model, "thresholds")[1]["start"].is_null());
  EXPECT_TRUE(eventsNamed(model, "thresholds")[1]["end"].is_null());
}

// A long sleep compressed into a moment: the charge goes on for hours while
// the clock stays, and what the firmware did meanwhile is recorded at that
// moment, so the history stays in time order.
TEST(PowerModelFirmware, PassChargeMovesTheChargeNotTheClock) {
  test::Clock clock;
  PowerModel model(PowerSettings{.percent = 40}, clock.fn(), "sysfs");
  model.setThresholds({41, 80}, "sysfs");
  model.setAsleep(true);
  const double before = model.time();
  model.passCharge(6 * 3600);
  EXPECT_EQ(model.percent(), 80);
  EXPECT_TRUE(model.firmwareStopped());
  EXPECT_EQ(model.time(), before);
  const nlohmann::json events = model.history()["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "firmware-stop");
  EXPECT_EQ(events.back()["t"], before);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// A charge inhibit leaves the battery at rest while power flows: the
// charger carries the load. An awake-only one is lifted while the machine
// sleeps, so the battery charges asleep and rests again at the wake.
TEST(PowerModelInhibit, RestsTheBatteryAwakeAndAsleepAsItsKindSays) {
  struct Case {
    ChargeInhibit inhibit;
    bool asleep;
    bool charging;
  };
  const Case cases[] = {
      {ChargeInhibit::kNone, false, true},    {ChargeInhibit::kNone, true, true},
      {ChargeInhibit::kAlways, false, false}, {ChargeInhibit::kAlways, true, false},
      {ChargeInhibit::kAwake, false, false},  {ChargeInhibit::kAwake, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.inhibit) << " asleep " << c.asleep);
    test::Clock clock;
    PowerModel model(PowerSettings{.percent = 50, .speed = 100}, clock.fn(), "sysfs");
    model.setChargeInhibit(c.inhibit, "oxpec");
    model.setAsleep(c.asleep);
    clock.t += 10;
    model.update();
    EXPECT_EQ(model.charging(), c.charging);
    EXPECT_EQ(model.percent() > 50, c.charging);
    EXPECT_EQ(model.inhibiting(), !c.charging);
    if (!c.charging) {
      EXPECT_EQ(model.currentAmps(), 0);
      EXPECT_GT(model.inputWatts(), 0) << "the charger carries the load";
    }
  }
  // Unplugged, an inhibit changes nothing: the battery carries the load.
  test::Clock clock;
  PowerModel model(PowerSettings{.percent = 50, .plugged = false}, clock.fn(), "sysfs");
  model.setChargeInhibit(ChargeInhibit::kAlways, "thinkpad_acpi");
  EXPECT_LT(model.currentAmps(), 0);
  model.setChargeInhibit(ChargeInhibit::kAlways, "thinkpad_acpi");
  model.setChargeInhibit(ChargeInhibit::kNone, "thinkpad_acpi");
  std::vector<nlohmann::json> changes = eventsNamed(model, "inhibit");
  ASSERT_EQ(changes.size(), 2u) << "only a change is recorded";
  EXPECT_EQ(changes[0]["inhibit"], "always");
  EXPECT_EQ(changes[1]["inhibit"], "none");
}

}  // namespace
}  // namespace sim
