// What the tests of the helper's processes share: the machine model with its
// clock standing still (support::StillMachine) installed for the test, and a
// directory of the test's own (support::TempDir) that holds stand-in
// programs and serves as the state directory (`store`).
#pragma once

#include <vector>

#include "files/files.h"
#include "files/state_store.h"
#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "tests/support/child_process_testing.h"
#include "tests/support/model_machine.h"
#include "tests/support/temp_dir.h"

namespace varnelle {

struct ModelMachineRig {
  // A fault the model does not accept fails the test.
  explicit ModelMachineRig(sim::MachineOptions options = {},
                           const std::vector<support::Fault>& faults = {})
      : machine(options, faults), installed(machine) {}

  support::StillMachine machine;
  pf::ScopedTransport installed;
  support::TempDir scratch;
  StateStore store{scratch.path()};
};

// A machine with its charger connected and the input switched off.
sim::MachineOptions inputOff(double percent = 70);

}  // namespace varnelle
