// The cost floor of a control step: the hardware calls and file operations
// that one daemon tick cannot avoid (two telemetry reads, the heartbeat read,
// the lease write, the adapter switch, and on a Linux battery the firmware's
// two charge thresholds), done by the plainest possible loop with none of
// the controller around them. Benchmarks measure a real tick beside this
// floor so the ratio stays meaningful on a noisy machine.
//
// REQUIRES: the state directory (files.h) exists and the process's platform
// backend (in-process model, varnelle-sim, or a power-supply tree) is
// reachable.
#pragma once

#include <memory>
#include <string>

#include "attributes.h"
#include "hardware.h"

namespace bench {

// The firmware charge thresholds a Linux battery may offer, which the
// daemon's step reads every second beside its telemetry. Both attributes
// are read every step, as the daemon does: one that is missing (ENOENT)
// costs a failed open and is simply not there; any other failure throws.
// Empty (no reads at all) for a machine without a power-supply tree.
class ThresholdReads {
 public:
  ThresholdReads() = default;
  ThresholdReads(std::unique_ptr<varnelle::Attributes> attributes, std::string battery);

  // What `hw` reads its thresholds from: its battery in the kernel tree when
  // it is a PowerSupplyHardware, nothing otherwise.
  static ThresholdReads of(const varnelle::Hardware& hw);

  // Reads both attributes; returns how many of them exist. Throws
  // ControlError when one exists but cannot be read.
  int read() const;

 private:
  std::unique_ptr<varnelle::Attributes> attributes_;
  std::string battery_;
};

// One step of the floor; throws what the hardware or the file system throws.
void floorStep(varnelle::Hardware& hw, bool adapterEnabled,
               const ThresholdReads& thresholds = ThresholdReads());

}  // namespace bench
