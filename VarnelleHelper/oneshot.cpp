#include "oneshot.h"

#include <memory>

#include "backends.h"
#include "files.h"
#include "restore.h"

namespace varnelle {

int runProbe() {
  try {
    printReading(*openHardware());
    return 0;
  } catch (const std::exception& error) {
    log(describe(error));
    return 1;
  }
}

int runRestore() {
  std::unique_ptr<Hardware> hw;
  try {
    hw = openHardware();
  } catch (const std::exception& error) {
    log(describe(error));
    return 1;
  }
  // restore() has already logged "RECOVERY FAILED: ..." when it returns false.
  return restore(*hw) ? 0 : 1;
}

}  // namespace varnelle
