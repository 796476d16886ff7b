#include "mode_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace varnelle {

sim::MachineOptions inputOff(double percent) {
  sim::MachineOptions options;
  options.inputEnabled = false;
  options.percent = percent;
  return options;
}

std::vector<std::string> messages(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream lines(captured);
  std::string line;
  const std::string stamp = "2023-11-14T22:13:20Z ";
  while (std::getline(lines, line)) {
    EXPECT_GT(line.size(), stamp.size()) << line;
    EXPECT_EQ(line[stamp.size() - 2], 'Z') << line;
    out.push_back(line.substr(std::min(line.size(), stamp.size())));
  }
  return out;
}

}  // namespace varnelle
