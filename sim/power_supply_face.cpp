#include "power_supply_face.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <type_traits>

#include "driver_text.h"
#include "iokit.h"

namespace sim {
namespace {

constexpr const char* kMains = "AC";
constexpr const char* kUsbSupply = "ucsi-source-psy-USBC000:001";
constexpr const char* kPeripheral = "hid-34:88:5d:7a:21:0c-battery";
constexpr const char* kBehaviour = "charge_behaviour";
constexpr const char* kStartThreshold = "charge_control_start_threshold";
constexpr const char* kEndThreshold = "charge_control_end_threshold";
constexpr const char* kChargeTypes = "charge_types";
// dell-laptop's battery_modes, in its order (charge_types_show).
constexpr const char* kDellChargeTypes[] = {"Standard", "Fast", "Trickle", "Adaptive", "Custom"};
// A peripheral's own charge: it is not the model's battery.
constexpr int kPeripheralPercent = 64;

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string errorText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    content.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return content;
}

// Replaces `path` whole: the value is written beside it and renamed over it,
// so that a reader sees the old value or the new one, never part of either.
// The temporary's name starts with "." so the face's own watch skips it.
std::string replaceFile(const std::string& directory, const std::string& name,
                        const std::string& content, mode_t mode) {
  std::string temporary = directory + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errorText("cannot write in", directory);
  bool written = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; written && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  std::string error = written ? "" : errorText("cannot write", temporary);
  if (::close(fd) != 0 && error.empty()) error = errorText("cannot write", temporary);
  std::string target = directory + "/" + name;
  if (error.empty() && ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errorText("cannot replace", target);
  }
  if (!error.empty()) ::unlink(temporary.c_str());
  return error;
}

// A threshold as a driver takes it: one decimal integer from `low` to
// `high`, blanks around it aside; nullopt for anything else.
std::optional<int> thresholdValue(const std::string& content, int low, int high) {
  const std::optional<int64_t> value = text::integer(content);
  if (!value || *value < low || *value > high) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

std::string checkTmpfs(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return errorText("cannot look at", path);
  if (fs.f_type != TMPFS_MAGIC) {
    return path + " is not a tmpfs: the simulator writes its power supplies only into a tmpfs " +
           "of their own, never into a real machine's";
  }
  return "";
}

struct PowerSupplyFace::Impl {
  Machine& machine;
  PowerSupplyOptions options;
  std::function<double()> clock;

  int inotify = -1;
  std::map<int, std::string> watched;         // watch descriptor -> battery
  std::map<std::string, std::string> shown;   // "SUPPLY/attribute" -> what the file holds
  std::map<std::string, std::string> cached;  // battery -> the driver's cached word
  std::map<std::string, int> slowWritten;     // attribute -> writes a slow controller let pass
  bool secondRefuses = false;                 // BAT1's driver turns every write down
  std::set<std::string> forced;               // batteries showing force-discharge
  bool hookAttached = true;                   // charge_behaviour and thresholds shown
  FirmwareThresholds custom;                  // dell: its custom start and end
  std::string chargeType;                     // dell: the type active
  std::vector<std::string> made;              // supply directories, removed at the end
  double nextRender = 0;
  std::string lastNote;

  // Sleep, with the face standing for logind as the model's power client.
  LogindBus bus;
  int client = -1;
  std::vector<uint64_t> toAcknowledge;  // can-sleep: logind has no say in it
  std::optional<uint64_t> holding;      // will-sleep, answered once no delay inhibitor is left
  double nextPoll = 0;
  std::vector<std::string> holders;  // who held it at the last look

  Impl(Machine& m, PowerSupplyOptions o, std::function<double()> c)
      : machine(m), options(std::move(o)), clock(std::move(c)) {
    if (!clock) clock = monotonicSeconds;
    chargeType = options.chargeType;
  }

  std::string supplyName() const { return options.usbSupply ? kUsbSupply : kMains; }

  std::vector<std::string> batteries() const {
    std::vector<std::string> list = {"BAT0"};
    if (options.secondBattery) list.push_back("BAT1");
    return list;
  }

  std::vector<std::string> supplies() const {
    std::vector<std::string> list = {supplyName()};
    for (const std::string& b : batteries()) list.push_back(b);
    if (options.peripheralBattery) list.push_back(kPeripheral);
    return list;
  }

  // The driver bound to the batteries' parent device: the ACPI battery
  // driver, whichever hook adds the switch.
  std::string driver() const {
    if (!options.driver.empty()) return options.driver;
    return options.platformLayout ? "acpi-battery" : "battery";
  }

  // The drivers that extend the batteries through the power-supply core:
  // cros_charge-control registers its charge_behaviour so
  // (cros_chctl_add_battery), and it is the one that caches the value and
  // drives the EC's sustainer; thinkpad_acpi adds its attributes to the
  // battery itself and is listed nowhere.
  std::vector<std::string> extensions() const {
    if (options.extensions) return *options.extensions;
    if (options.readback != PowerSupplyOptions::Readback::kModel ||
        options.thresholdDriver == Driver::kSustainer) {
      return {"cros-charge-control"};
    }
    return {};
  }

  // Where the supplies' parent devices are: hidden from a listing of the
  // supplies, as /sys/devices is outside /sys/class/power_supply.
  std::string devices() const { return options.root + "/.devices"; }

  std::string path(const std::string& supply, const std::string& attribute = "") const {
    return options.root + "/" + supply + (attribute.empty() ? "" : "/" + attribute);
  }

  void note(const std::string& text) {
    if (text.empty() || text == lastNote) return;
    lastNote = text;
    std::cerr << "varnelle-sim: " << text << std::endl;
  }

  // ---- charge_behaviour -------------------------------------------------------

  std::vector<std::string> offered() const {
    std::vector<std::string> words = {"auto", "inhibit-charge"};
    if (options.forceDischarge) words.push_back("force-discharge");
    return words;
  }

  // A word the kernel's power-supply core passes on to the driver: one it
  // offers.
  bool offers(const std::string& word) const {
    std::vector<std::string> words = offered();
    return std::find(words.begin(), words.end(), word) != words.end();
  }

  // A word the firmware acts on.
  bool takes(const std::string& word) const {
    return word != "inhibit-charge" && !options.refused.count(word) && offers(word);
  }

  bool caches() const { return options.readback != PowerSupplyOptions::Readback::kModel; }

  // Each battery's charge_behaviour is its own, and the model's input is on
  // only while every battery holds auto. A change made to the model itself
  // (`varnelle-sim input`, the machine's own start) shows on every battery.
  void follow() {
    if (machine.inputEnabled()) {
      forced.clear();
    } else if (forced.empty()) {
      for (const std::string& b : batteries()) forced.insert(b);
    }
  }

  // The offered values with the battery's own state in brackets.
  std::string behaviour(const std::string& battery) const {
    return behaviourWith(forced.count(battery) ? "force-discharge" : "auto");
  }

  // The offered values with `active` in brackets.
  std::string behaviourWith(const std::string& active) const {
    std::string line;
    for (const std::string& word : offered()) {
      if (!line.empty()) line += " ";
      line += word == active ? "[" + word + "]" : word;
    }
    return line + "\n";
  }

  // ---- Thresholds -------------------------------------------------------------

  // toshiba_acpi and lg-laptop add charge_control_end_threshold alone.
  bool hasStart() const {
    return options.thresholds == PowerSupplyOptions::Thresholds::kBoth &&
           options.thresholdDriver != Driver::kToshiba && options.thresholdDriver != Driver::kLg &&
           options.thresholdDriver != Driver::kAsus;
  }
  bool dell() const { return options.thresholdDriver == Driver::kDell && hasEnd(); }

  // The thresholds the files show: dell's custom ones, else the model's.
  FirmwareThresholds shownThresholds() const { return dell() ? custom : machine.thresholds(); }

  // dell: the custom thresholds reach the model only under Custom.
  void applyDell(const std::string& by) {
    const FirmwareThresholds applied = chargeType == "Custom" ? custom : FirmwareThresholds{};
    if (applied != machine.thresholds()) machine.setThresholds(applied, by);
  }

  std::string chargeTypesLine() const {
    std::string line;
    for (const char* type : kDellChargeTypes) {
      if (!line.empty()) line += " ";
      line += type == chargeType ? "[" + chargeType + "]" : std::string(type);
    }
    return line + "\n";
  }
  bool hasEnd() const { return options.thresholds != PowerSupplyOptions::Thresholds::kNone; }

  // The attributes a process may write, as this driver offers them.
  std::vector<std::string> writable() const {
    std::vector<std::string> names = {kBehaviour};
    if (hasStart()) names.push_back(kStartThreshold);
    if (hasEnd()) names.push_back(kEndThreshold);
    if (dell()) names.push_back(kChargeTypes);
    return names;
  }

  bool isWritable(const std::string& name) const {
    std::vector<std::string> names = writable();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  using Driver = PowerSupplyOptions::ThresholdDriver;

  // The range a driver parses a threshold written from, before anything
  // else: thinkpad_acpi start 0..99, end 1..100; toshiba_acpi end 1..100;
  // lg-laptop 80 or 100 (checked in thresholdsAfter); dell-laptop anything
  // (it clamps); msi-ec start 0..90, end 10..100 (the byte's range);
  // cros_charge-control 0..100 both.
  std::pair<int, int> range(bool start) const {
    switch (options.thresholdDriver) {
      case Driver::kDell:
      case Driver::kMacsmc:
      case Driver::kSustainer:
      case Driver::kAsus:
        return {0, 100};
      case Driver::kMsi:
        return start ? std::pair{0, 90} : std::pair{10, 100};
      default:
        return start ? std::pair{0, 99} : std::pair{1, 100};
    }
  }

  // What the firmware holds after `value` is written to the start (or the
  // end) while it holds `t`; nullopt when the driver turns it down.
  std::optional<FirmwareThresholds> thresholdsAfter(FirmwareThresholds t, bool start,
                                                    int value) const {
    constexpr int kDellGap = 5;  // dell-laptop CHARGE_MIN_DIFF
    constexpr int kMsiGap = 10;  // msi-ec: OFFSET_START - OFFSET_END on one byte
    switch (options.thresholdDriver) {
      case Driver::kThinkpad:
      case Driver::kSustainer:
      case Driver::kAsus:
        (start ? t.start : t.end) = value;
        break;
      case Driver::kToshiba:
        t.end = value < 90 ? 80 : 100;
        break;
      case Driver::kLg:
        if (value != 80 && value != 100) return std::nullopt;
        t.end = value;
        break;
      case Driver::kDell:
        if (start) {
          int end = t.end.value_or(100);
          int s = std::clamp(value, 50, 95);
          t.start = end - s < kDellGap ? end - kDellGap : s;
        } else {
          int begin = t.start.value_or(50);
          int e = std::clamp(value, 55, 100);
          t.end = e - begin < kDellGap ? begin + kDellGap : e;
        }
        break;
      case Driver::kMsi:
        t.start = start ? value : value - kMsiGap;
        t.end = start ? value + kMsiGap : value;
        break;
      case Driver::kMacsmc:
        macsmcAfter(t, start, value);
        break;
    }
    if (!options.thresholdAnyOrder && t.start && t.end && *t.start > *t.end) return std::nullopt;
    return t;
  }

  // Apple silicon's firmware (macsmc-power, Asahi tree, with the CHWA
  // key): one switch, an end of 80 or none; the start is not its own.
  static void macsmcAfter(FirmwareThresholds& t, bool start, int value) {
    constexpr int kChwaEnd = 80;        // CHWA_FIXED_END_THRESHOLD
    constexpr int kChwaWriteMost = 95;  // CHWA_PROP_WRITE_THRESHOLD
    constexpr int kStartOffset = 5;     // CHWA_CHLS_FIXED_START_OFFSET
    if (!start) t.end = value <= kChwaWriteMost ? kChwaEnd : 100;
    int end = t.end.value_or(100);
    t.start = end < 100 ? end - kStartOffset : 100;
  }

  // What the firmware holds when the machine starts: the options' values as
  // this driver would hold them.
  FirmwareThresholds initialThresholds() const {
    FirmwareThresholds t;
    if (hasStart()) t.start = options.thresholdStart;
    if (hasEnd()) t.end = options.thresholdEnd;
    if (options.thresholdDriver == Driver::kAsus && hasEnd()) t.end = 100;  // the add's write
    if (options.thresholdDriver == Driver::kThinkpad ||
        options.thresholdDriver == Driver::kSustainer || options.thresholdDriver == Driver::kAsus) {
      return t;
    }
    if (hasStart()) t = thresholdsAfter(t, true, options.thresholdStart).value_or(t);
    if (hasEnd()) {
      t = thresholdsAfter(t, false, options.thresholdEnd)
              .value_or(FirmwareThresholds{t.start, 100});
    }
    return t;
  }

  // A write to a threshold: applied to the model, or turned down (the
  // caller puts the file back from the model either way).
  void takeThreshold(const std::string& attribute, const std::string& content) {
    if (options.thresholdRefuse) return;
    bool start = attribute == kStartThreshold;
    auto [low, high] = range(start);
    std::optional<int> value = thresholdValue(content, low, high);
    if (!value) return;
    FirmwareThresholds held = shownThresholds();
    std::optional<FirmwareThresholds> t = thresholdsAfter(held, start, *value);
    if (!t || *t == held) return;
    if (dell()) {
      custom = *t;
      applyDell("sysfs");
    } else {
      machine.setThresholds(*t, "sysfs");
    }
  }

  // dell: a type written is taken when offered (charge_types_store).
  void takeChargeType(const std::string& content) {
    const std::string word = text::oneWord(content);
    for (const char* type : kDellChargeTypes) {
      if (word != type) continue;
      chargeType = word;
      applyDell("sysfs");
    }
  }

  // ---- Rendering --------------------------------------------------------------

  // Every file's value as the model stands now.
  std::map<std::string, std::string> values() const {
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
        v[b + "/" + kBehaviour] = behaviourWith(it->second);
      }
      // An absent one in the model reads as no limit.
      if (hasStart()) v[b + "/" + kStartThreshold] = line(thresholds.start.value_or(0));
      if (hasEnd()) v[b + "/" + kEndThreshold] = line(thresholds.end.value_or(100));
      if (dell()) v[b + "/" + kChargeTypes] = chargeTypesLine();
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

  // The driver hook's module unloaded (false) or loaded again (true).
  // An extending driver's link under extensions/ goes and comes with it, as
  // the kernel removes it when the extension is unregistered.
  std::string attachHook(bool attached) {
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
        const int result = attached
                               ? ::symlink(("../../.devices/" + extension).c_str(), link.c_str())
                               : ::unlink(link.c_str());
        if (result != 0 && errno != ENOENT && errno != EEXIST) {
          return errorText(attached ? "cannot create" : "cannot remove", link);
        }
      }
    }
    // asus-wmi writes 100 to the end at every battery add.
    if (attached && options.thresholdDriver == Driver::kAsus && hasEnd()) {
      machine.setThresholds(FirmwareThresholds{std::nullopt, 100}, "asus-wmi");
    }
    return render();
  }

  std::string render() {
    follow();
    std::string error;
    for (const auto& [file, value] : values()) {
      auto it = shown.find(file);
      if (it != shown.end() && it->second == value) continue;
      size_t slash = file.find('/');
      std::string name = file.substr(slash + 1);
      mode_t mode = isWritable(name) ? 0644 : 0444;
      std::string failed = replaceFile(path(file.substr(0, slash)), name, value, mode);
      if (failed.empty()) {
        shown[file] = value;
      } else if (error.empty()) {
        error = failed;
      }
    }
    nextRender = clock() + kRenderSeconds;
    return error;
  }

  std::string open() {
    std::string error = checkTmpfs(options.root);
    if (!error.empty()) return error;
    if (dell()) {
      custom = initialThresholds();
      machine.setThresholds(chargeType == "Custom" ? custom : FirmwareThresholds{}, "firmware");
    } else {
      machine.setThresholds(initialThresholds(), "firmware");
    }
    for (const std::string& supply : supplies()) {
      std::string directory = path(supply);
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);  // a tree a killed simulator left
      if (::mkdir(directory.c_str(), 0755) != 0) return errorText("cannot create", directory);
      made.push_back(directory);
    }
    error = makeDevices();
    if (!error.empty()) return error;
    inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return std::string("inotify: ") + std::strerror(errno);
    for (const std::string& b : batteries()) {
      int wd = ::inotify_add_watch(inotify, path(b).c_str(), IN_CLOSE_WRITE);
      if (wd < 0) return errorText("cannot watch", path(b));
      watched[wd] = b;
    }
    error = render();
    if (!error.empty()) return error;
    client =
        machine.addPowerClient([this](uint32_t type, uint64_t id) { onPower(type, id); }, "logind");
    if (client < 0) return "the machine refused logind's registration for its sleep";
    return "";
  }

