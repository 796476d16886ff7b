// The Linux face's rendering: which supplies exist and where, every file's
// value as the model stands (the battery's flow and energy,
// charge_behaviour as the model or the driver's cache shows it, the
// thresholds, the charge_types), the two packs sharing the model's charge,
// the parents' device and driver links (the ACPI battery's layouts), the
// extensions/ links, the hook's attributes taken away and given back, and
// the second battery taken out and put back. Called from the face's start, its timer, its writes
// and its commands; one thread, the face's.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <type_traits>

#include "sim/linux_face/behaviour_words.h"
#include "sim/linux_face/face_state.h"
#include "sim/linux_face/families.h"
#include "sim/linux_face/tree_files.h"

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

// The order the firmware drains the batteries in: one switched to
// force-discharge first (thinkpad_acpi switches that battery alone,
// tpacpi_battery_set), then BAT1 before BAT0.
std::vector<std::string> drainOrder(const std::vector<std::string>& present,
                                    const std::set<std::string>& forced) {
  std::vector<std::string> order;
  for (auto b = present.rbegin(); b != present.rend(); ++b) {
    if (forced.count(*b)) order.push_back(*b);
  }
  for (auto b = present.rbegin(); b != present.rend(); ++b) {
    if (!forced.count(*b)) order.push_back(*b);
  }
  return order;
}

}  // namespace

std::string PowerSupplyFace::Impl::supplyName() const {
  return options.usbSupply ? kUsbSupply : kMains;
}

