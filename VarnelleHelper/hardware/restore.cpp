// restore: every path on which automation stops ends here, so it must never
// throw; its lines of log are the only trace of a failed recovery.
// printReading: the probe's whole output and the hardware test's samples.
#include "hardware/restore.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "files/files.h"

namespace varnelle {

std::vector<SwitchedBack> Hardware::restoreInput() {
  try {
    setAdapter(true);
    return {};
  } catch (const std::exception& error) {
    return {{"", true, describe(error)}};
  } catch (...) {
    return {{"", true, "unknown error"}};
  }
}

bool restore(Hardware& hw) {
  std::vector<SwitchedBack> found;
  try {
    found = hw.restoreInput();
  } catch (const std::exception& error) {
    found = {{"", true, describe(error)}};
  } catch (...) {
    found = {{"", true, "unknown error"}};
  }
  // The machine's own switch coming back on is routine (every sleep, every
  // recovery) and its failure reads as it always has. Another switch found
  // off is news: then every switch found off is named.
  const bool named =
      std::any_of(found.begin(), found.end(), [](const SwitchedBack& at) { return !at.own; });
  bool restored = true;
  for (const SwitchedBack& at : found) {
    const std::string where = named ? at.where + ": " : "";
    if (!at.error.empty()) {
      log("RECOVERY FAILED: " + where + at.error);
      restored = false;
    } else if (named) {
      log("Input switched back on at " + at.where);
    }
  }
  return restored;
}

void printReading(Hardware& hw) {
  const Reading reading = hw.read();
  std::string line = encoder.encode(reading);
  line += '\n';
  // One write, flushed at once: a reader on a pipe sees the line immediately.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace varnelle
