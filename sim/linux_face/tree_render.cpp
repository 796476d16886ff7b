// The Linux face's rendering: which supplies exist and where, every file's
// value as the model stands (the battery's flow, charge_behaviour as the
// model or the driver's cache shows it, the thresholds, dell's
// charge_types), the parents' device and driver links (the ACPI battery's
// layouts), the extensions/ links, and the hook's attributes taken away
// and given back. Called from the face's start, its timer, its writes and
// its commands; one thread, the face's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <type_traits>

#include "linux_face/behaviour_words.h"
#include "linux_face/face_state.h"
#include "linux_face/threshold_families.h"
#include "linux_face/tree_files.h"

namespace sim {
namespace {

using linux_face::errorText;
using linux_face::kBehaviour;
using linux_face::kChargeTypes;
using linux_face::kEndThreshold;
using linux_face::kStartThreshold;

constexpr const char* kMains = "AC";
constexpr const char* kUsbSupply = "ucsi-source-psy-USBC000:001";
constexpr const char* kPeripheral = "hid-34:88:5d:7a:21:0c-battery";
// A peripheral's own charge: it is not the model's battery.
constexpr int kPeripheralPercent = 64;

}  // namespace

std::string PowerSupplyFace::Impl::supplyName() const {
  return options.usbSupply ? kUsbSupply : kMains;
}

std::vector<std::string> PowerSupplyFace::Impl::batteries() const {
  std::vector<std::string> list = {"BAT0"};
  if (options.secondBattery) list.push_back("BAT1");
  return list;
}

std::vector<std::string> PowerSupplyFace::Impl::supplies() const {
  std::vector<std::string> list = {supplyName()};
  for (const std::string& b : batteries()) list.push_back(b);
  if (options.peripheralBattery) list.push_back(kPeripheral);
  return list;
}

std::string PowerSupplyFace::Impl::driver() const {
  if (!options.driver.empty()) return options.driver;
  return options.platformLayout ? "acpi-battery" : "battery";
}

// cros_charge-control registers its charge_behaviour so
// (cros_chctl_add_battery), and it is the one that caches the value and
// drives the EC's sustainer; thinkpad_acpi adds its attributes to the
// battery itself and is listed nowhere.
std::vector<std::string> PowerSupplyFace::Impl::extensions() const {
  if (options.extensions) return *options.extensions;
  if (options.readback != PowerSupplyOptions::Readback::kModel ||
      options.thresholdDriver == PowerSupplyOptions::ThresholdDriver::kSustainer) {
    return {"cros-charge-control"};
  }
  return {};
}

std::string PowerSupplyFace::Impl::devices() const {
  return options.root + "/.devices";
}

std::string PowerSupplyFace::Impl::path(const std::string& supply,
                                        const std::string& attribute) const {
  return options.root + "/" + supply + (attribute.empty() ? "" : "/" + attribute);
}

std::string PowerSupplyFace::Impl::behaviour(const std::string& battery) const {
  return linux_face::bracketed(linux_face::offered(options),
                               forced.count(battery) ? "force-discharge" : "auto");
}

FirmwareThresholds PowerSupplyFace::Impl::shownThresholds() const {
  return linux_face::hasChargeTypes(options) ? custom : machine.thresholds();
}

std::vector<std::string> PowerSupplyFace::Impl::writable() const {
  std::vector<std::string> names = {kBehaviour};
  if (linux_face::hasStart(options)) names.push_back(kStartThreshold);
  if (linux_face::hasEnd(options)) names.push_back(kEndThreshold);
  if (linux_face::hasChargeTypes(options)) names.push_back(kChargeTypes);
  return names;
}

bool PowerSupplyFace::Impl::isWritable(const std::string& name) const {
  std::vector<std::string> names = writable();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::map<std::string, std::string> PowerSupplyFace::Impl::values() const {
  nlohmann::json state = machine.state();
  FirmwareThresholds thresholds = shownThresholds();
  double percent = state.value("percent", 0.0);
  long milliamps = state.value("currentMA", 0L);
  long capacity = std::clamp(std::lround(percent), 0L, 100L);
  // The model's battery voltage (sim/machine.h): 11.0 V empty to 12.6 V full.
  double volts = 11.0 + 1.6 * std::clamp(percent, 0.0, 100.0) / 100;
  std::string status = milliamps > 0     ? "Charging"
                       : milliamps < 0   ? "Discharging"
                       : capacity >= 100 ? "Full"
                                         : "Not charging";
  std::map<std::string, std::string> v;
  auto line = [](auto value) {
    if constexpr (std::is_arithmetic_v<decltype(value)>)
      return std::to_string(value) + "\n";
    else
      return std::string(value) + "\n";
  };
  std::string supply = supplyName();
  v[supply + "/type"] = line(options.usbSupply ? "USB" : "Mains");
  v[supply + "/online"] = line(state.value("physical", false) ? 1 : 0);
  for (const std::string& b : batteries()) {
    v[b + "/type"] = line("Battery");
    v[b + "/status"] = line(status);
    v[b + "/capacity"] = line(capacity);
    v[b + "/voltage_now"] = line(std::lround(volts * 1e6));
    switch (options.flow) {
      case PowerSupplyOptions::Flow::kSigned:
        v[b + "/current_now"] = line(milliamps * 1000);
        break;
      case PowerSupplyOptions::Flow::kUnsigned:
        v[b + "/current_now"] = line(std::labs(milliamps) * 1000);
        break;
      case PowerSupplyOptions::Flow::kPower:
        v[b + "/power_now"] = line(std::lround(std::labs(milliamps) * volts * 1000));
        break;
    }
    if (!hookAttached) continue;
    auto it = cached.find(b);
    if (it == cached.end()) {
      v[b + "/" + kBehaviour] = behaviour(b);
    } else if (options.readback == PowerSupplyOptions::Readback::kBare) {
      v[b + "/" + kBehaviour] = it->second + "\n";
    } else {
      v[b + "/" + kBehaviour] = linux_face::bracketed(linux_face::offered(options), it->second);
    }
    // An absent one in the model reads as no limit.
    if (linux_face::hasStart(options)) {
      v[b + "/" + kStartThreshold] = line(thresholds.start.value_or(0));
    }
    if (linux_face::hasEnd(options))
      v[b + "/" + kEndThreshold] = line(thresholds.end.value_or(100));
    if (linux_face::hasChargeTypes(options)) {
      v[b + "/" + kChargeTypes] = linux_face::bracketed(linux_face::kDellChargeTypes, chargeType);
    }
  }
  if (options.peripheralBattery) {
    std::string p = kPeripheral;
    v[p + "/type"] = line("Battery");
    v[p + "/scope"] = line("Device");
    v[p + "/status"] = line("Discharging");
    v[p + "/capacity"] = line(kPeripheralPercent);
  }
  return v;
}

std::string PowerSupplyFace::Impl::render() {
  follow();
  std::string error;
  for (const auto& [file, value] : values()) {
    auto it = shown.find(file);
    if (it != shown.end() && it->second == value) continue;
    size_t slash = file.find('/');
    std::string name = file.substr(slash + 1);
    mode_t mode = isWritable(name) ? 0644 : 0444;
    std::string failed = linux_face::replaceFile(path(file.substr(0, slash)), name, value, mode);
    if (failed.empty()) {
      shown[file] = value;
    } else if (error.empty()) {
      error = failed;
    }
  }
  nextRender = clock() + kRenderSeconds;
  return error;
}

// Each extension's link is named after it and points at the extending
// driver's device.
std::string PowerSupplyFace::Impl::makeDevices() {
  std::string parents = devices();
  std::error_code ignored;
  std::filesystem::remove_all(parents, ignored);
  if (::mkdir(parents.c_str(), 0755) != 0) return errorText("cannot create", parents);
  made.push_back(parents);
  struct Parent {
    std::string supply, device, driver;
  };
  std::string busName = driver() == "battery" ? "acpi" : "platform";
  std::vector<std::string> batteryParents;
  std::vector<Parent> all = {
      {supplyName(), options.usbSupply ? "USBC000:00" : "ACPI0003:00",
       options.usbSupply ? "/sys/bus/platform/drivers/ucsi_acpi" : "/sys/bus/acpi/drivers/ac"}};
  int index = 0;
  for (const std::string& b : batteries()) {
    batteryParents.push_back("PNP0C0A:0" + std::to_string(index++));
    all.push_back({b, batteryParents.back(),
                   options.platformLayout ? "" : "/sys/bus/" + busName + "/drivers/" + driver()});
  }
  if (options.peripheralBattery) {
    all.push_back({kPeripheral, "0005:046D:B01A.0001", "/sys/bus/hid/drivers/hid-generic"});
  }
  for (const Parent& p : all) {
    std::string directory = parents + "/" + p.device;
    if (::mkdir(directory.c_str(), 0755) != 0 ||
        (!p.driver.empty() && ::symlink(p.driver.c_str(), (directory + "/driver").c_str()) != 0) ||
        ::symlink(("../.devices/" + p.device).c_str(), path(p.supply, "device").c_str()) != 0) {
      return errorText("cannot create", path(p.supply, "device"));
    }
  }
  // The platform device that stands for each battery's ACPI device.
  for (const std::string& parent :
       options.platformLayout ? batteryParents : std::vector<std::string>{}) {
    std::string platform = parents + "/" + parent + ".platform";
    if (::mkdir(platform.c_str(), 0755) != 0 ||
        ::symlink(("/sys/bus/platform/drivers/" + driver()).c_str(),
                  (platform + "/driver").c_str()) != 0 ||
        ::symlink(("../" + parent + ".platform").c_str(),
                  (parents + "/" + parent + "/physical_node").c_str()) != 0) {
      return errorText("cannot create", platform);
    }
  }
  if (!options.extensionsDirectory) return "";
  for (const std::string& b : batteries()) {
    std::string listed = path(b, "extensions");
    if (::mkdir(listed.c_str(), 0755) != 0) return errorText("cannot create", listed);
    for (const std::string& extension : extensions()) {
      std::string device = parents + "/" + extension;
      if (::mkdir(device.c_str(), 0755) != 0 && errno != EEXIST) {
        return errorText("cannot create", device);
      }
      if (::symlink(("../../.devices/" + extension).c_str(), (listed + "/" + extension).c_str()) !=
          0) {
        return errorText("cannot create", listed + "/" + extension);
      }
    }
  }
  return "";
}

// An extending driver's link under extensions/ goes and comes with it, as
// the kernel removes it when the extension is unregistered.
std::string PowerSupplyFace::Impl::attachHook(bool attached) {
  if (attached == hookAttached) return "";
  hookAttached = attached;
  for (const std::string& b : batteries()) {
    if (!attached) {
      for (const char* attribute : {kBehaviour, kStartThreshold, kEndThreshold, kChargeTypes}) {
        const std::string file = b + "/" + attribute;
        shown.erase(file);
        if (::unlink(path(b, attribute).c_str()) != 0 && errno != ENOENT) {
          return errorText("cannot remove", path(b, attribute));
        }
      }
    }
    if (!options.extensionsDirectory) continue;
    for (const std::string& extension : extensions()) {
      const std::string link = path(b, "extensions") + "/" + extension;
      const int result = attached ? ::symlink(("../../.devices/" + extension).c_str(), link.c_str())
                                  : ::unlink(link.c_str());
      if (result != 0 && errno != ENOENT && errno != EEXIST) {
        return errorText(attached ? "cannot create" : "cannot remove", link);
      }
    }
  }
  // asus-wmi writes 100 to the end at every battery add.
  const linux_face::ThresholdFamily& family = linux_face::family(options);
  if (attached && family.endAtAdd && linux_face::hasEnd(options)) {
    machine.setThresholds(FirmwareThresholds{std::nullopt, *family.endAtAdd}, family.module);
  }
  return render();
}

}  // namespace sim
