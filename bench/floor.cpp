#include "floor.h"

#include <optional>

#include "clock.h"
#include "files.h"

namespace bench {

void floorStep(varnelle::Hardware& hw, bool adapterEnabled) {
  varnelle::Reading first = hw.read();
  std::optional<varnelle::ChargeThresholds> held = hw.thresholds();
  double heartbeat = varnelle::readTime(varnelle::watchdogURL);
  double now = varnelle::currentTime();
  varnelle::write(now, varnelle::leaseURL);
  hw.setAdapter(adapterEnabled);
  varnelle::Reading second = hw.read();
  // Keep the compiler from dropping what the loop read.
  asm volatile("" : : "r"(&first), "r"(&second), "r"(&heartbeat), "r"(&held) : "memory");
}

}  // namespace bench
