// The simulated Mac's I/O registry as a helper process sees it: which services
// match ("AppleSMC", "AppleSmartBattery"), whether the SMC's user client
// opens, the battery service's registry properties and the power-source
// snapshot ("InternalBattery-0"). A face over the power model, in the
// platform's property values, with the registry's and power sources' faults.
//
// Threading: none of its own. The Machine facade owns it and calls it under
// the facade's one lock, with the model brought up to now.
#pragma once

#include <optional>
#include <string>

#include "iokit/iokit.h"
#include "sim/faults.h"
#include "sim/power_model.h"

namespace sim {

class Registry {
 public:
  Registry(const PowerModel& model, const Faults& faults) : model_(model), faults_(faults) {}

  // See pf::MachineTransport: the same calls, answered from the model.
  bool serviceExists(const std::string& className) const;
  kern_return_t openService(const std::string& className) const;
  kern_return_t copyProperties(const std::string& className,
                               std::optional<PropertyValue>* properties) const;
  std::optional<PropertyValue> copyPowerSources() const;

 private:
  void disturb(PropertyDictionary& d) const;
  PropertyDictionary batteryProperties() const;
  PropertyValue powerSources() const;

  const PowerModel& model_;
  const Faults& faults_;
};

}  // namespace sim
