#include "floor.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "clock.h"
#include "files.h"
#include "power_supply_hardware.h"

namespace bench {
namespace {

constexpr const char* kThresholdAttributes[] = {"charge_control_start_threshold",
                                                "charge_control_end_threshold"};

}  // namespace

ThresholdReads::ThresholdReads(std::unique_ptr<varnelle::Attributes> attributes,
                               std::string battery)
    : attributes_(std::move(attributes)), battery_(std::move(battery)) {}

ThresholdReads ThresholdReads::of(const varnelle::Hardware& hw) {
  const auto* kernel = dynamic_cast<const varnelle::PowerSupplyHardware*>(&hw);
  if (kernel == nullptr) return {};
  return {std::make_unique<varnelle::SysfsAttributes>(), kernel->battery()};
}

int ThresholdReads::read() const {
  if (!attributes_) return 0;
  int present = 0;
  for (const char* attribute : kThresholdAttributes) {
    const varnelle::AttributeText value = attributes_->read(battery_, attribute);
    if (value.error == ENOENT) continue;
    if (value.error != 0) {
      throw varnelle::ControlError(std::string("Unreadable charge threshold ") + attribute + ": " +
                                   std::strerror(value.error));
    }
    ++present;
    // Keep the compiler from dropping what was read.
    asm volatile("" : : "r"(value.text.data()) : "memory");
  }
  return present;
}

void floorStep(varnelle::Hardware& hw, bool adapterEnabled, const ThresholdReads& thresholds) {
  varnelle::Reading first = hw.read();
  thresholds.read();
  double heartbeat = varnelle::readTime(varnelle::watchdogURL);
  double now = varnelle::currentTime();
  varnelle::write(now, varnelle::leaseURL);
  hw.setAdapter(adapterEnabled);
  varnelle::Reading second = hw.read();
  // Keep the compiler from dropping what the loop read.
  asm volatile("" : : "r"(&first), "r"(&second), "r"(&heartbeat) : "memory");
}

}  // namespace bench
