// Test support for the machine's own tests (sim_test, one thread): a machine
// on a test clock, installed as the platform's machine transport. smc_user_client.h beside it
// opens the SMC through the platform calls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "sim/machine.h"
#include "sim/testing/smc_user_client.h"

namespace sim::test {

// Model time that moves only when the test moves it.
struct Clock {
  double t = 1000;
  std::function<double()> fn() {
    return [this] { return t; };
  }
};

// A machine on a test clock, installed.
class MachineTest : public ::testing::Test {
 protected:
  void make(MachineOptions options = {}) {
    use_.reset();
    machine_ = std::make_unique<Machine>(options, clock_.fn());
    use_ = std::make_unique<pf::ScopedTransport>(*machine_);
  }
  void SetUp() override { make(); }
  void TearDown() override { use_.reset(); }
  void pass(double seconds) { clock_.t += seconds; }
  Machine& m() { return *machine_; }

  Clock clock_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<pf::ScopedTransport> use_;
};

}  // namespace sim::test
