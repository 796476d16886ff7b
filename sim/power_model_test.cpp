// The power model: charge, taper, the lag between the input switch and the
// power path, plug and unplug, and its history, seen through the SMC and the
// registry as a helper sees them.
#include "power_model.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "iokit.h"
#include "machine_testing.h"

namespace sim {
namespace {

using test::MachineTest;
using test::Smc;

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
  Smc smc;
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
  Smc smc;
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
  Smc smc;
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
  Smc smc;
  smc.write("CH0I", 1);
  pass(1);
  EXPECT_FALSE(m().inputEnabled());
  EXPECT_GT(smc.flt("PDTR"), 1.0f);
  m().clearFaults();
  pass(1);
  EXPECT_LT(smc.flt("PDTR"), 0.5f) << "clearing the fault lets the switch land";
}

TEST_F(MachineTest, HistoryRecordsInputPlugAndSleep) {
  Smc smc;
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
}  // namespace
}  // namespace sim
