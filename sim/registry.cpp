/*
 * Answers service lookups, opens, property copies and power-source snapshots from the power model
 * and the faults in force. copyProperties and copyPowerSources first check the faults that replace
 * or withhold a whole answer, then have batteryProperties and powerSources build a dictionary.
 * Both builders pass their filled dictionary through disturb, so one property fault can reach
 * either. Nothing is kept between calls: the model and the faults are held by reference and must
 * outlive the object.
 */
#include "sim/registry.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <variant>

namespace sim {
namespace {

// Turns watt-hours into the milliampere-hours reported: 57 Wh / 11.4 V * 1000 gives 5000. The
// reported Voltage comes from the model instead.
constexpr double kDesignVolts = 11.4;
const char* const kSourceName = "InternalBattery-0";

}  // namespace

// ---- Services -------------------------------------------------------------------

bool Registry::serviceExists(const std::string& className) const {
  if (className == "AppleSMC") return !faults_.noSmcService;
  if (className == "AppleSmartBattery") return !faults_.noBatteryService;
  return false;
}

kern_return_t Registry::openService(const std::string& className) const {
  if (className != "AppleSMC") return static_cast<kern_return_t>(0xe00002c7);  // unsupported
  if (faults_.openRefused) return *faults_.openRefused;
  return kIOReturnSuccess;
}

// ---- Battery service properties -------------------------------------------------

kern_return_t Registry::copyProperties(const std::string& className,
                                       std::optional<PropertyValue>* properties) const {
  properties->reset();
  if (className != "AppleSmartBattery") {
    PropertyDictionary d;
    d.entries["IOClass"] = {className};
    *properties = PropertyValue{d};
    return kIOReturnSuccess;
  }
  if (faults_.propertiesFail) return *faults_.propertiesFail;
  // Success with the optional left empty: a caller has to test the value as well as the status.
  if (faults_.propertiesNull) return kIOReturnSuccess;
  if (faults_.propertiesNotDictionary) {
    *properties = PropertyValue{PropertyArray{{true}}};
    return kIOReturnSuccess;
  }
  *properties = PropertyValue{batteryProperties()};
  return kIOReturnSuccess;
}

// "property-missing" and "property-type" on one dictionary.
void Registry::disturb(PropertyDictionary& d) const {
  // Removal goes first, so a name listed under both faults ends up missing, not retyped. Names the
  // dictionary lacks are passed over, which lets the same lists serve the battery properties and
  // the power-source description.
  for (const std::string& name : faults_.propertyMissing) d.entries.erase(name);
  for (const std::string& name : faults_.propertyType) {
    auto it = d.entries.find(name);
    if (it == d.entries.end()) continue;
    auto& v = it->second.value;
    if (std::holds_alternative<std::string>(v)) {
      v = int64_t{1};
    } else if (const bool* b = std::get_if<bool>(&v)) {
      v = std::string(*b ? "Yes" : "No");
    } else {
      v = std::string("12");
    }
  }
}

PropertyDictionary Registry::batteryProperties() const {
  const PowerSettings& s = model_.settings();
  auto designMah = static_cast<int64_t>(std::lround(s.capacityWh / kDesignVolts * 1000));
  // Taken from the rounded design figure, so 100 percent gives exactly designMah; 5000 at 70
  // percent gives 3500.
  auto nowMah = static_cast<int64_t>(std::lround(designMah * model_.percent() / 100));
  PropertyDictionary d;
  auto& e = d.entries;
  e["IsCharging"] = {model_.charging()};
  e["ExternalConnected"] = {model_.flowing()};
  e["ExternalChargeCapable"] = {model_.plugged()};
  e["FullyCharged"] = {model_.flowing() && model_.percent() >= 100};
  e["BatteryInstalled"] = {true};
  e["CurrentCapacity"] = {nowMah};
  e["AppleRawCurrentCapacity"] = {nowMah};
  e["MaxCapacity"] = {designMah};
  e["DesignCapacity"] = {designMah};
  e["Voltage"] = {static_cast<int64_t>(std::lround(model_.volts() * 1000))};
  e["Amperage"] = {static_cast<int64_t>(std::lround(model_.currentAmps() * 1000))};
  e["CycleCount"] = {int64_t{187}};
  e["Temperature"] = {int64_t{3050}};
  e["Manufacturer"] = {std::string("Varnelle Sim")};
  if (model_.plugged()) {
    PropertyDictionary adapter;
    adapter.entries["Watts"] = {static_cast<int64_t>(std::lround(s.chargerWatts))};
    adapter.entries["Name"] = {std::string("USB-C Power Adapter")};
    e["AdapterDetails"] = {adapter};
  }
  // Runs after the last entry is set, so AdapterDetails can be hit too; the entries inside it
  // cannot, as only top-level names are looked up.
  disturb(d);
  d.nonTextKeys = faults_.propertiesNonTextKeys;
  return d;
}

// ---- Power sources --------------------------------------------------------------

std::optional<PropertyValue> Registry::copyPowerSources() const {
  if (faults_.powerInfoMissing) return std::nullopt;
  return powerSources();
}

PropertyValue Registry::powerSources() const {
  const PowerSettings& s = model_.settings();
  double percent = model_.percent();
  bool flowing = model_.flowing();
  PropertyDictionary description;
  auto& e = description.entries;
  int64_t current = std::lround(percent);
  int64_t max = 100;
  // The fault replaces both numbers, unscaled: 1/200 is reported as 1 of 200, while the times
  // below still follow the model's percent.
  if (faults_.capacity) std::tie(current, max) = *faults_.capacity;
  e["Current Capacity"] = {current};
  e["Max Capacity"] = {max};
  e["Is Charging"] = {model_.charging()};
  e["Is Charged"] = {flowing && percent >= 100};
  e["Is Present"] = {true};
  e["Name"] = {std::string(kSourceName)};
  e["Type"] = {std::string("InternalBattery")};
  e["Transport Type"] = {std::string("Internal")};
  e["Power Source ID"] = {int64_t{4259939}};
  e["Power Source State"] = {std::string(flowing ? "AC Power" : "Battery Power")};
  double watts = model_.batteryWatts() * s.speed;
  double whLeft = s.capacityWh * percent / 100;
  // Minutes at the present rate, with the speed setting counted in: 40 Wh left at -10 W and speed
  // 2 gives 40 / 20 * 60 = 120. When not discharging this is -1, whereas the time to full is 0
  // when not charging.
  double toEmpty = watts < 0 ? whLeft / -watts * 60 : -1;
  double toFull = watts > 0 ? (s.capacityWh - whLeft) / watts * 60 : 0;
  // The cap of 6000 minutes also keeps a tiny draw from giving a figure too large for lround.
  e["Time to Empty"] = {static_cast<int64_t>(std::lround(std::min(toEmpty, 6000.0)))};
  e["Time to Full Charge"] = {static_cast<int64_t>(std::lround(std::min(toFull, 6000.0)))};
  disturb(description);
  description.nonTextKeys = faults_.descriptionNonTextKeys;

  PropertyValue list{PropertyArray{{std::string(kSourceName)}}};
  if (faults_.powerListEmpty) list = {PropertyArray{}};
  if (faults_.powerListType) list = {std::string(kSourceName)};
  PropertyDictionary sources;
  if (faults_.descriptionType) {
    sources.entries[kSourceName] = {std::string("InternalBattery")};
  } else {
    sources.entries[kSourceName] = {description};
  }
  PropertyDictionary snapshot;
  snapshot.entries["List"] = list;
  snapshot.entries["Sources"] = {sources};
  return {snapshot};
}

}  // namespace sim
