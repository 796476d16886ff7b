// UPower's charge threshold asked over a system bus and a mock UPower of the
// test's own (dbus-daemon on a socket in a scratch directory, and
// python3-dbusmock's upower template on it; the template has no charge
// threshold, so the test adds its properties to the battery as UPower 1.90
// offers them). DBUS_SYSTEM_BUS_ADDRESS points there for the whole test, so
// the host's bus is never reached.

#include "platform/upower.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_bus.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kDevice = "org.freedesktop.UPower.Device";

// Calls on the mock UPower through a connection of the test's own; false
// when the call failed.
class Mock {
 public:
  Mock() {
    if (sd_bus_open_system(&bus_) < 0) bus_ = nullptr;
    if (bus_ != nullptr) sd_bus_set_method_call_timeout(bus_, 5000000);
  }
  ~Mock() { sd_bus_flush_close_unref(bus_); }
  Mock(const Mock&) = delete;
  Mock& operator=(const Mock&) = delete;

  bool upowerOnBus() {
    return bus_ != nullptr &&
           sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner", nullptr, nullptr, "s",
                              kUPower) >= 0;
  }
  // A battery (Type 2, PowerSupply true) or a mouse's; its object path.
  std::string addBattery(const std::string& name) {
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    std::string added;
    if (bus_ != nullptr &&
        sd_bus_call_method(bus_, kUPower, "/org/freedesktop/UPower", kMock, "AddDischargingBattery",
                           nullptr, &reply, "ssdx", name.c_str(), "Battery", 60.0,
                           int64_t{3600}) >= 0 &&
        sd_bus_message_read(reply, "s", &path) >= 0) {
      added = path;
    }
    sd_bus_message_unref(reply);
    return added;
  }
  bool addFlag(const std::string& path, const char* name, bool value) {
    return bus_ != nullptr &&
           sd_bus_call_method(bus_, kUPower, path.c_str(), kMock, "AddProperty", nullptr, nullptr,
                              "ssv", kDevice, name, "b", value ? 1 : 0) >= 0;
  }
  bool addNumber(const std::string& path, const char* name, uint32_t value) {
    return bus_ != nullptr &&
           sd_bus_call_method(bus_, kUPower, path.c_str(), kMock, "AddProperty", nullptr, nullptr,
                              "ssv", kDevice, name, "u", value) >= 0;
  }
  // Sets a property of the battery as UPower would, with its PropertiesChanged.
  bool set(const std::string& path, const char* name, const char* type, bool flag, double number) {
    if (bus_ == nullptr) return false;
    if (std::string(type) == "b") {
      return sd_bus_call_method(bus_, kUPower, path.c_str(), "org.freedesktop.DBus.Properties",
                                "Set", nullptr, nullptr, "ssv", kDevice, name, "b",
                                flag ? 1 : 0) >= 0;
    }
    return sd_bus_call_method(bus_, kUPower, path.c_str(), "org.freedesktop.DBus.Properties", "Set",
                              nullptr, nullptr, "ssv", kDevice, name, "d", number) >= 0;
  }
  // A signal from this connection, not UPower's, as UPower's would read:
  // broadcast, or sent to `destination` alone.
  bool forgeThresholdChange(const std::string& path, bool enabled,
                            const char* destination = nullptr) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_, &m, path.c_str(), "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged");
    if (r >= 0 && destination != nullptr) r = sd_bus_message_set_destination(m, destination);
    if (r >= 0) {
      r = sd_bus_message_append(m, "sa{sv}as", kDevice, 1, "ChargeThresholdEnabled", "b",
                                enabled ? 1 : 0, 0);
    }
    if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
    return r >= 0 && sd_bus_flush(bus_) >= 0;
  }
  bool forgeOwnerGone() {
    return bus_ != nullptr &&
           sd_bus_emit_signal(bus_, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameOwnerChanged", "sss", kUPower, ":1.1", "") >= 0 &&
           sd_bus_flush(bus_) >= 0;
  }
  // An upowerd that takes `seconds` to list its devices.
  bool slow(double seconds) {
    const std::string code = "import time; time.sleep(" + std::to_string(seconds) + "); ret = []";
    return bus_ != nullptr && sd_bus_call_method(bus_, kUPower, "/org/freedesktop/UPower", kMock,
                                                 "AddMethod", nullptr, nullptr, "sssss", kUPower,
                                                 "EnumerateDevices", "", "ao", code.c_str()) >= 0;
  }

 private:
  sd_bus* bus_ = nullptr;
};

class UPowerTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (const std::string missing = support::testBusMissing(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    bus_ = std::make_unique<support::TestSystemBus>("varnelle-upower",
                                                    VARNELLE_HARNESS_DIR "/system-bus.conf");
    ASSERT_EQ(bus_->start(), "");
  }
  void TearDown() override {
    upower_.reset();
    bus_.reset();
  }

  void startUPower() {
    upower_ = std::make_unique<support::Process>(
        std::vector<std::string>{support::kPython, "-m", "dbusmock", "--system", "--template",
                                 "upower"},
        bus_->log());
    ASSERT_TRUE(upower_->started());
    ASSERT_TRUE(support::waitFor([] { return Mock().upowerOnBus(); }, 30))
        << "the mock UPower did not come up";
  }
  void stopUPower() { upower_.reset(); }

 protected:
  std::unique_ptr<support::TestSystemBus> bus_;
  std::unique_ptr<support::Process> upower_;
};

