// The deadline process: its restore with retries (its sleep callback and
// signals are the guards' shared part, guard_test.cpp).
#include "VarnelleHelper/deadline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mac/smc_hardware.h"
#include "tests/support/capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/model_machine_rig.h"

namespace varnelle {
namespace {

// ---- Deadline process ------------------------------------------------------------

TEST(DeadlineRestoreTest, AttemptsUntilTheFirstSuccess) {
  // Each failed attempt logs this line anew, so a row lists it once per failure and the count
  // shows how many attempts were made.
  const std::string refused = "RECOVERY FAILED: Adapter write/readback failed: 1133";
  struct Case {
    bool inputOn;
    bool refuses;
    size_t clearFaultsAfterPauses;  // 0: never
    int status;
    std::vector<std::string> logged;
    std::vector<double> pauses;
  };
  // Input that is already on still counts as a restore, with status 0 and the success line. In the
  // last row five attempts give five pauses, not four, because the fifth failure is followed by
  // its pause too.
  const Case cases[] = {
      {true, false, 0, 0, {"Deadline restored adapter"}, {}},
      {false, false, 0, 0, {"Deadline restored adapter"}, {}},
      {false, true, 2, 0, {refused, refused, "Deadline restored adapter"}, {1.0, 1.0}},
      {false, true, 0, 1, {refused, refused, refused, refused, refused}, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    sim::MachineOptions options;
    options.inputEnabled = c.inputOn;
    ModelMachineRig bench(options);
    if (c.refuses) bench.machine.setFault("write-result", "CH0I:133");
    SmcHardware hw;
    support::ManualClock clock;
    // The fault is lifted from inside a wait, so it changes between two attempts. With 2, attempts
    // one and two are refused, the second pause clears the fault and attempt three succeeds: two
    // refusals, two pauses.
    clock.onWait = [&](size_t waits) {
      if (waits == c.clearFaultsAfterPauses) bench.machine.clearFaults();
    };
    support::Capture logs;
    const int status = deadlineRestore(hw, clock);
    const std::vector<double>& pauses = clock.waits;
    const auto logged = logs.messages();
    const std::string label = "input " + std::string(c.inputOn ? "on" : "off") + ", refusing " +
                              std::to_string(c.refuses) + " cleared after " +
                              std::to_string(c.clearFaultsAfterPauses);
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(logged, c.logged) << label;
    EXPECT_EQ(pauses, c.pauses) << label;
    // Checks the model machine itself, so a status of 0 without the input really on fails.
    EXPECT_EQ(bench.machine.inputEnabled(), c.status == 0) << label;
  }
}

}  // namespace
}  // namespace varnelle
