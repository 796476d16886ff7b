// Sleep and wake in-process: power messages through the platform's
// notification port and run loop, acknowledgements, time-outs and a machine
// that goes away under its clients.
#include <gtest/gtest.h>

#include <vector>

#include "iokit/iokit.h"
#include "platform/runloop.h"
#include "sim/testing/machine_testing.h"

namespace sim {
namespace {

using test::MachineTest;

struct Received {
  std::vector<uint32_t> types;
  bool acknowledgedDuringWillSleep = true;
  Machine* machine = nullptr;
  io_connect_t port = 0;
  bool answer = true;
};
Received* received = nullptr;

void onPower(void*, io_service_t, natural_t type, void* argument) {
  received->types.push_back(type);
  if (type == kIOMessageSystemWillSleep) {
    received->acknowledgedDuringWillSleep = received->machine->sleepAcknowledged();
  }
  if (received->answer && (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep)) {
    IOAllowPowerChange(received->port, reinterpret_cast<intptr_t>(argument));
  }
}

// Registers for system power through the platform as a helper does, with
// `r` receiving the messages; the notification port's run-loop source, or
// nullptr when the registration failed.
CFRunLoopSourceRef listen(Received& r, Machine& machine) {
  r.machine = &machine;
  received = &r;
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  r.port = IORegisterForSystemPower(nullptr, &port, onPower, &notifier);
  return r.port == 0 ? nullptr : IONotificationPortGetRunLoopSource(port);
}

TEST_F(MachineTest, SleepWaitsForEveryAcknowledgement) {
  Received r;
  CFRunLoopSourceRef source = listen(r, m());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(m().state()["powerClients"], 1);

  m().setInput(false);
  m().announceSleep();
  EXPECT_FALSE(m().asleep());
  source->onReadable();  // can-sleep, acknowledged; will-sleep follows
  EXPECT_FALSE(m().asleep());
  source->onReadable();  // will-sleep
  EXPECT_FALSE(r.acknowledgedDuringWillSleep);
  EXPECT_TRUE(m().sleepAcknowledged());
  EXPECT_TRUE(m().asleep());
  EXPECT_FALSE(m().state()["lastSleep"]["inputEnabledAtSleep"].get<bool>());

  m().announceWake();
  source->onReadable();
  source->onReadable();
  EXPECT_EQ(r.types,
            (std::vector<uint32_t>{kIOMessageCanSystemSleep, kIOMessageSystemWillSleep,
                                   kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn}));
  EXPECT_FALSE(m().asleep());

  // A client that never answers holds the sleep for 30 s, then counts as missing.
  r.answer = false;
  m().announceSleep();
  source->onReadable();
  pass(29);
  m().pumpSleep();
  EXPECT_FALSE(m().asleep());
  pass(2);
  m().pumpSleep();  // gives up on can-sleep, sends will-sleep
  source->onReadable();
  pass(31);
  m().pumpSleep();
  EXPECT_TRUE(m().asleep());
  EXPECT_FALSE(m().sleepAcknowledged());
  EXPECT_EQ(m().state()["lastSleep"]["missing"].size(), 2u);
  m().announceWake();
  received = nullptr;
}

TEST_F(MachineTest, RegistrationFault) {
  ASSERT_EQ(m().setFault("power-registration-fail"), "");
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  EXPECT_EQ(IORegisterForSystemPower(nullptr, &port, onPower, &notifier), 0u);
}

TEST_F(MachineTest, MachineGoneEndsTheNotificationSource) {
  Received r;
  CFRunLoopSourceRef source = listen(r, m());
  ASSERT_NE(source, nullptr);
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  make();  // the old machine is gone: its end of the channel closes
  EXPECT_EQ(mainRunLoop().runOnce(1.0), 1);
  EXPECT_EQ(source->fd, -1);
  EXPECT_EQ(mainRunLoop().runOnce(0.05), 0) << "the source left the run loop";
  EXPECT_TRUE(r.types.empty());
  received = nullptr;
}

}  // namespace
}  // namespace sim