std::vector<std::string> PowerSupplyFace::Impl::batteries() const {
  std::vector<std::string> list = {"BAT0"};
  if (options.secondBattery && secondPresent) list.push_back("BAT1");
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
// drives the EC's sustainer; ideapad-laptop its charge_types
// (ideapad_battery_add); thinkpad_acpi adds its attributes to the battery
// itself and is listed nowhere. A cached read-back stands for
// cros_charge-control unless the family is one that caches itself.
std::vector<std::string> PowerSupplyFace::Impl::extensions() const {
  if (options.extensions) return *options.extensions;
  const linux_face::Family& family = linux_face::family(options);
  if (family.extension != nullptr) return {family.extension};
  if (options.readback != PowerSupplyOptions::Readback::kModel && !family.cached) {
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
  auto it = inhibited.find(battery);
  const char* word = forced.count(battery)                 ? "force-discharge"
                     : it == inhibited.end()               ? "auto"
                     : it->second == ChargeInhibit::kAwake ? "inhibit-charge-awake"
                                                           : "inhibit-charge";
  return linux_face::bracketed(linux_face::offered(options, battery), word);
}

FirmwareThresholds PowerSupplyFace::Impl::shownThresholds(const std::string& battery) const {
  if (linux_face::hasChargeTypes(options)) return custom;
  auto it = own.find(battery);
  return options.secondBattery && it != own.end() ? it->second : machine.thresholds();
}

std::string PowerSupplyFace::Impl::flowingBattery(long milliamps) const {
  const std::vector<std::string> present = batteries();
  if (milliamps > 0) {
    for (const std::string& b : present) {
      auto p = pack.find(b);
      double cap = shownThresholds(b).end.value_or(100);
      if (!inhibited.count(b) && p != pack.end() && p->second < std::min(cap, 100.0)) return b;
    }
  } else if (milliamps < 0) {
    for (const std::string& b : drainOrder(present, forced)) {
      auto p = pack.find(b);
      if (p != pack.end() && p->second > 0) return b;
    }
  }
  return "";
}

// Power Bridge ThinkPads (T440 to T480, X240 to X270) drain the external
// battery (BAT1) first and then the internal one, and charge the internal
// one (BAT0) first (ThinkWiki, "Power Bridge"; the ThinkEngine controller
// decides, not the driver), a battery switched to force-discharge before
// either. Each pack is half the model's capacity, so a
// change of the model's charge by d moves one pack by 2d.
void PowerSupplyFace::Impl::sharePacks() {
  if (!options.secondBattery) return;
  const double now = machine.state().value("percent", 0.0);
  const std::vector<std::string> present = batteries();
  if (present.size() == 1) {
    pack["BAT0"] = now;
    shared = now;
    return;
  }
  double left = (now - shared) * 2;
  shared = now;
  // Charging: each below its own end first, in order; what is left (the
  // model's mean end rounded) to any below full.
  for (int pass = 0; pass < 2 && left > 0; ++pass) {
    for (const std::string& b : present) {
      double cap = pass == 0 ? std::min(100.0, double(shownThresholds(b).end.value_or(100))) : 100;
      if (pass == 0 && inhibited.count(b)) continue;
      double room = std::max(0.0, cap - pack[b]);
      double taken = std::min(room, left);
      pack[b] += taken;
      left -= taken;
    }
  }
  for (const std::string& b : drainOrder(present, forced)) {
    if (left >= 0) break;
    double taken = std::min(pack[b], -left);
    pack[b] -= taken;
    left += taken;
  }
}

std::vector<std::string> PowerSupplyFace::Impl::writable() const {
  std::vector<std::string> names;
  if (!linux_face::offered(options, "BAT0").empty() ||
      (options.secondBattery && !linux_face::offered(options, "BAT1").empty())) {
    names.emplace_back(kBehaviour);
  }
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
  const long flowing = state.value("currentMA", 0L);
  const std::string flowingTo = flowingBattery(flowing);
  const double wh = options.secondBattery ? packWh : state.value("capacityWh", 0.0);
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
    FirmwareThresholds thresholds = shownThresholds(b);
    auto held = pack.find(b);
    double percent =
        options.secondBattery && held != pack.end() ? held->second : state.value("percent", 0.0);
    // With two batteries the one the firmware charges or drains carries
    // the whole current; the other rests.
    long milliamps = !options.secondBattery || b == flowingTo ? flowing : 0;
    long capacity = std::clamp(std::lround(percent), 0L, 100L);
    // The model's battery voltage (sim/machine.h): 11.0 V empty to 12.6 V full.
    double volts = 11.0 + 1.6 * std::clamp(percent, 0.0, 100.0) / 100;
    std::string status = milliamps > 0     ? "Charging"
                         : milliamps < 0   ? "Discharging"
                         : capacity >= 100 ? "Full"
                                           : "Not charging";
    v[b + "/type"] = line("Battery");
    v[b + "/status"] = line(status);
    v[b + "/capacity"] = line(capacity);
    v[b + "/voltage_now"] = line(std::lround(volts * 1e6));
    // µWh, as the ACPI battery shows a battery that reports in energy.
    v[b + "/energy_full"] = line(std::lround(wh * 1e6));
    v[b + "/energy_now"] = line(std::lround(wh * 1e6 * std::clamp(percent, 0.0, 100.0) / 100));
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
    if (linux_face::offered(options, b).empty()) {
      // no charge_behaviour
    } else if (it == cached.end()) {
      v[b + "/" + kBehaviour] = behaviour(b);
    } else if (options.readback == PowerSupplyOptions::Readback::kBare) {
      v[b + "/" + kBehaviour] = it->second + "\n";
    } else {
      v[b + "/" + kBehaviour] = linux_face::bracketed(linux_face::offered(options, b), it->second);
    }
    // An absent one in the model reads as no limit.
    if (linux_face::hasStart(options)) {
      v[b + "/" + kStartThreshold] = line(thresholds.start.value_or(0));
    }
    if (linux_face::hasEnd(options))
      v[b + "/" + kEndThreshold] = line(thresholds.end.value_or(100));
    if (linux_face::hasChargeTypes(options)) {
      v[b + "/" + kChargeTypes] =
          linux_face::bracketed(linux_face::family(options).chargeTypes->types, chargeType);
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
  sharePacks();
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
  const linux_face::Family& family = linux_face::family(options);
  if (attached && family.endAtAdd && linux_face::hasEnd(options)) {
    machine.setThresholds(FirmwareThresholds{std::nullopt, *family.endAtAdd}, family.module);
    for (auto& [b, t] : own) t = FirmwareThresholds{std::nullopt, *family.endAtAdd};
  }
  return render();
}

// The kernel removes the battery's power supply and its directory when the
// battery leaves its bay (acpi_battery_remove_fs ... power_supply_unregister)
// and makes them anew when it comes back: the driver's hook then adds its
// attributes again, as at any battery add (asus: the end reset). The
// battery's own charge is kept while it is out; the model's pack is then
// BAT0 alone.
std::string PowerSupplyFace::Impl::placeSecond(bool present) {
  if (present == secondPresent) return "";
  const std::string b = "BAT1";
  if (!present) {
    secondPresent = false;
    for (auto it = watched.begin(); it != watched.end();) {
      if (it->second == b) {
        ::inotify_rm_watch(inotify, it->first);
        it = watched.erase(it);
      } else {
        ++it;
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(path(b), ignored);
    std::erase_if(shown, [&](const auto& entry) { return entry.first.starts_with(b + "/"); });
    forced.erase(b);
    inhibited.erase(b);
    cached.erase(b);
    machine.setInput(forced.empty());
    machine.setPack(packWh, pack["BAT0"]);
    shared = pack["BAT0"];
  } else {
    secondPresent = true;
    if (::mkdir(path(b).c_str(), 0755) != 0) return errorText("cannot create", path(b));
    if (::symlink("../.devices/PNP0C0A:01", path(b, "device").c_str()) != 0) {
      return errorText("cannot create", path(b, "device"));
    }
    if (options.extensionsDirectory) {
      if (::mkdir(path(b, "extensions").c_str(), 0755) != 0) {
        return errorText("cannot create", path(b, "extensions"));
      }
      for (const std::string& extension : extensions()) {
        const std::string link = path(b, "extensions") + "/" + extension;
        if (::symlink(("../../.devices/" + extension).c_str(), link.c_str()) != 0) {
          return errorText("cannot create", link);
        }
      }
    }
    int wd = ::inotify_add_watch(inotify, path(b).c_str(), IN_CLOSE_WRITE);
    if (wd < 0) return errorText("cannot watch", path(b));
    watched[wd] = b;
    shared = (pack["BAT0"] + pack[b]) / 2;
    machine.setPack(2 * packWh, shared);
    const linux_face::Family& family = linux_face::family(options);
    if (family.endAtAdd && linux_face::hasEnd(options)) {
      own[b] = FirmwareThresholds{std::nullopt, *family.endAtAdd};
    }
  }
  if (!own.empty()) applyOwn(present ? "battery add" : "battery removed");
  return render();
}

}  // namespace sim
