// The floor's threshold reads on a Linux battery: whatever of the two
// attributes the battery offers is read every step, a missing one is not a
// failure (most batteries offer neither, and then the daemon reads neither
// either), and one that exists but cannot be read stops the floor, as it
// stops the daemon's step. A tree of the test's own, never the host's.
#include "floor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "attributes.h"
#include "records.h"
#include "temp_dir.h"

namespace {

struct Case {
  const char* name;
  std::vector<std::string> files;        // threshold attributes that hold a value
  std::vector<std::string> directories;  // threshold attributes that cannot be read
  int found;                             // what read() counts; -1: it throws
};

const Case kCases[] = {
    {"neither", {}, {}, 0},
    {"end only", {"charge_control_end_threshold"}, {}, 1},
    {"start and end", {"charge_control_start_threshold", "charge_control_end_threshold"}, {}, 2},
    {"end unreadable", {"charge_control_start_threshold"}, {"charge_control_end_threshold"}, -1},
};

TEST(FloorThresholds, ReadsWhatTheBatteryOffers) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::TempDir root;
    ASSERT_EQ(::mkdir(root.file("BAT0").c_str(), 0755), 0);
    for (const std::string& name : c.files) std::ofstream(root.file("BAT0/" + name)) << "80\n";
    for (const std::string& name : c.directories) {
      ASSERT_EQ(::mkdir(root.file("BAT0/" + name).c_str(), 0755), 0);
    }
    const bench::ThresholdReads reads(std::make_unique<varnelle::SysfsAttributes>(root.path()),
                                      "BAT0");
    if (c.found < 0) {
      EXPECT_THROW(reads.read(), varnelle::ControlError);
    } else {
      EXPECT_EQ(reads.read(), c.found);
    }
  }
}

// The Mac's SMC has no such attributes: the floor reads nothing there.
TEST(FloorThresholds, NoneForAMachineWithoutAKernelTree) {
  EXPECT_EQ(bench::ThresholdReads().read(), 0);
}

}  // namespace
