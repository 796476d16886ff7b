// The way back to the safe state, and the probe's output.
#pragma once

#include "hardware.h"

namespace varnelle {

// Switches the adapter input on. True when it is on (or already was); false
// after logging "RECOVERY FAILED: <error>". Never throws; never retries.
bool restore(Hardware& hw);

// Takes a fresh reading and prints it as one JSON line on standard output,
// flushed at once. Throws the read or encoding error; then prints nothing.
void printReading(Hardware& hw);

}  // namespace varnelle
