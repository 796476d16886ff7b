// UPower's charge threshold asked over a system bus and a mock UPower of the
// test's own (dbus-daemon on a socket in a scratch directory, and
// python3-dbusmock's upower template on it; the template has no charge
// threshold, so the test adds its properties to the battery as UPower 1.90
// offers them). DBUS_SYSTEM_BUS_ADDRESS points there for the whole test, so
// the host's bus is never reached.

#include "upower.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_bus.h"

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

}  // namespace
