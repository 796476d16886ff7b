// The in-process machine model as the hardware-facing tests use it: its
// clock stands still, so no lag or negotiation window moves under a test,
// and faults are switched on by the model's own names. The test installs
// it (pf::ScopedTransport), directly or behind a transport of its own.
#pragma once

#include <string>
#include <vector>

#include "sim/machine.h"

namespace support {

// One fault by the model's name, with its value ("" for none).
struct Fault {
  std::string name;
  std::string value;
};

// "[name value]…" for a failure message; "[no fault]" for none.
std::string show(const std::vector<Fault>& faults);

class StillMachine : public sim::Machine {
 public:
  // The model time that stands still.
  static constexpr double kTime = 1000.0;

  // A fault the model does not accept fails the test.
  explicit StillMachine(sim::MachineOptions options = {}, const std::vector<Fault>& faults = {});
};

}  // namespace support
