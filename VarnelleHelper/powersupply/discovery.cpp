#include "discovery.h"

#include <cerrno>
#include <utility>

#include "charge_behaviour.h"
#include "driver_text.h"

namespace varnelle {
namespace {

// How many supplies a message lists by name; a tree with more says how
// many more there are.
constexpr size_t kListedLimit = 8;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size() && i < kListedLimit; ++i) {
    out += (out.empty() ? "" : ", ") + parts[i];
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
    return {"", false, "Cannot list " + attributes.root() + ": " + std::to_string(error), {}};
  }

  std::vector<std::string> usable;
  std::vector<std::string> without;  // system batteries without the switch, described
  for (const std::string& name : names) {
    if (!systemBattery(attributes, name)) continue;
    const AttributeText behaviour = attributes.read(name, kBehaviour);
    if (behaviour.error == 0) {
      if (offersSwitch(behaviour.text)) {
        usable.push_back(name);
        continue;
      }
      without.push_back(quotedName(name) + " (charge_behaviour: " + quotedName(behaviour.text) +
                        ")");
    } else if (behaviour.error == ENOENT) {
      without.push_back(quotedName(name) + " (no charge_behaviour)");
    } else {
      without.push_back(quotedName(name) +
                        " (charge_behaviour unreadable: " + std::to_string(behaviour.error) + ")");
    }
  }

  if (usable.size() == 1) return {usable.front(), false, "", usable};
  if (usable.size() > 1) {
    std::vector<std::string> quotedUsable;
    for (const std::string& name : usable) quotedUsable.push_back(quotedName(name));
    return {"", true, "Several batteries offer force-discharge: " + joined(quotedUsable), usable};
  }
  if (!without.empty()) {
    return {"", false, "No battery offers force-discharge: " + joined(without), {}};
  }
  std::string error = "No system battery in " + attributes.root();
  std::vector<std::string> found;
  for (const std::string& name : names) found.push_back(quotedName(name));
  if (!found.empty()) error += " (found: " + joined(found) + ")";
  return {"", false, error, {}};
}

std::vector<OtherSwitch> otherSwitches(const Attributes& attributes, const std::string& except) {
  // A guard walks this every pass: a supply without charge_behaviour costs
  // one read.
  std::vector<std::string> names;
  std::vector<OtherSwitch> found;
  if (attributes.list(&names) != 0) return found;
  for (const std::string& name : names) {
    if (name == except) continue;
    const AttributeText behaviour = attributes.read(name, kBehaviour);
    if (behaviour.error != 0 || !offersSwitch(behaviour.text)) continue;
    // One that inhibits charging drains nothing, and is someone else's
    // choice: left alone.
    const std::optional<std::string> active = activeBehaviour(behaviour.text);
    if (active != kInputOn && active != kInputOff) continue;
    if (systemBattery(attributes, name)) found.push_back({name, active == kInputOff});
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

std::string machineName(const Attributes& attributes, const std::string& battery) {
  std::string joined;
  for (const std::string& provider : providers(attributes, battery)) {
    joined += (joined.empty() ? "" : ", ") + provider;
  }
  std::string name = "Linux power supply " + quotedName(battery);
  // One text, escaped and cut short as a whole: the names a kernel gives
  // are short words, and a planted tree's are still one line.
  if (!joined.empty()) name += " (" + quotedName(joined) + ")";
  return name;
}

}  // namespace varnelle
