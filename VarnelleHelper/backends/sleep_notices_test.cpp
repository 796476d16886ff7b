// A process's sleep notices. From logind, against a system bus and a mock
// logind of the test's own (as platform/logind_test.cpp, whose cases show
// the registration itself): made while logind is away, the notices say so
// and keep trying, hold once logind is there, time the input's retries by
// the delay logind grants, and bring a sleep to the process's event. From
// the Mac, over the machine model: held at once, and ended with the object.
#include "backends/sleep_notices.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop.h"
#include "tests/support/capture.h"
#include "tests/support/model_machine_rig.h"
#include "tests/support/test_bus.h"

namespace varnelle {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";

// One call to the mock logind over a connection of the test's own.
bool mockCall(const char* member, const std::function<int(sd_bus_message*)>& append) {
  sd_bus* bus = nullptr;
  sd_bus_message* call = nullptr;
  const bool sent = sd_bus_open_system(&bus) >= 0 &&
                    sd_bus_message_new_method_call(bus, &call, kLogind, kLogindPath,
                                                   "org.freedesktop.DBus.Mock", member) >= 0 &&
                    append(call) >= 0 && sd_bus_call(bus, call, 5000000, nullptr, nullptr) >= 0;
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return sent;
}

// Serves the main run loop, where the notices are, until `done` or
// `seconds` have passed; whether `done` came.
bool serveForUntil(double seconds, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    mainRunLoop().runOnce(0.05);
  }
  return true;
}

bool logindUp() {
  sd_bus* bus = nullptr;
  const bool up = sd_bus_open_system(&bus) >= 0 &&
                  sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetNameOwner", nullptr, nullptr, "s",
                                     kLogind) >= 0;
  sd_bus_flush_close_unref(bus);
  return up;
}

TEST(SleepNoticesTest, FromLogindComingLateHeldTimedAndDelivered) {
  if (const std::string missing = support::testBusMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  support::TestSystemBus bus("varnelle-sleep-notices", VARNELLE_HARNESS_DIR "/system-bus.conf");
  ASSERT_EQ(bus.start(), "");

  std::vector<bool> held;
  std::vector<bool> events;
  support::Capture logs;
  std::unique_ptr<SleepNotices> notices = SleepNotices::start(
      SleepSource::logind, [&](bool sleeping) { events.push_back(sleeping); },
      [&](bool holding) { held.push_back(holding); });
  ASSERT_NE(notices, nullptr) << "in place without logind";
  EXPECT_EQ(held, std::vector<bool>{false});
  EXPECT_EQ(notices->retryBound(), kSleepRetryShare * 5.0) << "logind's default before it answers";

  support::Process logind({support::kPython, "-m", "dbusmock", "--system", "--template", "logind"},
                          bus.log());
  ASSERT_TRUE(logind.started());
  ASSERT_TRUE(support::waitFor(logindUp, 30)) << "the mock logind did not come up";
  ASSERT_TRUE(mockCall("AddProperty", [](sd_bus_message* call) {
    return sd_bus_message_append(call, "ssv", "org.freedesktop.login1.Manager",
                                 "InhibitDelayMaxUSec", "t", uint64_t{3000000});
  }));
  ASSERT_TRUE(serveForUntil(30, [&] { return held.size() >= 2; }));
  EXPECT_EQ(held, (std::vector<bool>{false, true}));
  EXPECT_DOUBLE_EQ(notices->retryBound(), kSleepRetryShare * 3.0);

  ASSERT_TRUE(mockCall("EmitSignal", [](sd_bus_message* call) {
    const int r = sd_bus_message_append(call, "sss", "org.freedesktop.login1.Manager",
                                        "PrepareForSleep", "b");
    return r < 0 ? r : sd_bus_message_append(call, "av", 1, "b", 1);
  }));
  ASSERT_TRUE(serveForUntil(20, [&] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector<bool>{true});
  notices.reset();

  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Sleep notices unavailable: no sleep lock from logind: "
                                      "logind is not on the system bus; trying again",
                                      "Sleep notices registered"}));
}

// The Mac's notices through the shim: they hold at once, reach the object
// that registered them, and none reaches it once it has gone (the shim's
// registration itself lasts as long as the process).
TEST(SleepNoticesTest, FromTheMacHeldAtOnceAndNoneAfterTheEnd) {
  ModelMachineRig bench(inputOff());
  std::vector<bool> held;
  std::vector<bool> events;
  {
    support::Capture logs;
    std::unique_ptr<SleepNotices> notices = SleepNotices::start(
        SleepSource::smc, [&](bool sleeping) { events.push_back(sleeping); },
        [&](bool holding) { held.push_back(holding); });
    ASSERT_NE(notices, nullptr);
    EXPECT_EQ(held, std::vector<bool>{true});
    EXPECT_EQ(notices->retryBound(), kFixedSleepRetryBound);
    bench.machine.announceSleep();
    ASSERT_TRUE(serveForUntil(20, [&] { return !events.empty(); }));
    bench.machine.announceWake();
    ASSERT_TRUE(serveForUntil(20, [&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<bool>{true, false}));
    EXPECT_EQ(logs.finish(), "") << "nothing to say when the notices hold at once";
  }
  bench.machine.announceSleep();
  serveForUntil(1, [&] { return events.size() > 2; });
  EXPECT_EQ(events.size(), 2u) << "a notice reached an object that has gone";
}

TEST(SleepNoticesTest, FromTheMacRefusedIsNone) {
  ModelMachineRig bench(inputOff(), {{"power-registration-fail", ""}});
  std::vector<bool> held;
  EXPECT_EQ(SleepNotices::start(
                SleepSource::smc, [](bool) {}, [&](bool holding) { held.push_back(holding); }),
            nullptr);
  EXPECT_TRUE(held.empty()) << "a registration that failed for good tells nothing";
}

}  // namespace
}  // namespace varnelle
