// SmcHardware: the Mac's way to the charger input, through the SMC's adapter
// control keys, the battery service's registry properties and the power
// sources. Creating it opens the process's SMC connection and releasing it
// closes it.
#pragma once

#include <memory>

#include "hardware/hardware.h"
#include "iokit/iokit.h"

namespace varnelle {

class SmcHardware final : public Hardware {
 public:
  // Throws ControlError "SMC access failed: <code>. Install the helper using
  // administrator authorization." and leaves no connection open.
  SmcHardware();
  ~SmcHardware() override;

  // Waits up to 39 x 0.05 s for a negotiating "CHIE".
  bool adapter() override;
  // Up to 3 attempts; a key that changed under the write is tried again.
  void setAdapter(bool enabled) override;
  Reading read() override;
  // "simulated Mac" on the stand-in platform, "Mac SMC" on a Mac.
  std::string machine() const override;
};

// A new SmcHardware, as a Controller's opener takes it.
std::unique_ptr<Hardware> openSmcHardware();

// The registry properties of the battery service. Throws ControlError
// "Battery service unavailable" / "Cannot read battery properties".
PropertyDictionary batteryProperties();

}  // namespace varnelle
