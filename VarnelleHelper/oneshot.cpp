#include "VarnelleHelper/oneshot.h"

#include <memory>

#include "backends/backends.h"
#include "controller/backstop.h"
#include "files/files.h"
#include "hardware/restore.h"

namespace varnelle {

int runProbe() {
  try {
    const ControlledMachine machine = openHardware();
    printReading(*machine.hardware);
    // A battery that is there but offers nothing is read all the same; the
    // one line on standard error says why nothing would hold it.
    if (std::string why = machine.hardware->uncontrolled(); !why.empty()) log(why);
    return 0;
  } catch (const std::exception& error) {
    log(describe(error));
    return 1;
  }
}

int runRestore() {
  std::unique_ptr<Hardware> hw;
  try {
    hw = openGuardHardware().hardware;
  } catch (const std::exception& error) {
    log(describe(error));
    return 1;
  }
  // restore() has already logged "RECOVERY FAILED: ..." when it returns false.
  return restore(*hw) ? 0 : 1;
}

int runRestoreFirmware() {
  // A file in a directory someone else can write could name any value.
  const StateStore store;
  if (std::optional<std::string> unsafe = store.unsafe()) {
    log(*unsafe);
    return 1;
  }
  // Nothing kept: nothing was changed, and no machine needs to be found.
  // A kept file that cannot be believed is a failure, whatever the machine:
  // what the firmware held before is not known.
  const KeptThresholds kept = keptThresholds(store);
  if (kept.state == KeptThresholds::State::none) return 0;
  if (kept.state == KeptThresholds::State::unusable) {
    log("Charge thresholds not restored: " + kept.problem);
    return 1;
  }
  try {
    std::unique_ptr<Hardware> hw = openHardware().hardware;
    if (std::string failed = restoreThresholds(*hw, store); !failed.empty()) {
      log("Charge thresholds not restored: " + failed);
      return 1;
    }
    if (std::optional<ChargeThresholds> held = hw->thresholds()) {
      log("Charge thresholds as found: " + holdsText(*held));
    }
    return 0;
  } catch (const std::exception& error) {
    log(describe(error));
    return 1;
  }
}

}  // namespace varnelle
