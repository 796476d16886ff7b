// The machine as one: fault switches refused as a whole, and the platform
// objects it counts for the tests.
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "iokit/iokit.h"
#include "sim/testing/machine_testing.h"

namespace sim {
namespace {

using test::MachineTest;
using test::SmcUserClient;

// Each pair must be refused with an error text. The checks after the loop show that a refusal
// leaves nothing behind: no fault is listed, and a key named in one of the refused values still
// answers with result 0.
TEST_F(MachineTest, BadFaultValuesAreRefusedAndChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"bogus", ""},
      {"current", "abc"},
      {"current", ""},
      {"info-result", "AC-W:0"},
      {"info-result", "256"},
      {"missing-key", "TOOLONG"},
      {"acw", "-1"},
      {"capacity", "1/x"},
      {"call-status", "B0AC:7:0xe00002bc"},
      {"call-status", "0"},
      {"readback-mismatch", "yes"},
      {"negotiation-reads", "-1"},
  };
  SmcUserClient smc;
  for (const auto& [name, value] : bad) {
    EXPECT_NE(m().setFault(name, value), "") << name << " " << value;
  }
  EXPECT_TRUE(m().state()["faults"].empty());
  EXPECT_EQ(smc.info("AC-W").result, 0);
}

TEST_F(MachineTest, PlatformObjectsAreCountedUntilReleased) {
  {
    SmcUserClient smc;  // iterator and service released by the open sequence
    EXPECT_EQ(m().outstandingObjects(), 0);
  }
  MatchingDictionary* matching = IOServiceMatching("AppleSMC");
  EXPECT_EQ(m().outstandingObjects(), 1) << "until a matching call consumes it";
  io_iterator_t it = 0;
  // The call uses up the dictionary and creates the iterator, so the count goes from 1 to 0 and
  // back to 1.
  ASSERT_EQ(IOServiceGetMatchingServices(0, matching, &it), 0);
  EXPECT_EQ(m().outstandingObjects(), 1) << "the iterator";
  io_service_t service = IOIteratorNext(it);
  EXPECT_EQ(IOIteratorNext(it), 0u) << "one SMC";
  EXPECT_EQ(m().outstandingObjects(), 2);
  EXPECT_EQ(IOObjectRelease(it), 0);
  EXPECT_EQ(IOObjectRelease(service), 0);
  // The handle is already released, so the call reports an error and the count stays at 0 instead
  // of falling to -1. It does not count as an invalid release either: the total after the next one
  // is 1.
  EXPECT_EQ(IOObjectRelease(service), kIOReturnBadArgument) << "a second release";
  EXPECT_EQ(m().outstandingObjects(), 0);

  CFTypeRef blob = IOPSCopyPowerSourcesInfo();
  CFTypeRef list = IOPSCopyPowerSourcesList(blob);
  CFTypeRef description =
      IOPSGetPowerSourceDescription(blob, &std::get<PropertyArray>(list->value).front());
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(m().outstandingObjects(), 2) << "the description belongs to the snapshot";
  // The description is borrowed from blob, so releasing it only raises the invalid count; blob and
  // list still make 2.
  CFRelease(description);
  EXPECT_EQ(m().invalidReleases(), 1);
  CFRelease(list);
  CFRelease(blob);
  // A second release of blob: the outstanding count stays at 0 and the invalid count goes from 1
  // to 2.
  CFRelease(blob);
  EXPECT_EQ(m().outstandingObjects(), 0);
  EXPECT_EQ(m().invalidReleases(), 2);
}

}  // namespace
}  // namespace sim
