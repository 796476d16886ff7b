// restore against the machine model and printReading against FakeHardware,
// with standard output and standard error captured: what they print, log
// and write to the SMC. That restore switches only a switch that is off is
// the Hardware contract's (backends/hardware_contract_test.cpp).

#include "hardware/restore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/files.h"
#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "mac/smc_hardware.h"
#include "policy/json.h"
#include "sim/machine.h"
#include "tests/support/capture.h"
#include "tests/support/fake_hardware.h"
#include "tests/support/model_machine.h"

namespace varnelle {
namespace {

// The machine model and its installation as the transport, in one object. Build it before the
// SmcHardware under test, which is then destroyed first and never outlives the transport it works
// through.
struct RestoreRig {
  explicit RestoreRig(bool inputEnabled = true, const std::vector<support::Fault>& faults = {})
      : machine(options(inputEnabled), faults) {}
  static sim::MachineOptions options(bool inputEnabled) {
    sim::MachineOptions o;
    o.inputEnabled = inputEnabled;
    return o;
  }
  support::StillMachine machine;
  // Declared after machine because it refers to it: members are destroyed in reverse order, so the
  // transport is uninstalled while the machine still exists.
  pf::ScopedTransport installed{machine};
};

bool isLogLine(const std::string& line, const std::string& message) {
  // "YYYY-MM-DDTHH:MM:SSZ " + message + "\n"
  return line.size() == 21 + message.size() + 1 && line[10] == 'T' && line[19] == 'Z' &&
         line[20] == ' ' && line.compare(21, message.size(), message) == 0 && line.back() == '\n';
}

TEST(RestoreTest, FailureIsOneLogLineAndFalse) {
  struct Case {
    std::string fault;
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"write-result", "CH0I:133", "RECOVERY FAILED: Adapter write/readback failed: 1133"},
      {"readback-mismatch", "", "RECOVERY FAILED: Adapter write/readback failed: -4"},
      {"missing-key", "CH0I", "RECOVERY FAILED: No supported adapter control key"},
  };
  for (const auto& c : cases) {
    // The input starts off so that restore() has something to write; a switch already on would be
    // left alone and the write faults never met.
    RestoreRig rig(false, {{c.fault, c.value}});
    SmcHardware hw;
    support::Capture err;
    // Starts true so that a restore() that throws, and so assigns nothing, also fails the check
    // for false.
    bool result = true;
    EXPECT_NO_THROW(result = restore(hw)) << c.fault;
    const std::string logged = err.finish();
    EXPECT_FALSE(result) << c.fault;
    EXPECT_TRUE(isLogLine(logged, c.message)) << c.fault << ": " << logged;
  }
}

TEST(PrintReadingTest, OneFlushedJsonLineAndNothingElse) {
  support::ManualClock clock(1700000000.5);
  support::FakeHardware hw(clock);

  support::Capture standardOutput(STDOUT_FILENO), standardError;
  printReading(hw);
  // Quarters of a second are exact in a double, so the times can be compared with plain equality:
  // 1700000000.5 + 1.25 is 1700000001.75.
  clock.time += 1.25;
  printReading(hw);
  const std::string out = standardOutput.finish();
  EXPECT_EQ(standardError.finish(), "");

  const size_t first = out.find('\n');
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_EQ(out.find('\n', first + 1), out.size() - 1) << "exactly two lines: " << out;
  const Reading a = decode<Reading>(out.substr(0, first));
  // Leaves out both newlines: for "a\nb\n", first is 1 and the size 4, so one character is taken
  // from index 2.
  const Reading b = decode<Reading>(out.substr(first + 1, out.size() - first - 2));
  EXPECT_EQ(out.substr(0, first), encoder.encode(a));
  EXPECT_EQ(a.percent, 70);
  EXPECT_TRUE(a.physical);
  EXPECT_EQ(a.time, 1700000000.5);
  EXPECT_EQ(b.time, 1700000001.75) << "each call reads afresh";
}

TEST(PrintReadingTest, FailedReadPrintsNothing) {
  support::ManualClock clock;
  support::FakeHardware hw(clock);
  hw.fail(support::FakeFailure::readFails);
  support::Capture out(STDOUT_FILENO), err;
  // Stays empty if nothing is thrown, which the last check then reports.
  std::string message;
  try {
    printReading(hw);
  } catch (const ControlError& error) {
    message = error.message();
  }
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(message, "Battery service unavailable");
}

}  // namespace
}  // namespace varnelle
