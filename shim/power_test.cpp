// Power notifications: which messages reach the callback, which are
// acknowledged, and that a will-sleep is acknowledged only after the callback
// has returned. A recording transport shows each acknowledgement as it is
// given; the machine model and the main run loop show a whole sleep and wake
// as the daemon sees it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "platform/runloop.h"
#include "shim/shim.h"
#include "sim/machine.h"

namespace {

std::vector<std::string> events;
sim::Machine* machine = nullptr;  // when set, the callback notes whether sleep was acknowledged

void record(int32_t event) {
  std::string line = "callback " + std::to_string(event);
  if (machine != nullptr) line += machine->sleepAcknowledged() ? " after ack" : " before ack";
  events.push_back(line);
}

// Answers power registration with a socket pair and records each
// acknowledgement in `events`, in order with the callbacks.
class RecordingTransport : public pf::MachineTransport {
 public:
  ~RecordingTransport() override {
    if (machineEnd_ >= 0) close(machineEnd_);
  }
  bool serviceExists(const std::string&) override { return false; }
  kern_return_t openService(const std::string&) override { return kIOReturnNotFound; }
  kern_return_t callStructMethod(uint32_t, const void*, size_t, void*, size_t*) override {
    return kIOReturnNotOpen;
  }
  kern_return_t copyProperties(const std::string&, std::optional<PropertyValue>*) override {
    return kIOReturnNotFound;
  }
  std::optional<PropertyValue> copyPowerSources() override { return std::nullopt; }
  int registerPower() override {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    machineEnd_ = pair[0];
    return pair[1];
  }
  void allowPowerChange(int, uint64_t notificationID) override {
    events.push_back("ack " + std::to_string(notificationID));
  }

 private:
  int machineEnd_ = -1;
};

void* argument(intptr_t notificationID) {
  return reinterpret_cast<void*>(notificationID);
}

TEST(PowerEvent, CallsBackAndAcknowledgesPerMessageType) {
  RecordingTransport transport;
  pf::ScopedTransport use(transport);
  machine = nullptr;
  ASSERT_EQ(vn_sleep_notifications(record), 0);

  struct Case {
    const char* name;
    natural_t type;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"can sleep: allowed at once, no callback", kIOMessageCanSystemSleep, {"ack 41"}},
      {"will sleep: callback, then acknowledgement",
       kIOMessageSystemWillSleep,
       {"callback 1", "ack 41"}},
      {"has powered on: callback, nothing to acknowledge",
       kIOMessageSystemHasPoweredOn,
       {"callback 0"}},
      {"will not sleep: ignored", kIOMessageSystemWillNotSleep, {}},
      {"will power on: ignored", kIOMessageSystemWillPowerOn, {}},
      {"an unknown message: ignored", 0xE0000999, {}},
  };
  for (const Case& c : cases) {
    events.clear();
    powerEvent(nullptr, 0, c.type, argument(41));
    EXPECT_EQ(events, c.expected) << c.name;
  }
}

TEST(SleepNotifications, FailedRegistrationReturnsMinusOneAndKeepsTheCallback) {
  sim::Machine model;
  pf::ScopedTransport use(model);
  ASSERT_EQ(model.setFault("power-registration-fail"), "");
  machine = nullptr;
  events.clear();
  EXPECT_EQ(vn_sleep_notifications(record), -1);
  EXPECT_TRUE(events.empty());
  // Nothing is registered, yet a message handed over still finds the callback.
  powerEvent(nullptr, 0, kIOMessageSystemHasPoweredOn, nullptr);
  EXPECT_EQ(events, std::vector<std::string>{"callback 0"});
}

TEST(SleepNotifications, SleepAndWakeReachTheCallbackThroughTheMainRunLoop) {
  sim::Machine model;
  pf::ScopedTransport use(model);
  machine = &model;
  events.clear();
  ASSERT_EQ(vn_sleep_notifications(record), 0);

  auto serveUntil = [](auto done) {
    auto start = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
      mainRunLoop().runOnce(0.5);
  };
  model.announceSleep();
  serveUntil([&] { return model.asleep(); });
  EXPECT_TRUE(model.asleep());
  EXPECT_TRUE(model.sleepAcknowledged());
  // The idle-sleep query was answered without the callback; the will-sleep
  // acknowledgement came only once the callback had returned.
  EXPECT_EQ(events, std::vector<std::string>{"callback 1 before ack"});

  model.announceWake();
  serveUntil([&] { return events.size() > 1; });
  EXPECT_FALSE(model.asleep());
  EXPECT_EQ(events, (std::vector<std::string>{"callback 1 before ack", "callback 0 after ack"}))
      << "will-power-on is ignored; has-powered-on reports 0";
  machine = nullptr;
}

}  // namespace
