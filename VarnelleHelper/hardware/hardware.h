// Hardware: the one object through which the helper reaches the SMC, the
// battery service and the power sources. Creating it opens the process's SMC
// connection and releasing it closes it, so a process holds one at a time.
// Nothing is cached: every call reads the machine afresh. Calls come from the
// thread that created it; adapter() blocks while the adapter negotiates.
#pragma once

#include "iokit.h"
#include "records.h"

namespace varnelle {

class Hardware {
 public:
  // Throws ControlError "SMC access failed: <code>. Install the helper using
  // administrator authorization." and leaves no connection open.
  Hardware();
  ~Hardware();
  Hardware(const Hardware&) = delete;
  Hardware& operator=(const Hardware&) = delete;

  // True when the adapter input is enabled. Waits up to 39 x 0.05 s for a
  // negotiating "CHIE". Throws ControlError.
  bool adapter();
  // Leaves the adapter input in the requested state; writes only when it
  // differs; up to 3 attempts. Throws ControlError.
  void setAdapter(bool enabled);
  // One complete, validated reading, or ControlError; no partial reading.
  Reading read();
};

// The registry properties of the battery service. Throws ControlError
// "Battery service unavailable" / "Cannot read battery properties".
PropertyDictionary batteryProperties();

}  // namespace varnelle
