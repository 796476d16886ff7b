// The command line's refusals: every bad command line ends with status 2
// before anything is sent, and --help documents every fault switch.
#include "cli.h"

#include <gtest/gtest.h>

#include "machine.h"

namespace sim {
namespace {

TEST(Cli, BadCommandLinesExitTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"dance"},
      {"state", "extra"},
      {"sleep"},
      {"sleep", "abc"},
      {"sleep", "0"},
      {"sleep", "-5"},
      {"sleep", "nan"},
      {"input", "maybe"},
      {"percent", "101"},
      {"fault"},
      {"fault", "acw", "1", "2"},
      {"serve", "--percent", "101"},
      {"serve", "--percent"},
      {"serve", "--speed", "0"},
      {"serve", "--control-key", "CH0K"},
      {"serve", "--charger-watts", "lots"},
      {"serve", "--verbose"},
  };
  for (const auto& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    testing::internal::CaptureStderr();
    EXPECT_EQ(runCli(args), 2) << line;
    EXPECT_NE(testing::internal::GetCapturedStderr(), "") << line;
  }
}

TEST(Cli, HelpListsEveryFault) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(runCli({"--help"}), 0);
  std::string text = testing::internal::GetCapturedStdout();
  for (const FaultInfo& f : faultList()) {
    EXPECT_NE(text.find("  " + f.name), std::string::npos) << f.name;
  }
}

}  // namespace
}  // namespace sim
