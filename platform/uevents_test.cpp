// Which of the kernel's uevents prompt a look at the batteries, and that the
// socket for them opens. That a real battery's event arrives through it is
// shown under a real kernel (tests/vm).
#include "platform/uevents.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The socket filter, run by the kernel on a datagram socket pair: what the
// process would be woken for. A kernel uevent of another subsystem never
// arrives; a power-supply one does, however long its device's path.
TEST(UeventsTest, TheSocketFilterLetsOnlyPowerSupplyEventsWakeTheProcess) {
  auto event = [](const std::string& action, const std::string& devpath,
                  const std::string& subsystem) {
    return action + "@" + devpath + "\0ACTION="s + action + "\0DEVPATH="s + devpath +
           "\0SUBSYSTEM="s + subsystem + "\0SEQNUM=42\0"s;
  };
  const std::string longPath =
      "/devices/pci0000:00/" + std::string(300, 'd') + "/power_supply/BAT0";
  struct Case {
    const char* what;
    std::string datagram;
    bool arrives;
  };
  const std::vector<Case> cases = {
      {"a battery's change",
       event("change", "/devices/LNXSYSTM:00/PNP0C0A:00/power_supply/BAT0", "power_supply"), true},
      {"a charger removed", event("remove", "/devices/platform/AC/power_supply/AC", "power_supply"),
       true},
      {"a battery under a long path", event("add", longPath, "power_supply"), true},
      {"a USB device", event("add", "/devices/pci0000:00/0000:00:14.0/usb1/1-2", "usb"), false},
      {"a network interface", event("change", "/devices/virtual/net/lo", "net"), false},
      {"a longer subsystem name", event("add", "/devices/x", "power_supply_x"), false},
      {"another subsystem named in a later field",
       "add@/devices/x\0ACTION=add\0DEVPATH=/devices/x\0SUBSYSTEM=mem\0X=SUBSYSTEM=power_supply\0"s,
       false},
      {"no header NUL within reach: left to the process",
       std::string(kFilterScanBytes + 100, 'x') + "\0SUBSYSTEM=usb\0"s, true},
  };
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(attachPowerSupplyFilter(pair[0]), 0) << c.what;
    ASSERT_EQ(send(pair[1], c.datagram.data(), c.datagram.size(), 0),
              static_cast<ssize_t>(c.datagram.size()))
        << c.what;
    char buffer[2048];
    const ssize_t got = recv(pair[0], buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(got >= 0, c.arrives) << c.what;
    if (got >= 0) {
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), c.datagram) << c.what;
    }
    close(pair[0]);
    close(pair[1]);
  }
}

// Joining the kernel's group needs no privilege: an ordinary user's
// process, or one in a sandbox's own network namespace, opens it too.
TEST(UeventsTest, TheKernelsGroupOpensOnTheRunLoop) {
  RunLoop loop;
  EXPECT_EQ(watchPowerSupplyEvents(loop, [] {}), 0);
  // The kernel takes the filter on the uevent socket itself.
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(attachPowerSupplyFilter(fd), 0);
  close(fd);
}

}  // namespace
}  // namespace varnelle