using Outcome = UPowerAnswer::Outcome;

TEST_F(UPowerTest, TheBatterysThresholdAsUPowerOffersIt) {
  startUPower();
  EXPECT_EQ(upowerChargeThreshold(5.0), (UPowerAnswer{Outcome::answered, std::nullopt}))
      << "no battery among UPower's devices";

  Mock mock;
  const std::string battery = mock.addBattery("battery_BAT0");
  ASSERT_FALSE(battery.empty());
  EXPECT_EQ(upowerChargeThreshold(5.0),
            (UPowerAnswer{Outcome::answered, UPowerChargeThreshold{false}}))
      << "a UPower before 1.90: the feature is not there";

  // UPower's own values are not taken: unset, they read as 4294967295.
  ASSERT_TRUE(mock.addNumber(battery, "ChargeStartThreshold", 4294967295u));
  ASSERT_TRUE(mock.addNumber(battery, "ChargeEndThreshold", 80));
  ASSERT_TRUE(mock.addFlag(battery, "ChargeThresholdEnabled", true));
  EXPECT_EQ(upowerChargeThreshold(5.0),
            (UPowerAnswer{Outcome::answered, UPowerChargeThreshold{true}}));
}

// The daemon asks inside its one-second step, bounded by the time it gives.
// Only nobody on UPower's name is "absent": a UPower that is there but slow
// is "no answer", which the backstop never takes for none.
TEST_F(UPowerTest, OnlyNoOwnerIsAbsentAndASlowUPowerIsNoAnswer) {
  EXPECT_EQ(upowerChargeThreshold().outcome, Outcome::absent) << "no UPower on the bus";

  startUPower();
  ASSERT_TRUE(Mock().slow(20));
  const auto begun = Clock::now();
  EXPECT_EQ(upowerChargeThreshold().outcome, Outcome::noAnswer)
      << "a UPower that takes 20 s to answer";
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - begun).count(), 10.0)
      << "bounded by the time given, not by UPower";

  stopUPower();
  bus_->stop();
  EXPECT_EQ(upowerChargeThreshold().outcome, Outcome::absent) << "no system bus at all";
}

// The daemon's one connection: an answer is kept while UPower says nothing
// that changes it, asked again when UPower does, and no signal but UPower's
// own broadcast (and the bus's word on its owner) moves it. After the first
// answers UPower is made slow to list its devices, so every ask that went
// back to UPower shows as no answer.
TEST_F(UPowerTest, OneConnectionFollowsUPowerAndBelievesOnlyItsOwnSignals) {
  startUPower();
  Mock mock;
  const std::string battery = mock.addBattery("battery_BAT0");
  ASSERT_FALSE(battery.empty());
  ASSERT_TRUE(mock.addFlag(battery, "ChargeThresholdEnabled", false));
  ASSERT_EQ(setenv("SYSTEMD_BUS_TIMEOUT", "1", 1), 0);
  UPowerFollower follower;
  const UPowerAnswer off{Outcome::answered, UPowerChargeThreshold{false}};
  const UPowerAnswer on{Outcome::answered, UPowerChargeThreshold{true}};
  EXPECT_EQ(follower.ask(5.0), off);
  const std::string name = follower.uniqueName();
  ASSERT_FALSE(name.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past sd-bus's time-out
  EXPECT_EQ(follower.ask(5.0), off);
  EXPECT_EQ(follower.uniqueName(), name) << "the connection is kept";

  // UPower's own change of the feature, told by its PropertiesChanged.
  ASSERT_TRUE(mock.set(battery, "ChargeThresholdEnabled", "b", true, 0));
  EXPECT_TRUE(support::waitFor([&] { return follower.ask(5.0) == on; }, 10))
      << "UPower's own signal is followed";

  ASSERT_TRUE(mock.slow(20));
  ASSERT_TRUE(mock.set(battery, "Percentage", "d", false, 55.0));
  ASSERT_TRUE(mock.forgeThresholdChange(battery, false));
  ASSERT_TRUE(mock.forgeThresholdChange(battery, false, follower.uniqueName().c_str()));
  ASSERT_TRUE(mock.forgeOwnerGone());
  // Whatever is on its way arrives within this; a slower bus could only
  // make the checks below pass without looking at the signals.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(follower.ask(0.5), on)
      << "a change of charge, and signals from another connection (broadcast, addressed to "
         "this one, or claiming to be the bus), keep the answer";

  // The same connection all along, however long between two asks (sd-bus
  // times its calls out after SYSTEMD_BUS_TIMEOUT, set short here).
  EXPECT_EQ(follower.uniqueName(), name);

  // UPower leaves: the bus says so, and nobody is asked.
  stopUPower();
  EXPECT_TRUE(support::waitFor([&] { return follower.ask(0.5).outcome == Outcome::absent; }, 10));
  startUPower();
  EXPECT_EQ(follower.ask(5.0), (UPowerAnswer{Outcome::answered, std::nullopt}))
      << "a new UPower (no battery yet) is asked afresh";
  unsetenv("SYSTEMD_BUS_TIMEOUT");
}

}  // namespace
