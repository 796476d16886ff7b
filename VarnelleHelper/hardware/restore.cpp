// restore: every path on which automation stops ends here, so it must never
// throw; its one line of log is the only trace of a failed recovery.
// printReading: the probe's whole output and the hardware test's samples.
#include "restore.h"

#include <cstdio>
#include <string>

#include "files.h"

namespace varnelle {

bool restore(Hardware& hw) {
  try {
    hw.setAdapter(true);
    return true;
  } catch (const std::exception& error) {
    log("RECOVERY FAILED: " + describe(error));
  } catch (...) {
    log("RECOVERY FAILED: unknown error");
  }
  return false;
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