  // Every supply's `device` link to its parent and the parent's `driver`
  // link; each battery's extensions/ with a link per extension, named after
  // it and pointing at the extending driver's device.
  std::string makeDevices() {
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
          (!p.driver.empty() &&
           ::symlink(p.driver.c_str(), (directory + "/driver").c_str()) != 0) ||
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
        if (::symlink(("../../.devices/" + extension).c_str(),
                      (listed + "/" + extension).c_str()) != 0) {
          return errorText("cannot create", listed + "/" + extension);
        }
      }
    }
    return "";
  }

  void close() {
    if (client >= 0) machine.removePowerClient(client);
    client = -1;
    if (inotify >= 0) ::close(inotify);
    inotify = -1;
    for (const std::string& directory : made) {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    }
    made.clear();
  }

  // ---- Writes -----------------------------------------------------------------

  // A write to `attribute` of `battery` has been closed.
  void written(const std::string& battery, const std::string& attribute) {
    std::string file = battery + "/" + attribute;
    std::optional<std::string> content = readFile(path(battery, attribute));
    if (content && shown.count(file) && *content == shown[file]) return;  // nothing new
    // Whatever is not taken goes back to what the file held: the next
    // render writes it again.
    shown.erase(file);
    if (!content || !isWritable(attribute)) return;
    if (secondRefuses && battery == "BAT1") return;
    if (slowWritten[attribute] < options.slowWrites) {
      ++slowWritten[attribute];
      return;
    }
    if (attribute == kChargeTypes) {
      takeChargeType(*content);
      return;
    }
    if (attribute != kBehaviour) {
      takeThreshold(attribute, *content);
      return;
    }
    std::string word = text::oneWord(*content);
    // A driver with a cache keeps the word before it asks the firmware, and
    // keeps it whatever the firmware answers (cros_chctl_psy_ext_set_prop).
    if (caches() && offers(word)) cached[battery] = word;
    if (!takes(word)) return;
    if (options.readback != PowerSupplyOptions::Readback::kIgnored) {
      follow();
      if (word == "auto") {
        forced.erase(battery);
      } else {
        forced.insert(battery);
      }
      machine.setInput(forced.empty());
    }
  }

  void readable() {
    if (inotify < 0) return;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool any = false;
    while (true) {
      ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        any = true;
        if (event->mask & IN_Q_OVERFLOW) {
          // Which files were written is lost: look at every battery's
          // writable attributes and put everything else back.
          std::map<std::string, std::string> keep;
          for (const auto& [file, value] : shown) {
            if (isWritable(file.substr(file.find('/') + 1))) keep[file] = value;
          }
          shown = keep;
          for (const std::string& b : batteries()) {
            for (const std::string& name : writable()) written(b, name);
          }
          continue;
        }
        auto battery = watched.find(event->wd);
        if (battery == watched.end() || event->len == 0 || event->name[0] == '.') continue;
        written(battery->second, event->name);
      }
    }
    if (any) note(render());
  }

  // ---- Sleep ------------------------------------------------------------------

  void onPower(uint32_t type, uint64_t id) {
    if (type == kIOMessageCanSystemSleep) {
      // Answered from tick(): the model is in the middle of asking.
      toAcknowledge.push_back(id);
    } else if (type == kIOMessageSystemWillSleep) {
      note(bus.prepareForSleep(true));
      holding = id;
      nextPoll = 0;
    } else if (type == kIOMessageSystemHasPoweredOn) {
      toAcknowledge.clear();
      holding.reset();
      note(bus.prepareForSleep(false));
    }
  }

  // Lets the sleep go on once no delay inhibitor holds it.
  void holdSleep(double now) {
    if (!holding) return;
    if (machine.asleep()) {
      // The model gave up waiting.
      holding.reset();
      std::string who;
      for (const std::string& h : holders) who += (who.empty() ? "" : ", ") + h;
      note("the machine slept while a delay lock was still held by " + who);
      return;
    }
    if (now < nextPoll) return;
    std::optional<std::vector<std::string>> held = bus.sleepDelays();
    if (held && !held->empty()) {
      holders = *held;
      nextPoll = now + kInhibitorPollSeconds;
      return;
    }
    // A process writes its last switch before it lets go of its lock: the
    // sleep must find that write taken.
    readable();
    uint64_t id = *holding;
    holding.reset();
    machine.acknowledgePower(client, id);
  }

  double tick() {
    std::vector<uint64_t> answers;
    answers.swap(toAcknowledge);
    for (uint64_t id : answers) machine.acknowledgePower(client, id);
    double now = clock();
    holdSleep(now);
    if (now >= nextRender) note(render());
    double wait = nextRender - now;
    if (holding) wait = std::min(wait, nextPoll - now);
    if (!toAcknowledge.empty()) wait = 0;
    return std::max(0.0, wait);
  }
};

