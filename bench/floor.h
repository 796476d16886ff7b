// The cost floor of a control step: the hardware calls and file operations
// that one daemon tick cannot avoid (two telemetry reads, the heartbeat read,
// the lease write, the adapter switch, and on a Linux battery the firmware's
// two charge thresholds), done by the plainest possible loop with none of
// the controller around them. Benchmarks measure a real tick beside this
// floor so the ratio stays meaningful on a noisy machine.
//
// REQUIRES: the state directory (the StateStore's) exists and the process's platform
// backend (in-process model, varnelle-sim, or a power-supply tree) is
// reachable.
#pragma once

#include "files/state_store.h"
#include "hardware/hardware.h"

namespace bench {

// One step of the floor; throws what the hardware or the file system throws.
// The thresholds are read through the hardware, as the daemon's step reads
// them (nothing to read on a machine without them).
void floorStep(varnelle::Hardware& hw, const varnelle::StateStore& store, bool adapterEnabled);

}  // namespace bench
