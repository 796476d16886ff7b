#include "powersupply/discovery.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "powersupply/capabilities.h"
#include "powersupply/charge_behaviour.h"
#include "text/driver_text.h"

namespace varnelle {
namespace {

// How many supplies a message lists by name; a tree with more says how
// many more there are.
constexpr size_t kListedLimit = 8;

std::string joined(const std::vector<std::string>& parts, const char* separator = ", ") {
  std::string out;
  for (size_t i = 0; i < parts.size() && i < kListedLimit; ++i) {
    out += (out.empty() ? "" : separator) + parts[i];
  }
  if (parts.size() > kListedLimit) {
    out += " and " + std::to_string(parts.size() - kListedLimit) + " more";
  }
  return out;
}

std::string quotedName(std::string_view name) {
  return text::quoted(name, text::kQuotedNameLimit);
}

// A battery of the machine's own: not a peripheral's (a mouse, a game pad
// report their batteries too), and one that belongs to a device. The
// kernel links `device` to a supply's parent (device_add_class_symlinks);
// a supply registered without one is no hardware's: test_power registers
// its test_battery so (test_power_init), with a charge_behaviour whose
// force-discharge switches nothing.
bool systemBattery(const Attributes& attributes, const std::string& name) {
  if (attributes.read(name, "type").text != "Battery") return false;
  if (name.rfind("hid-", 0) == 0) return false;
  const AttributeText scope = attributes.read(name, "scope");
  if (scope.error == 0 && scope.text == "Device") return false;
  return !attributes.linkName(name, "device").empty();
}

}  // namespace

Discovery discoverBattery(const Attributes& attributes) {
  std::vector<std::string> names;
  if (const int error = attributes.list(&names); error != 0 && error != ENOENT) {
    return {{}, "Cannot list " + attributes.root() + ": " + std::to_string(error), {}};
  }

  Discovery found;
  std::vector<std::string> without;  // system batteries that offer nothing, described
  for (const std::string& name : names) {
    if (!systemBattery(attributes, name)) continue;
    if (readCapabilities(attributes, name).any()) {
      found.batteries.push_back(name);
    } else {
      found.uncontrolled.push_back(name);
      without.push_back(describeNoControl(attributes, name));
    }
  }
  if (!found.batteries.empty()) {
    found.uncontrolled.clear();
    return found;
  }
  if (!without.empty()) {
    found.error = noControlText(without);
    return found;
  }
  found.error = "No system battery in " + attributes.root();
  std::vector<std::string> listed;
  for (const std::string& name : names) listed.push_back(quotedName(name));
  if (!listed.empty()) found.error += " (found: " + joined(listed) + ")";
  return found;
}

std::string noControlText(const std::vector<std::string>& described) {
  return std::string(described.size() == 1 ? "This battery offers" : "These batteries offer") +
         " no control Varnelle can use: " + joined(described, "; ");
}

std::vector<OtherSwitch> otherSwitches(const Attributes& attributes,
                                       const std::vector<std::string>& except) {
  // A guard walks this every pass: a supply without charge_behaviour costs
  // one read.
  std::vector<std::string> names;
  std::vector<OtherSwitch> found;
  if (attributes.list(&names) != 0) return found;
  for (const std::string& name : names) {
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    const AttributeText behaviour = attributes.read(name, kBehaviour);
    if (behaviour.error != 0) continue;
    if (!offersSwitch(behaviour.text) && !offersInhibit(behaviour.text)) continue;
    const std::optional<std::string> active = activeBehaviour(behaviour.text);
    if (!active || !knownBehaviour(*active)) continue;
    if (systemBattery(attributes, name)) found.push_back({name, active != kInputOn});
  }
  return found;
}

// The switch is the driver's that provides charge_behaviour. A driver that
// extends a battery it does not own registers itself with the power-supply
// core (power_supply_register_extension), which links it by its name in
// the battery's extensions/ (power_supply_sysfs_add_extension); otherwise
// the battery's own driver has it. thinkpad_acpi adds its attributes to the
// battery directly (tpacpi_battery_add), and kernels before extensions/
// show every hook so: such a battery names its own driver. The ACPI battery
// registers its supply under its ACPI device (sysfs_add_battery:
// power_supply_register_no_ws(&battery->device->dev, ...)); once the driver
// binds the platform device instead ("ACPI: battery: Convert the driver to
// a platform one", acpi_battery_probe), that ACPI device has no driver, and
// the platform one is its physical_node (acpi_bind_one).
std::vector<std::string> providers(const Attributes& attributes, const std::string& battery) {
  std::vector<std::string> found;
  if (attributes.entries(battery, "extensions", &found) == 0 && !found.empty()) return found;
  found.clear();
  for (const char* link : {"device/driver", "device/physical_node/driver"}) {
    std::string driver = attributes.linkName(battery, link);
    if (driver.empty()) continue;
    found.push_back(std::move(driver));
    break;
  }
  return found;
}

std::string machineName(const Attributes& attributes, const std::vector<std::string>& batteries) {
  std::string name = "Linux power supply";
  for (size_t i = 0; i < batteries.size(); ++i) {
    std::string joined;
    for (const std::string& provider : providers(attributes, batteries[i])) {
      joined += (joined.empty() ? "" : ", ") + provider;
    }
    name += std::string(i == 0 ? " " : ", ") + quotedName(batteries[i]);
    // One text, escaped and cut short as a whole: the names a kernel gives
    // are short words, and a planted tree's are still one line.
    if (!joined.empty()) name += " (" + quotedName(joined) + ")";
  }
  return name;
}

}  // namespace varnelle
