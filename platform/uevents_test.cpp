// Which of the kernel's uevents prompt a look at the batteries, and that the
// socket for them opens. That a real battery's event arrives through it is
// shown under a real kernel (tests/vm).
#include "uevents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnelle {
namespace {

using namespace std::string_literals;

TEST(UeventsTest, OnlyAPowerSupplyEventPrompts) {
  struct Case {
    const char* what;
    std::string datagram;
    bool prompts;
  };
  const std::vector<Case> cases = {
      {"a battery's change",
       "change@/devices/LNXSYSTM:00/PNP0C0A:00/power_supply/BAT0\0ACTION=change\0"
       "DEVPATH=/devices/LNXSYSTM:00/PNP0C0A:00/power_supply/BAT0\0SUBSYSTEM=power_supply\0"
       "POWER_SUPPLY_NAME=BAT0\0SEQNUM=1234\0"s,
       true},
      {"a battery removed, the field last without its NUL",
       "remove@/devices/x/power_supply/BAT0\0ACTION=remove\0SUBSYSTEM=power_supply"s, true},
      {"another subsystem", "add@/devices/virtual/mem/null\0ACTION=add\0SUBSYSTEM=mem\0"s, false},
      {"a longer subsystem name", "add@/x\0SUBSYSTEM=power_supply_x\0"s, false},
      {"the words in the header only", "change@/SUBSYSTEM=power_supply\0ACTION=change\0"s, false},
      {"a header alone", "change@/devices/x"s, false},
      {"nothing", ""s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPowerSupplyEvent(c.datagram), c.prompts) << c.what;
}

// Joining the kernel's group needs no privilege: an ordinary user's
// process, or one in a sandbox's own network namespace, opens it too.
TEST(UeventsTest, TheKernelsGroupOpensOnTheRunLoop) {
  RunLoop loop;
  EXPECT_EQ(watchPowerSupplyEvents(loop, [] {}), 0);
}

}  // namespace
}  // namespace varnelle
