// The input on before a sleep: retried with short pauses within the bound,
// on a clock of the test's own that the pauses and the attempts move on,
// against the machine model behind a driver that fails a given number of
// times.
#include "hardware/sleep_restore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "mac/smc_hardware.h"
#include "tests/support/capture.h"
#include "tests/support/flaky_hardware.h"
#include "tests/support/model_machine.h"

namespace varnelle {
namespace {

constexpr const char* kRefused = "RECOVERY FAILED: Adapter write/readback failed: 5";
constexpr const char* kOtherRefused = "RECOVERY FAILED: BAT1: Adapter write/readback failed: 5";

TEST(RestoreBeforeSleepTest, RetriesWithinTheBoundAndSaysHowItEnded) {
  struct Case {
    const char* what;
    bool inputOn;
    int failures;
    int otherFailures;  // the second battery's switch
    double bound;
    double attemptTakes;  // seconds each attempt takes on the test's clock
    bool on;
    int attempts;
    std::vector<std::string> logged;
    double endsBy;  // the clock when it returned
  };
  const Case cases[] = {
      {"already on", true, 0, 0, 4.0, 0.0, true, 1, {}, 0.0},
      {"on at the first attempt", false, 0, 0, 4.0, 0.0, true, 1, {}, 0.0},
      {"three EIO, then on",
       false,
       3,
       0,
       4.0,
       0.0,
       true,
       4,
       {kRefused, "Before sleep: input switched on after 4 attempts"},
       0.6},
      {"never on: attempts every 0.2 s until the bound",
       false,
       1000,
       0,
       1.1,
       0.0,
       false,
       6,
       {kRefused,
        "Before sleep: input still off after 6 attempts: Adapter write/readback failed: 5"},
       1.0},
      {"slow attempts: none begins that would end past the bound",
       false,
       1000,
       0,
       2.0,
       0.5,
       false,
       3,
       {kRefused,
        "Before sleep: input still off after 3 attempts: Adapter write/readback failed: 5"},
       1.9},
      {"no time for a second attempt", false, 1000, 0, 0.1, 0.0, false, 1, {kRefused}, 0.0},
      // Every retry is the whole restore: the machine's own switch on
      // says nothing of the second battery's.
      {"the second battery refuses twice, then on",
       false,
       0,
       2,
       4.0,
       0.0,
       true,
       3,
       {kOtherRefused, "Before sleep: input switched on after 3 attempts"},
       0.4},
      {"the second battery never on, the own switch on",
       true,
       0,
       1000,
       0.5,
       0.0,
       false,
       3,
       {kOtherRefused,
        "Before sleep: input still off after 3 attempts: BAT1: Adapter write/readback failed: "
        "5"},
       0.4},
  };
  for (const Case& c : cases) {
    sim::MachineOptions options;
    options.inputEnabled = c.inputOn;
    support::StillMachine machine(options);
    pf::ScopedTransport installed(machine);
    support::FlakyHardware hw(std::make_unique<SmcHardware>());
    hw.failures = c.failures;
    hw.otherFailures = c.otherFailures;
    double now = 0;
    hw.during = [&] { now += c.attemptTakes; };
    std::vector<double> pauses;
    const RetryTime time{[&] { return now; },
                         [&](double seconds) {
                           pauses.push_back(seconds);
                           now += seconds;
                         }};
    support::Capture logs;

    EXPECT_EQ(restoreBeforeSleep(hw, c.bound, time), c.on) << c.what;
    // The machine's own switch: on once an attempt got past its failures.
    EXPECT_EQ(machine.inputEnabled(), c.failures < c.attempts) << c.what;
    EXPECT_EQ(hw.attempts, c.attempts) << c.what;
    EXPECT_EQ(pauses, std::vector<double>(static_cast<size_t>(c.attempts - 1), kSleepRetryPause))
        << c.what;
    EXPECT_EQ(logs.messages(), c.logged) << c.what;
    EXPECT_NEAR(now, c.endsBy, 1e-9) << c.what;
    EXPECT_LE(now, c.bound) << c.what << ": within the bound";
  }
}

}  // namespace
}  // namespace varnelle