PowerSupplyFace::PowerSupplyFace(Machine& machine, PowerSupplyOptions options,
                                 std::function<double()> clock)
    : impl_(std::make_unique<Impl>(machine, std::move(options), std::move(clock))) {}

PowerSupplyFace::~PowerSupplyFace() {
  impl_->close();
}

std::string PowerSupplyFace::open() {
  return impl_->open();
}
std::string PowerSupplyFace::render() {
  return impl_->render();
}
std::vector<std::string> PowerSupplyFace::supplies() const {
  return impl_->supplies();
}
int PowerSupplyFace::descriptor() const {
  return impl_->inotify;
}
void PowerSupplyFace::readable() {
  impl_->readable();
}
double PowerSupplyFace::tick() {
  return impl_->tick();
}
void PowerSupplyFace::changed() {
  impl_->note(impl_->render());
}
std::string PowerSupplyFace::sleepRefused() {
  return impl_->bus.reachable();
}
std::set<pid_t> PowerSupplyFace::sleepers() {
  return impl_->bus.peers();
}
std::optional<std::string> PowerSupplyFace::command(const std::string& name, bool setting) {
  if (name == "second-battery") {
    if (!impl_->options.secondBattery) return std::string("this machine has no second battery");
    impl_->secondRefuses = !setting;
    return std::string();
  }
  if (name != "hook") return std::nullopt;
  return impl_->attachHook(setting);
}

}  // namespace sim
