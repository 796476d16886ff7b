// What the tests of the helper's processes share: a scratch directory that
// holds stand-in programs and the state directory, the machine model on a
// clock that only tests move, and the messages of captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "child_process_testing.h"
#include "files.h"
#include "machine.h"

namespace varnelle {

// The model on a clock that only moves when a test says so, installed for
// the test; the state directory points at a scratch directory.
struct ModelBench {
  explicit ModelBench(sim::MachineOptions options = {},
                      const std::vector<std::pair<std::string, std::string>>& faults = {})
      : machine(options, [this] { return modelTime; }), installed(machine) {
    for (const auto& [name, value] : faults) {
      EXPECT_EQ(machine.setFault(name, value), "") << name << " " << value;
    }
    setDirectory(scratch.path());
  }
  ~ModelBench() { setDirectory(); }

  double modelTime = 1000;
  sim::Machine machine;
  pf::ScopedBackend installed;
  ScratchDirectory scratch;
};

// A machine with its charger connected and the input switched off.
sim::MachineOptions inputOff(double percent = 70);

// The messages of captured log lines, each without its time stamp.
std::vector<std::string> messages(const std::string& captured);

}  // namespace varnelle
