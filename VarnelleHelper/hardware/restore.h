// The way back to the safe state, and the probe's output.
#pragma once

#include "hardware/hardware.h"

namespace varnelle {

// Switches the adapter input on, at every switch the machine has
// (Hardware::restoreInput). True when each is on (or already was); false
// after logging "RECOVERY FAILED: <error>" for each that is not. Logs
// nothing when only the machine's own switch was off; when another was,
// each switch found off is named: "Input switched back on at BAT1",
// "RECOVERY FAILED: BAT1: <error>". Never throws; never retries.
bool restore(Hardware& hw);

// Takes a fresh reading and prints it as one JSON line on standard output,
// flushed at once. Throws the read or encoding error; then prints nothing.
void printReading(Hardware& hw);

}  // namespace varnelle
