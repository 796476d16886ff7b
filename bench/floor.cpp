/*
 * Makes one pass of hardware and state-file calls in a fixed order, stamping the lease with a
 * clock read taken just before it; the values read serve only the compiler barrier at the end.
 */
#include "bench/floor.h"

#include <optional>

#include "files/files.h"
#include "files/state_store.h"
#include "policy/clock.h"

namespace bench {

void floorStep(varnelle::Hardware& hw, const varnelle::StateStore& store, bool adapterEnabled) {
  varnelle::Reading first = hw.read();
  std::optional<varnelle::ChargeThresholds> held = hw.thresholds();
  double heartbeat = store.heartbeat();
  double now = varnelle::systemClock().now();
  store.writeLease(now);
  hw.setAdapter(adapterEnabled);
  varnelle::Reading second = hw.read();
  // Keep the compiler from dropping what the loop read.
  asm volatile("" : : "r"(&first), "r"(&second), "r"(&heartbeat), "r"(&held) : "memory");
}

}  // namespace bench
