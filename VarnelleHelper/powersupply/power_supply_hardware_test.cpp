// Discovery, the charge_behaviour switch, the reading and the firmware's
// thresholds, on power-supply trees in a directory of the test's own (never
// the host's). DriverAttributes wraps the real attribute access and answers
// with the errors only a driver gives (EINVAL, EIO), accepts a write that
// does not take, or keeps a threshold other than the one written.

// g++ 12 at -O2 takes the std::string members of the records in this
// file's brace-initialized case tables for uninitialized where they are
// inlined from <string> (a false positive of its -Wmaybe-uninitialized);
// the sanitizer build checks these tests' memory for real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "powersupply/power_supply_hardware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hardware/restore.h"
#include "hardware/sleep_restore.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_text.h"

namespace varnelle {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// A power-supply tree: each supply a directory, each attribute a file of
// one line, and its `device` a link to its parent's directory, as the
// kernel shows them. The parents live in ".devices", which a listing of the
// supplies skips.
class Tree {
 public:
  void supply(const std::string& name, const Attrs& attributes) {
    ::mkdir(dir_.file(name).c_str(), 0755);
    for (const auto& [attribute, value] : attributes) set(name, attribute, value);
    ::mkdir(dir_.file(".devices").c_str(), 0755);
    ::mkdir(dir_.file(".devices/" + name).c_str(), 0755);
    struct stat link;
    if (::lstat(dir_.file(name + "/device").c_str(), &link) == 0) return;  // made before
    EXPECT_EQ(::symlink(("../.devices/" + name).c_str(), dir_.file(name + "/device").c_str()), 0)
        << name;
  }
  // A supply registered without a parent device, as test_power's.
  void orphan(const std::string& name) { ::unlink(dir_.file(name + "/device").c_str()); }
  // The driver bound to the supply's parent device.
  void driver(const std::string& name, const std::string& driver) {
    EXPECT_EQ(::symlink(("../../bus/drivers/" + driver).c_str(),
                        dir_.file(".devices/" + name + "/driver").c_str()),
              0)
        << driver;
  }
  // The platform device that stands for the supply's parent, an ACPI
  // device with no driver of its own, and the driver bound to it: the ACPI
  // battery as a platform driver (acpi_battery_probe), linked from the ACPI
  // device as its physical_node (acpi_bind_one).
  void physicalNode(const std::string& name, const std::string& driver) {
    const std::string platform = ".devices/" + name + "-platform";
    ::mkdir(dir_.file(platform).c_str(), 0755);
    EXPECT_EQ(::symlink(("../../bus/platform/drivers/" + driver).c_str(),
                        dir_.file(platform + "/driver").c_str()),
              0);
    EXPECT_EQ(::symlink(("../" + name + "-platform").c_str(),
                        dir_.file(".devices/" + name + "/physical_node").c_str()),
              0);
  }
  // An extension registered with the power-supply core, linked by its name
  // in the supply's extensions/ (the directory alone for none).
  void extensions(const std::string& name, const std::vector<std::string>& extensions) {
    ::mkdir(dir_.file(name + "/extensions").c_str(), 0755);
    for (const std::string& extension : extensions) {
      EXPECT_EQ(::symlink(("../../.devices/" + extension).c_str(),
                          dir_.file(name + "/extensions/" + extension).c_str()),
                0)
          << extension;
    }
  }
  void set(const std::string& name, const std::string& attribute, const std::string& value) {
    std::ofstream(dir_.file(name + "/" + attribute), std::ios::trunc) << value << "\n";
  }
  void remove(const std::string& name, const std::string& attribute) {
    ::unlink(dir_.file(name + "/" + attribute).c_str());
  }
  std::string content(const std::string& name, const std::string& attribute) const {
    std::ifstream in(dir_.file(name + "/" + attribute));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  const std::string& root() const { return dir_.path(); }
  std::string path(const std::string& relative) const { return dir_.file(relative); }

 private:
  support::TempDir dir_{"varnelle-psu"};
};

const Attrs kBattery = {
    {"type", "Battery"},         {"status", "Discharging"},
    {"capacity", "64"},          {"current_now", "-1500000"},
    {"voltage_now", "12000000"}, {"charge_behaviour", "[auto] inhibit-charge force-discharge"}};
const Attrs kMainsOnline = {{"type", "Mains"}, {"online", "1"}};

Attrs with(Attrs attributes, const Attrs& changes) {
  for (const auto& [name, value] : changes) {
    bool found = false;
    for (auto& entry : attributes) {
      if (entry.first != name) continue;
      entry.second = value;
      found = true;
    }
    if (!found) attributes.emplace_back(name, value);
  }
  return attributes;
}

Attrs without(Attrs attributes, const std::string& name) {
  std::erase_if(attributes, [&](const auto& entry) { return entry.first == name; });
  return attributes;
}

// The real attribute access over the tree, with a driver's answers on top.
class DriverAttributes : public Attributes {
 public:
  explicit DriverAttributes(const std::string& root) : real_(root) {}

  std::vector<int> writeErrors;  // answered in turn instead of writing; 0 writes
  // The errors above come after the value was stored after all: a slow
  // controller that takes it late, or a driver's cache that takes the value
  // before the firmware is asked (cros_chctl_psy_ext_set_prop,
  // lwmi_psy_ext_set_prop), so the file shows it whatever the firmware did.
  bool storedDespiteError = false;
  // What the firmware took: "BAT0/charge_behaviour" -> the word of the last
  // write that returned 0 (a test may set where it starts).
  std::map<std::string, std::string> firmware;
  std::map<std::string, int> refusals;    // "BAT1/charge_behaviour" -> errno, every write
  int ignoredWrites = 0;                  // accepted without effect: the value reverts
  std::map<std::string, int> readErrors;  // "BAT0/status" -> errno
  bool failReadsAfterWrite = false;
  // A driver that turns a value down a moment after the write: the word
  // written shows this many times, then the list the attribute held before
  // is back.
  int revertAfterReads = -1;
  // A word taken shows as the kernel lists it ("[auto] inhibit-charge
  // force-discharge"), not bare.
  bool listsWhatItTakes = false;
  int writes = 0;
  mutable int typeReads = 0;         // reads of any supply's `type`
  std::vector<std::string> written;  // "attribute word" of every write, refused ones too
  // A driver's rule for the threshold attributes: an errno to refuse the
  // value, or 0 with the value it keeps in `kept` (it may snap it). A kept
  // value other than the one written shows after that many reads of the
  // attribute (0: at once); until then the value as written does.
  std::function<int(const std::string& attribute, int64_t value, int64_t* kept)> thresholdRule;
  int keptAfterReads = 0;
  // dell-laptop's charge_types (charge_types_store): a type it offers is
  // taken and listed with it in brackets; any other is EINVAL.
  std::vector<std::string> chargeTypes;
  // The next reads of charge_behaviour that find the file empty, as a
  // plain file shows between another writer's truncation and its write.
  mutable int emptyReads = 0;

  const std::string& root() const override { return real_.root(); }
  int list(std::vector<std::string>* names) const override { return real_.list(names); }
  AttributeText read(const std::string& supply, const std::string& attribute) const override {
    if (attribute == "type") ++typeReads;
    auto it = readErrors.find(supply + "/" + attribute);
    if (it != readErrors.end()) return {"", it->second};
    if (failReadsAfterWrite && writes > 0) return {"", EIO};
    if (attribute == "charge_behaviour" && emptyReads > 0) {
      --emptyReads;
      return {"", 0};
    }
    if (before_ && attribute == "charge_behaviour" && readsSinceWrite_++ == revertAfterReads) {
      real_.write(supply, attribute, *before_);
      before_.reset();
    }
    if (auto kept = kept_.find(attribute); kept != kept_.end() && kept->second.first-- <= 0) {
      real_.write(supply, attribute, kept->second.second);
      kept_.erase(kept);
    }
    return real_.read(supply, attribute);
  }
  int write(const std::string& supply, const std::string& attribute,
            std::string_view word) override {
    ++writes;
    written.push_back(attribute + " " + std::string(word));
    if (auto it = refusals.find(supply + "/" + attribute); it != refusals.end()) return it->second;
    int error = 0;
    if (!writeErrors.empty()) {
      error = writeErrors.front();
      writeErrors.erase(writeErrors.begin());
      if (error != 0 && !storedDespiteError) return error;
    }
    const int stored = store(supply, attribute, word);
    if (error == 0 && stored == 0) firmware[supply + "/" + attribute] = std::string(word);
    return error != 0 ? error : stored;
  }
  std::string linkName(const std::string& supply, const std::string& path) const override {
    return real_.linkName(supply, path);
  }
  int entries(const std::string& supply, const std::string& path,
              std::vector<std::string>* names) const override {
    return real_.entries(supply, path, names);
  }

 private:
  int store(const std::string& supply, const std::string& attribute, std::string_view word) {
    if (!chargeTypes.empty() && attribute == "charge_types") {
      const std::string type(word.substr(0, word.find('\n')));
      std::string listed;
      bool offered = false;
      for (const std::string& one : chargeTypes) {
        offered = offered || one == type;
        listed += (listed.empty() ? "" : " ") + (one == type ? "[" + one + "]" : one);
      }
      return offered ? real_.write(supply, attribute, listed + "\n") : EINVAL;
    }
    if (thresholdRule && attribute.starts_with("charge_control_")) {
      const int64_t value = std::stoll(std::string(word));
      int64_t kept = value;
      if (const int error = thresholdRule(attribute, value, &kept)) return error;
      if (kept == value) return real_.write(supply, attribute, word);
      const std::string keptText = std::to_string(kept) + "\n";
      if (keptAfterReads == 0) return real_.write(supply, attribute, keptText);
      kept_[attribute] = {keptAfterReads, keptText};
      return real_.write(supply, attribute, word);
    }
    if (ignoredWrites > 0) {
      --ignoredWrites;
      return 0;
    }
    if (revertAfterReads >= 0) {
      before_ = real_.read(supply, attribute).text;
      readsSinceWrite_ = 0;
    }
    if (listsWhatItTakes && attribute == kBehaviour) {
      std::string listed;
      for (const char* offered : {"auto", "inhibit-charge", "force-discharge"}) {
        if (!listed.empty()) listed += ' ';
        listed += word == offered ? "[" + std::string(offered) + "]" : std::string(offered);
      }
      return real_.write(supply, attribute, listed + "\n");
    }
    return real_.write(supply, attribute, word);
  }

  mutable SysfsAttributes real_;
  mutable std::optional<std::string> before_;
  mutable int readsSinceWrite_ = 0;
  mutable std::map<std::string, std::pair<int, std::string>> kept_;  // reads to go, value
};

// A laptop with its charger and BAT0, and the hardware over them through
// the driver's answers.
struct Laptop {
  explicit Laptop(const Attrs& battery = kBattery, const Attrs& charger = kMainsOnline) {
    tree.supply("AC", charger);
    tree.supply("BAT0", battery);
    auto owned = std::make_unique<DriverAttributes>(tree.root());
    driver = owned.get();
    hardware = std::make_unique<PowerSupplyHardware>(std::move(owned), "BAT0");
  }
  Tree tree;
  DriverAttributes* driver = nullptr;
  std::unique_ptr<PowerSupplyHardware> hardware;
};

std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ControlError& error) {
    return error.message();
  }
  return "(no error)";
}

// ---- discovery -----------------------------------------------------------

struct DiscoveryCase {
  std::string what;
  std::vector<std::pair<std::string, Attrs>> supplies;
  std::string batteries;  // joined with ", "
  std::string error;      // ROOT stands for the tree's directory
};

std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Every system battery that offers any control is the machine's; one that
// offers none is described, with what it has.
TEST(DiscoveryTest, FindsEverySystemBatteryThatOffersAControl) {
  const Attrs device = with(kBattery, {{"scope", "Device"}});
  const Attrs inhibitOnly = with(kBattery, {{"charge_behaviour", "[auto] inhibit-charge"}});
  const Attrs bare = without(kBattery, "charge_behaviour");
  const std::string none = "This battery offers no control Varnelle can use: ";
  const std::vector<DiscoveryCase> cases = {
      {"nothing at all", {}, "", "No system battery in ROOT"},
      {"only a charger", {{"AC", kMainsOnline}}, "", "No system battery in ROOT (found: AC)"},
      {"one", {{"AC", kMainsOnline}, {"BAT0", kBattery}}, "BAT0", ""},
      {"scope System said outright", {{"BAT0", with(kBattery, {{"scope", "System"}})}}, "BAT0", ""},
      {"the active value is force-discharge",
       {{"BAT0", with(kBattery, {{"charge_behaviour", "auto [force-discharge]"}})}},
       "BAT0",
       ""},
      {"right after a write of auto, a fake tree shows the bare word",
       {{"BAT0", with(kBattery, {{"charge_behaviour", "auto"}})}},
       "BAT0",
       ""},
      {"a driver that offers auto alone",
       {{"BAT0", with(kBattery, {{"charge_behaviour", "[auto]"}})}},
       "",
       none + "BAT0 (charge_behaviour: [auto], no thresholds, no charge_types)"},
      {"two batteries are one machine", {{"BAT0", kBattery}, {"BAT1", kBattery}}, "BAT0, BAT1", ""},
      {"a HID battery is a peripheral's",
       {{"hid-0005:046D:B01A.0001-battery", kBattery}, {"BAT0", kBattery}},
       "BAT0",
       ""},
      {"only a HID battery",
       {{"hid-0005:046D:B01A.0001-battery", kBattery}},
       "",
       "No system battery in ROOT (found: hid-0005:046D:B01A.0001-battery)"},
      {"a Device-scope battery is a peripheral's",
       {{"ps-controller-battery", device}, {"BAT1", kBattery}},
       "BAT1",
       ""},
      {"only a Device-scope battery",
       {{"ps-controller-battery", device}},
       "",
       "No system battery in ROOT (found: ps-controller-battery)"},
      {"an inhibit alone", {{"BAT0", inhibitOnly}}, "BAT0", ""},
      {"inhibit-charge-awake alone (oxpec)",
       {{"BAT0", with(kBattery, {{"charge_behaviour", "[auto] inhibit-charge-awake"}})}},
       "BAT0",
       ""},
      {"the end threshold alone (asus-wmi)",
       {{"BAT0", with(bare, {{"charge_control_end_threshold", "100"}})}},
       "BAT0",
       ""},
      {"a limiting charge type alone (ideapad-laptop)",
       {{"BAT0", with(bare, {{"charge_types", "[Standard] Long_Life Fast"}})}},
       "BAT0",
       ""},
      {"charge types that limit nothing",
       {{"BAT0", with(bare, {{"charge_types", "[Standard] Fast"}})}},
       "",
       none + "BAT0 (no charge_behaviour, no thresholds, charge_types: [Standard] Fast)"},
      {"dell's thresholds without Custom hold under no type",
       {{"BAT0", with(bare, {{"charge_control_start_threshold", "50"},
                             {"charge_control_end_threshold", "90"},
                             {"charge_types", "[Standard] Adaptive"}})}},
       "",
       none + "BAT0 (no charge_behaviour, thresholds without a Custom charge type, "
              "charge_types: [Standard] Adaptive)"},
      {"without charge_behaviour",
       {{"BAT0", bare}},
       "",
       none + "BAT0 (no charge_behaviour, no thresholds, no charge_types)"},
      {"two that offer nothing",
       {{"BAT0", bare}, {"BAT1", with(kBattery, {{"charge_behaviour", "[auto]"}})}},
       "",
       "These batteries offer no control Varnelle can use: BAT0 (no charge_behaviour, no "
       "thresholds, no charge_types); BAT1 (charge_behaviour: [auto], no thresholds, no "
       "charge_types)"},
      {"one that offers a control beside one that offers none",
       {{"BAT0", bare}, {"BAT1", kBattery}},
       "BAT1",
       ""},
      {"a USB port and a UPS are no batteries",
       {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}},
        {"ups", {{"type", "UPS"}, {"charge_behaviour", "auto [force-discharge]"}}}},
       "",
       "No system battery in ROOT (found: ucsi-source-psy-USBC000:001, ups)"},
  };
  for (const DiscoveryCase& c : cases) {
    Tree tree;
    for (const auto& [name, attributes] : c.supplies) tree.supply(name, attributes);
    const Discovery found = discoverBattery(SysfsAttributes(tree.root()));
    std::string error = c.error;
    if (auto at = error.find("ROOT"); at != std::string::npos) error.replace(at, 4, tree.root());
    EXPECT_EQ(joinedNames(found.batteries), c.batteries) << c.what;
    EXPECT_EQ(found.error, error) << c.what;
  }
}

// A battery of no device (test_power's test_battery, registered without a
// parent) offers charge_behaviour, but nothing it switches reaches a
// charger: it is no system battery, neither to control nor to restore.
TEST(DiscoveryTest, ABatteryOfNoDeviceIsNoSystemBattery) {
  const Attrs off = with(kBattery, {{"charge_behaviour", "auto inhibit-charge [force-discharge]"}});
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, Attrs>> supplies;
    std::vector<std::string> orphans;  // supplies without a `device` link
    std::string battery;
    std::string error;  // ROOT stands for the tree's directory
  };
  const std::vector<Case> cases = {
      {"test_power's supplies alone",
       {{"test_ac", kMainsOnline}, {"test_battery", kBattery}, {"test_usb", kMainsOnline}},
       {"test_ac", "test_battery", "test_usb"},
       "",
       "No system battery in ROOT (found: test_ac, test_battery, test_usb)"},
      {"test_power beside a laptop's battery",
       {{"AC", kMainsOnline}, {"BAT0", kBattery}, {"test_battery", kBattery}},
       {"test_battery"},
       "BAT0",
       ""},
      {"the laptop's battery has its device", {{"BAT0", kBattery}}, {}, "BAT0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    for (const auto& [name, attributes] : c.supplies) tree.supply(name, attributes);
    for (const std::string& name : c.orphans) tree.orphan(name);
    const Discovery found = discoverBattery(SysfsAttributes(tree.root()));
    std::string error = c.error;
    if (auto at = error.find("ROOT"); at != std::string::npos) error.replace(at, 4, tree.root());
    EXPECT_EQ(joinedNames(found.batteries), c.battery);
    EXPECT_EQ(found.error, error);
  }

  // A restore leaves it as it is: it drains nothing, and the write would
  // only change a test module's state.
  Laptop laptop;
  laptop.tree.supply("test_battery", off);
  laptop.tree.orphan("test_battery");
  support::Capture err;
  EXPECT_TRUE(restore(*laptop.hardware));
  err.finish();
  EXPECT_EQ(activeBehaviour(laptop.tree.content("test_battery", "charge_behaviour")),
            "force-discharge");
  EXPECT_EQ(laptop.driver->written, (std::vector<std::string>{"charge_behaviour auto"}))
      << "only the own battery's switch";
}

TEST(DiscoveryTest, NamesWhatCouldNotBeRead) {
  Tree tree;
  const std::string missing = tree.path("none");
  EXPECT_EQ(discoverBattery(SysfsAttributes(missing)).error, "No system battery in " + missing);

  tree.supply("BAT0", kBattery);
  DriverAttributes driver(tree.root());
  driver.readErrors["BAT0/charge_behaviour"] = EIO;
  EXPECT_EQ(discoverBattery(driver).error,
            "This battery offers no control Varnelle can use: BAT0 (charge_behaviour unreadable: "
            "5, no thresholds, no charge_types)");
}

// ---- the switch ----------------------------------------------------------

TEST(ChargeBehaviourTest, ActiveValueOfTheKernelsListOrABareWord) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[auto] inhibit-charge force-discharge", "auto"},
      {"auto inhibit-charge [force-discharge]", "force-discharge"},
      {"auto [inhibit-charge]", "inhibit-charge"},
      {"force-discharge", "force-discharge"},
      {"auto", "auto"},
      {"", std::nullopt},
      {"auto force-discharge", std::nullopt},
      {"[auto] [force-discharge]", std::nullopt},
      {"[auto inhibit-charge", std::nullopt},
      {"auto]", std::nullopt},
      {"[]", std::nullopt},
      {"[[auto]]", std::nullopt},
  };
  for (const auto& [text, active] : cases) {
    EXPECT_EQ(activeBehaviour(text), active) << "'" << text << "'";
  }
}

TEST(PowerSupplyAdapterTest, ReadsTheInputStateFromChargeBehaviour) {
  struct Case {
    std::optional<std::string> value;  // nullopt: no attribute
    std::string expected;              // "on", "off" or the error
  };
  // The list the kernel shows at first and the bare words a write leaves
  // are read in the Hardware contract table (hardware_contract_test.cpp).
  const std::vector<Case> cases = {
      {"auto inhibit-charge [force-discharge]", "off"},
      // An inhibit is no force-discharge: the input is on.
      {"auto [inhibit-charge] force-discharge", "on"},
      {"auto [inhibit-charge-awake]", "on"},
      {"auto [bogus] force-discharge",
       "Unrecognized adapter control value auto [bogus] force-discharge"},
      {"garbage", "Unrecognized adapter control value garbage"},
      {"", "Unrecognized adapter control value \"\""},
      {std::nullopt, "No supported adapter control key"},
  };
  for (const Case& c : cases) {
    Laptop laptop;
    if (c.value) {
      laptop.tree.set("BAT0", "charge_behaviour", *c.value);
    } else {
      laptop.tree.remove("BAT0", "charge_behaviour");
    }
    std::string got;
    try {
      got = laptop.hardware->adapter() ? "on" : "off";
    } catch (const ControlError& error) {
      got = error.message();
    }
    EXPECT_EQ(got, c.expected) << c.value.value_or("(absent)");
  }
}

// That the switch goes both ways is the Hardware contract table's; here,
// that off is written only where it would change, and on every time (a
// cache may show auto while the firmware discharges).
// The daemon asks every step: a switch already where it is asked is left
// alone. Only a restore writes auto where it reads auto (below).
TEST(PowerSupplyAdapterTest, WritesOnlyWhenTheStateDiffers) {
  Laptop laptop;
  laptop.hardware->setAdapter(true);
  EXPECT_EQ(laptop.driver->writes, 0);

  laptop.hardware->setAdapter(false);
  EXPECT_EQ(laptop.driver->writes, 1);

  laptop.hardware->setAdapter(false);
  EXPECT_EQ(laptop.driver->writes, 1);

  laptop.hardware->setAdapter(true);
  laptop.hardware->setAdapter(true);
  EXPECT_EQ(laptop.driver->written, (std::vector<std::string>{"charge_behaviour force-discharge",
                                                              "charge_behaviour auto"}));
}

// A driver always shows its values. An empty charge_behaviour is a plain
// file caught between another writer's truncation and its write (the
// simulator's tree, where the daemon and the watchdog may both switch the
// input on before a sleep): it is looked at again before it is believed.
TEST(PowerSupplyAdapterTest, AnEmptyReadingIsLookedAtAgain) {
  Laptop laptop;
  laptop.driver->emptyReads = 2;
  EXPECT_TRUE(laptop.hardware->adapter());
  laptop.driver->emptyReads = 1000;
  EXPECT_THROW(laptop.hardware->adapter(), ControlError) << "one that stays empty is not";
}

TEST(PowerSupplyAdapterTest, FailuresGiveTheSmcPathsTexts) {
  struct Case {
    std::string what;
    std::vector<int> writeErrors;
    int ignoredWrites;
    bool failReadsAfterWrite;
    std::string error;
    int writes;
    bool storedDespiteError = false;
  };
  const std::vector<Case> cases = {
      {"the driver refuses the value", {EINVAL}, 0, false, "Adapter write/readback failed: 22", 1},
      {"no such device", {ENODEV}, 0, false, "Adapter write/readback failed: 19", 1},
      {"the read-back fails", {}, 0, true, "Adapter write/readback failed: 5", 1},
      {"the value reverts every time", {}, 3, false, "Adapter write/readback failed: -4", 3},
      {"the value reverts twice, then takes", {}, 2, false, "(no error)", 3},
      // A slow embedded controller (thinkpad_acpi gives up with EIO when the
      // value has not taken 500 ms after the write): not taken yet.
      {"a slow controller, then taken", {EIO}, 0, false, "(no error)", 2},
      {"busy twice, then taken", {EBUSY, EAGAIN}, 0, false, "(no error)", 3},
      {"timed out, then taken", {ETIMEDOUT}, 0, false, "(no error)", 2},
      {"failing every time", {EIO, EIO, EIO}, 0, false, "Adapter write/readback failed: 5", 3},
      {"timing out every time",
       {ETIMEDOUT, ETIMEDOUT, ETIMEDOUT},
       0,
       false,
       "Adapter write/readback failed: 110",
       3},
      {"slow, then refused", {EIO, EINVAL}, 0, false, "Adapter write/readback failed: 22", 2},
      {"slow, then the value reverts",
       {EIO, 0, 0},
       2,
       false,
       "Adapter write/readback failed: -4",
       3},
      // The value shows although the driver said it could not: a slow
      // controller that took it late, or a cache that took it while the
      // firmware did not. Only a write that returns 0 settles it: written
      // again.
      {"taken late", {EIO}, 0, false, "(no error)", 2, true},
  };
  for (const Case& c : cases) {
    Laptop laptop;
    laptop.driver->writeErrors = c.writeErrors;
    laptop.driver->storedDespiteError = c.storedDespiteError;
    laptop.driver->ignoredWrites = c.ignoredWrites;
    laptop.driver->failReadsAfterWrite = c.failReadsAfterWrite;
    EXPECT_EQ(failureOf([&] { laptop.hardware->setAdapter(false); }), c.error) << c.what;
    EXPECT_EQ(laptop.driver->writes, c.writes) << c.what;
    if (!c.failReadsAfterWrite) {
      EXPECT_EQ(laptop.hardware->adapter(), c.error != "(no error)") << c.what;
    }
  }
}

// The word written reads back bare for a moment, then the driver's old list
// is back: switching the input on must not count as done (a restore that
// says so would leave the input off).
TEST(PowerSupplyAdapterTest, AValueTurnedDownAfterTheWriteIsNotTakenForDone) {
  Laptop laptop(with(kBattery, {{"charge_behaviour", "auto inhibit-charge [force-discharge]"}}));
  laptop.driver->revertAfterReads = 1;
  EXPECT_EQ(failureOf([&] { laptop.hardware->setAdapter(true); }),
            "Adapter write/readback failed: -4");
  EXPECT_FALSE(laptop.hardware->adapter());

  // A store that keeps the word as written (a driver's cache) is believed.
  Laptop cached(with(kBattery, {{"charge_behaviour", "auto inhibit-charge [force-discharge]"}}));
  EXPECT_EQ(failureOf([&] { cached.hardware->setAdapter(true); }), "(no error)");
  EXPECT_EQ(cached.tree.content("BAT0", "charge_behaviour"), "auto");
}

// Every wait for a value to settle goes through the wait the hardware was
// given (the daemon's ends early on a terminating signal), none past it; a
// wait cut short at once still reads the value back before it is believed.
TEST(PowerSupplyAdapterTest, EveryWaitForAValueToSettleIsTheOneGiven) {
  Laptop laptop(with(kBattery, {{"charge_control_end_threshold", "100"}}));
  std::vector<double> waits;
  PowerSupplyHardware hardware(std::make_unique<SysfsAttributes>(laptop.tree.root()), "BAT0",
                               [&](double seconds) { waits.push_back(seconds); });
  // The tree keeps the word as written, bare: looked at again four times.
  hardware.setAdapter(false);
  EXPECT_EQ(waits, (std::vector<double>{0.05, 0.05, 0.05, 0.05}));
  EXPECT_FALSE(hardware.adapter());

  waits.clear();
  hardware.setThresholds(ChargeThresholds{std::nullopt, 80});
  EXPECT_EQ(waits, (std::vector<double>{0.05})) << "the value read back as written, once more";
}

// A charge type written reads back bare where the attribute is a plain file
// (the simulator's tree): looked at again before anyone reads it, so that
// the step after the write does not find the driver's answer unreadable.
TEST(PowerSupplyChargeTypeTest, ABareWordAfterTheWriteIsLookedAtAgain) {
  Laptop laptop(
      with(without(kBattery, "charge_behaviour"), {{"charge_types", "[Standard] Long_Life Fast"}}));
  std::vector<double> waits;
  PowerSupplyHardware hardware(std::make_unique<SysfsAttributes>(laptop.tree.root()), "BAT0",
                               [&](double seconds) { waits.push_back(seconds); });
  hardware.setChargeType("Long_Life");
  EXPECT_EQ(waits, (std::vector<double>{0.05, 0.05, 0.05}));
}

TEST(PowerSupplyAdapterTest, AnUnreadableStateEndsItBeforeAnyWrite) {
  Laptop laptop(with(kBattery, {{"charge_behaviour", "auto [bogus] force-discharge"}}));
  EXPECT_EQ(failureOf([&] { laptop.hardware->setAdapter(true); }),
            "Unrecognized adapter control value auto [bogus] force-discharge");
  EXPECT_EQ(laptop.driver->writes, 0);
}

// On is auto, normal charging: an inhibit shown is written over, as a
// restore would.
TEST(PowerSupplyAdapterTest, OnIsAutoOverAnInhibit) {
  Laptop laptop(with(kBattery, {{"charge_behaviour", "auto [inhibit-charge] force-discharge"}}));
  EXPECT_TRUE(laptop.hardware->adapter());
  laptop.hardware->setAdapter(true);
  EXPECT_EQ(laptop.driver->written, (std::vector<std::string>{"charge_behaviour auto"}));
}

// A driver that answers from its own cache: the cache takes the value
// before the firmware is asked, and the firmware's refusal comes back as
// EIO, ETIMEDOUT or EBUSY (cros_chctl_psy_ext_set_prop, the EC's answers
// through cros_ec_error_map; lwmi_psy_ext_set_prop). The file then shows
// the value whatever the firmware did: an errored write is written again,
// and only one that returns 0 counts, for the switch and the thresholds.
TEST(PowerSupplyCachingDriverTest, AWriteThatErredIsWrittenAgain) {
  const Attrs off = with(kBattery, {{"charge_behaviour", "auto inhibit-charge [force-discharge]"}});
  struct Case {
    std::string what;
    Attrs battery;
    std::vector<int> refusals;  // the firmware's answers, in turn
    std::function<void(PowerSupplyHardware&)> call;
    std::string error;
    std::string attribute;  // what the firmware took at the end ("" none)
    std::string firmware;
    int writes;
  };
  const auto off_ = [](PowerSupplyHardware& hw) { hw.setAdapter(false); };
  const auto on = [](PowerSupplyHardware& hw) { hw.setAdapter(true); };
  const auto thresholds = [](PowerSupplyHardware& hw) { hw.setThresholds({41, std::nullopt}); };
  const std::vector<Case> cases = {
      {"switched off, refused once",
       kBattery,
       {EIO},
       off_,
       "(no error)",
       kBehaviour,
       "force-discharge",
       2},
      {"switched on, refused twice",
       off,
       {EIO, ETIMEDOUT},
       on,
       "(no error)",
       kBehaviour,
       "auto",
       3},
      {"switched on, refused every time",
       off,
       {EBUSY, EBUSY, EBUSY},
       on,
       "Adapter write/readback failed: 16",
       "",
       "",
       3},
      {"a threshold, refused once",
       with(kBattery,
            {{"charge_control_start_threshold", "95"}, {"charge_control_end_threshold", "100"}}),
       {EIO},
       thresholds,
       "(no error)",
       "charge_control_start_threshold",
       "41\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Laptop laptop(c.battery);
    laptop.driver->storedDespiteError = true;
    laptop.driver->writeErrors = c.refusals;
    EXPECT_EQ(failureOf([&] { c.call(*laptop.hardware); }), c.error);
    EXPECT_EQ(laptop.driver->writes, c.writes);
    if (c.attribute.empty()) {
      EXPECT_TRUE(laptop.driver->firmware.empty());
    } else {
      EXPECT_EQ(laptop.driver->firmware["BAT0/" + c.attribute], c.firmware);
    }
  }
}

// lenovo-wmi-other's cache starts as auto whenever the driver loads
// (devm_kzalloc in lwmi_other_probe; lwmi_psy_ext_get_prop answers from
// it), whatever the firmware does: a restore that reads auto writes auto
// all the same, on its own battery and on every other system battery that
// offers the switch, and says nothing of it (nothing was seen off).
TEST(PowerSupplyCachingDriverTest, ARestoreWritesAutoEvenWhereItReadsAuto) {
  Laptop laptop;
  laptop.driver->firmware["BAT0/charge_behaviour"] = "force-discharge";
  EXPECT_TRUE(restore(*laptop.hardware));
  EXPECT_EQ(laptop.driver->firmware["BAT0/charge_behaviour"], "auto");

  Tree tree;
  tree.supply("AC", kMainsOnline);
  for (const char* name : {"BAT0", "BAT1"}) tree.supply(name, kBattery);
  tree.supply("hid-mouse-battery", kBattery);
  auto owned = std::make_unique<DriverAttributes>(tree.root());
  DriverAttributes& driver = *owned;
  PowerSupplyHardware hardware(std::move(owned), "BAT0");
  support::Capture err;
  EXPECT_TRUE(restore(hardware));
  EXPECT_TRUE(err.messages().empty());
  err.finish();
  EXPECT_EQ(driver.firmware,
            (std::map<std::string, std::string>{{"BAT0/charge_behaviour", "auto"},
                                                {"BAT1/charge_behaviour", "auto"}}))
      << "a peripheral's battery is left alone";
}

// ---- restore: every battery's switch ----------------------------------------

// restore() over BAT0's hardware puts every system battery that shows
// force-discharge back to auto, however many there are, and says which; a
// guard calls it every pass, so a second pass writes auto again where it
// reads auto (a cache's auto proves nothing) and logs only the failures.
TEST(PowerSupplyRestoreTest, SwitchesEveryBatteryBack) {
  const Attrs on = kBattery;
  const Attrs off = with(kBattery, {{"charge_behaviour", "auto inhibit-charge [force-discharge]"}});
  const Attrs inhibiting = with(kBattery, {{"charge_behaviour", "auto [inhibit-charge]"}});
  const Attrs peripheral = with(off, {{"scope", "Device"}});
  const std::string refused = "Adapter write/readback failed: 22";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, Attrs>> supplies;  // beside AC
    std::vector<std::string> refusing;                    // charge_behaviour writes refused
    bool restored;
    std::vector<std::string> logged;           // the first pass
    std::vector<std::string> loggedAgain;      // the second
    std::map<std::string, std::string> after;  // the active value, both passes
  };
  // One battery restored from on and from off, twice, is the Hardware
  // contract table's; here, what it logs and the batteries beside it.
  const std::vector<Case> cases = {
      {"one battery, off, switched without a word",
       {{"BAT0", off}},
       {},
       true,
       {},
       {},
       {{"BAT0", "auto"}}},
      {"one battery that refuses",
       {{"BAT0", off}},
       {"BAT0"},
       false,
       {"RECOVERY FAILED: " + refused},
       {"RECOVERY FAILED: " + refused},
       {{"BAT0", "force-discharge"}}},
      {"two, both on",
       {{"BAT0", on}, {"BAT1", on}},
       {},
       true,
       {},
       {},
       {{"BAT0", "auto"}, {"BAT1", "auto"}}},
      {"two, both in force-discharge",
       {{"BAT0", off}, {"BAT1", off}},
       {},
       true,
       {"Input switched back on at BAT0", "Input switched back on at BAT1"},
       {},
       {{"BAT0", "auto"}, {"BAT1", "auto"}}},
      {"a second appeared in force-discharge",
       {{"BAT0", on}, {"BAT1", off}},
       {},
       true,
       {"Input switched back on at BAT1"},
       {},
       {{"BAT0", "auto"}, {"BAT1", "auto"}}},
      {"three, the second and third in force-discharge",
       {{"BAT0", on}, {"BAT1", off}, {"BAT2", off}},
       {},
       true,
       {"Input switched back on at BAT1", "Input switched back on at BAT2"},
       {},
       {{"BAT0", "auto"}, {"BAT1", "auto"}, {"BAT2", "auto"}}},
      {"the second refuses, the first stays switched",
       {{"BAT0", off}, {"BAT1", off}},
       {"BAT1"},
       false,
       {"Input switched back on at BAT0", "RECOVERY FAILED: BAT1: " + refused},
       {"RECOVERY FAILED: BAT1: " + refused},
       {{"BAT0", "auto"}, {"BAT1", "force-discharge"}}},
      {"the own refuses, the second is switched all the same",
       {{"BAT0", off}, {"BAT1", off}},
       {"BAT0"},
       false,
       {"RECOVERY FAILED: BAT0: " + refused, "Input switched back on at BAT1"},
       {"RECOVERY FAILED: " + refused},
       {{"BAT0", "force-discharge"}, {"BAT1", "auto"}}},
      {"a peripheral's battery is not the machine's",
       {{"BAT0", on},
        {"hid-34:88:5d:7a:21:0c-battery", off},
        {"ps-controller-battery", peripheral}},
       {},
       true,
       {},
       {},
       {{"BAT0", "auto"},
        {"hid-34:88:5d:7a:21:0c-battery", "force-discharge"},
        {"ps-controller-battery", "force-discharge"}}},
      {"a UPS is no battery",
       {{"BAT0", on}, {"ups", with(off, {{"type", "UPS"}})}},
       {},
       true,
       {},
       {},
       {{"BAT0", "auto"}, {"ups", "force-discharge"}}},
      // An inhibit left on is the input off for every guard: the battery
      // never charges, and once unplugged the machine drains it.
      {"its own battery left inhibiting is written auto",
       {{"BAT0", inhibiting}},
       {},
       true,
       {},
       {},
       {{"BAT0", "auto"}}},
      {"its own battery left inhibiting awake is written auto",
       {{"BAT0", with(kBattery, {{"charge_behaviour", "auto [inhibit-charge-awake]"}})}},
       {},
       true,
       {},
       {},
       {{"BAT0", "auto"}}},
      {"another battery left inhibiting is switched back",
       {{"BAT0", on}, {"BAT1", inhibiting}},
       {},
       true,
       {"Input switched back on at BAT1"},
       {},
       {{"BAT0", "auto"}, {"BAT1", "auto"}}},
      {"another battery that offers an inhibit alone, left on",
       {{"BAT0", on}, {"BAT1", with(kBattery, {{"charge_behaviour", "auto [inhibit-charge]"}})}},
       {},
       true,
       {"Input switched back on at BAT1"},
       {},
       {{"BAT0", "auto"}, {"BAT1", "auto"}}},
      {"another battery left inhibiting awake, alone offered",
       {{"BAT0", on},
        {"BAT1", with(kBattery, {{"charge_behaviour", "auto [inhibit-charge-awake]"}})}},
       {},
       true,
       {"Input switched back on at BAT1"},
       {},
       {{"BAT0", "auto"}, {"BAT1", "auto"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    tree.supply("AC", kMainsOnline);
    for (const auto& [name, attributes] : c.supplies) tree.supply(name, attributes);
    auto owned = std::make_unique<DriverAttributes>(tree.root());
    DriverAttributes& driver = *owned;
    driver.listsWhatItTakes = true;
    for (const std::string& name : c.refusing) driver.refusals[name + "/charge_behaviour"] = EINVAL;
    PowerSupplyHardware hardware(std::move(owned), "BAT0");

    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "first pass" : "second pass");
      const int writesBefore = driver.writes;
      support::Capture err;
      bool result = !c.restored;
      EXPECT_NO_THROW(result = restore(hardware));
      const std::vector<std::string> logged = err.messages();
      err.finish();
      EXPECT_EQ(result, c.restored);
      EXPECT_EQ(logged, pass == 0 ? c.logged : c.loggedAgain);
      for (const auto& [name, active] : c.after) {
        EXPECT_EQ(activeBehaviour(tree.content(name, "charge_behaviour")), active) << name;
      }
      // Every pass writes auto once to each system battery's switch that
      // shows auto or force-discharge, and nothing else; one that refuses
      // is tried each pass.
      if (pass == 1 && c.refusing.empty()) {
        const auto autos = std::count_if(c.after.begin(), c.after.end(),
                                         [](const auto& at) { return at.second == "auto"; });
        EXPECT_EQ(
            std::vector<std::string>(driver.written.begin() + writesBefore, driver.written.end()),
            std::vector<std::string>(autos, "charge_behaviour auto"));
      }
    }
  }
}

// Before sleep the same restore runs: an inhibit, of either word, on its
// own battery or another, is written auto before the machine may sleep.
TEST(PowerSupplyRestoreTest, BeforeSleepAnInhibitIsWrittenAuto) {
  for (const char* shown :
       {"auto [inhibit-charge] force-discharge", "auto [inhibit-charge-awake]"}) {
    SCOPED_TRACE(shown);
    Tree tree;
    tree.supply("AC", kMainsOnline);
    tree.supply("BAT0", with(kBattery, {{"charge_behaviour", shown}}));
    tree.supply("BAT1", with(kBattery, {{"charge_behaviour", shown}}));
    auto owned = std::make_unique<DriverAttributes>(tree.root());
    owned->listsWhatItTakes = true;
    PowerSupplyHardware hardware(std::move(owned), "BAT0");
    support::Capture err;
    double clock = 0;
    EXPECT_TRUE(restoreBeforeSleep(
        hardware, 1.0, RetryTime{[&] { return clock; }, [&](double s) { clock += s; }}));
    err.finish();
    EXPECT_EQ(activeBehaviour(tree.content("BAT0", "charge_behaviour")), "auto");
    EXPECT_EQ(activeBehaviour(tree.content("BAT1", "charge_behaviour")), "auto");
  }
}

// ---- the reading ---------------------------------------------------------

TEST(PowerSupplyReadingTest, EachDriverFamily) {
  struct Case {
    std::string what;
    Attrs battery;
    int64_t currentMA;
    bool charging;
    bool externalUsable;
  };
  const std::vector<Case> cases = {
      {"signed, discharging", kBattery, -1500, false, false},
      {"signed, charging", with(kBattery, {{"status", "Charging"}, {"current_now", "2000000"}}),
       2000, true, true},
      {"unsigned magnitude, discharging", with(kBattery, {{"current_now", "1500000"}}), -1500,
       false, false},
      {"unsigned, not charging", with(kBattery, {{"status", "Not charging"}, {"current_now", "0"}}),
       0, false, true},
      {"full", with(kBattery, {{"status", "Full"}, {"current_now", "0"}}), 0, false, true},
      {"power only, discharging",
       with(without(kBattery, "current_now"), {{"power_now", "15000000"}}), -1250, false, false},
      {"power only, charging",
       with(without(kBattery, "current_now"), {{"power_now", "24000000"}, {"status", "Charging"}}),
       2000, true, true},
      {"half a milliampere rounds away from zero",
       with(kBattery, {{"status", "Charging"}, {"current_now", "500"}}), 1, true, true},
      {"and below zero too", with(kBattery, {{"current_now", "-1500500"}}), -1501, false, false},
      {"just under 30 A", with(kBattery, {{"current_now", "-29999000"}}), -29999, false, false},
  };
  for (const Case& c : cases) {
    Laptop laptop(c.battery);
    const Reading reading = laptop.hardware->read();
    EXPECT_EQ(reading.percent, 64) << c.what;
    EXPECT_TRUE(reading.physical) << c.what;
    EXPECT_TRUE(reading.adapterEnabled) << c.what;
    EXPECT_EQ(reading.charging, c.charging) << c.what;
    EXPECT_EQ(reading.currentMA, c.currentMA) << c.what;
    EXPECT_EQ(reading.externalUsable, c.externalUsable) << c.what;
    EXPECT_EQ(reading.inputMW, std::nullopt) << c.what;
  }
}

TEST(PowerSupplyReadingTest, ChargersOnline) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, Attrs>> chargers;
    bool physical;
  };
  const std::vector<Case> cases = {
      {"Mains online", {{"AC", kMainsOnline}}, true},
      {"Mains offline", {{"AC", {{"type", "Mains"}, {"online", "0"}}}}, false},
      {"USB online", {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}}}, true},
      {"USB online, programmable voltage", {{"usb", {{"type", "USB"}, {"online", "2"}}}}, true},
      {"USB offline", {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "0"}}}}, false},
      {"an older kernel's USB-C type", {{"typec", {{"type", "USB_C"}, {"online", "1"}}}}, true},
      {"one of several",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"usb", {{"type", "USB"}, {"online", "1"}}}},
       true},
      {"no charger at all", {}, false},
      {"a UPS is no charger", {{"ups", {{"type", "UPS"}, {"online", "1"}}}}, false},
  };
  for (const Case& c : cases) {
    Tree tree;
    tree.supply("BAT0", with(kBattery, {{"status", "Not charging"}}));
    for (const auto& [name, attributes] : c.chargers) tree.supply(name, attributes);
    PowerSupplyHardware hardware(std::make_unique<SysfsAttributes>(tree.root()), "BAT0");
    const Reading reading = hardware.read();
    EXPECT_EQ(reading.physical, c.physical) << c.what;
    EXPECT_EQ(reading.externalUsable, c.physical) << c.what;
  }
}

// A supply's type does not change while it is registered: each is read
// once, when the supply is first listed; one that comes later is read when
// it comes (a USB-C charger plugged in registers a supply of its own).
TEST(PowerSupplyReadingTest, EachSuppliesTypeIsReadOnce) {
  Laptop laptop;
  EXPECT_TRUE(laptop.hardware->read().physical);
  EXPECT_EQ(laptop.driver->typeReads, 2) << "AC and BAT0";
  laptop.hardware->read();
  laptop.tree.set("AC", "online", "0");
  EXPECT_FALSE(laptop.hardware->read().physical) << "online is read every time";
  EXPECT_EQ(laptop.driver->typeReads, 2);

  laptop.tree.supply("ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}});
  EXPECT_TRUE(laptop.hardware->read().physical) << "a charger that came later";
  EXPECT_EQ(laptop.driver->typeReads, 3);

  // Gone, and back under the same name as something else: read afresh.
  std::filesystem::remove_all(laptop.tree.root() + "/ucsi-source-psy-1");
  EXPECT_FALSE(laptop.hardware->read().physical);
  laptop.tree.supply("ucsi-source-psy-1", {{"type", "Battery"}, {"online", "1"}});
  EXPECT_FALSE(laptop.hardware->read().physical);
  EXPECT_EQ(laptop.driver->typeReads, 4);
}

TEST(PowerSupplyReadingTest, RefusesWhatItCannotTrust) {
  const std::string percent = "Battery percentage outside 0\u2026100";
  const std::string missing = "Battery sensors missing";
  const std::string telemetry = "Direct battery/input-power telemetry unavailable or invalid";
  struct Case {
    std::string what;
    Attrs battery;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"capacity 101", with(kBattery, {{"capacity", "101"}}), percent},
      {"capacity -1", with(kBattery, {{"capacity", "-1"}}), percent},
      {"capacity abc", with(kBattery, {{"capacity", "abc"}}), missing},
      {"capacity empty", with(kBattery, {{"capacity", ""}}), missing},
      {"no capacity", without(kBattery, "capacity"), missing},
      {"no status", without(kBattery, "status"), missing},
      {"a status the kernel does not give", with(kBattery, {{"status", "Charging!"}}), missing},
      {"no current and no power", without(kBattery, "current_now"), telemetry},
      {"current abc", with(kBattery, {{"current_now", "abc"}}), telemetry},
      {"30 A", with(kBattery, {{"current_now", "30000000"}}), telemetry},
      {"-30 A", with(kBattery, {{"current_now", "-30000000"}}), telemetry},
      {"power without voltage",
       without(with(without(kBattery, "current_now"), {{"power_now", "15000000"}}), "voltage_now"),
       telemetry},
      {"zero voltage",
       with(without(kBattery, "current_now"), {{"power_now", "15000000"}, {"voltage_now", "0"}}),
       telemetry},
      {"negative voltage",
       with(without(kBattery, "current_now"),
            {{"status", "Charging"}, {"power_now", "15000000"}, {"voltage_now", "-12000000"}}),
       telemetry},
      {"the percentage is judged before the current",
       with(kBattery, {{"capacity", "101"}, {"current_now", "abc"}}), percent},
      {"the adapter is read last, after a good reading",
       with(kBattery, {{"charge_behaviour", "garbage"}}),
       "Unrecognized adapter control value garbage"},
  };
  for (const Case& c : cases) {
    Laptop laptop(c.battery);
    EXPECT_EQ(failureOf([&] { laptop.hardware->read(); }), c.error) << c.what;
  }
}

TEST(PowerSupplyReadingTest, UnreadableAttributes) {
  struct Case {
    std::string attribute;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"AC/online", "Physical connection signal AC/online unavailable: 5"},
      {"BAT0/status", "Battery sensors missing"},
      {"BAT0/capacity", "Battery sensors missing"},
      {"BAT0/current_now", "Direct battery/input-power telemetry unavailable or invalid"},
      {"BAT0/charge_behaviour", "No supported adapter control key"},
  };
  for (const Case& c : cases) {
    Laptop laptop;
    laptop.driver->readErrors[c.attribute] = EIO;
    EXPECT_EQ(failureOf([&] { laptop.hardware->read(); }), c.error) << c.attribute;
  }

  Laptop garbled(kBattery, {{"type", "Mains"}, {"online", "yes"}});
  EXPECT_EQ(failureOf([&] { garbled.hardware->read(); }),
            "Physical connection signal AC/online unavailable: yes");
}

TEST(PowerSupplyReadingTest, ReadsAfreshEveryTime) {
  Laptop laptop;
  EXPECT_EQ(laptop.hardware->read().percent, 64);
  laptop.tree.set("BAT0", "capacity", "65");
  laptop.tree.set("AC", "online", "0");
  const Reading later = laptop.hardware->read();
  EXPECT_EQ(later.percent, 65);
  EXPECT_FALSE(later.physical);
}

// ---- the firmware's thresholds -------------------------------------------

constexpr const char* kStart = "charge_control_start_threshold";
constexpr const char* kEnd = "charge_control_end_threshold";

// A battery with these threshold attributes; nullopt: it lacks that one.
Attrs withThresholds(std::optional<std::string> start, std::optional<std::string> end) {
  Attrs battery = kBattery;
  if (start) battery.emplace_back(kStart, *start);
  if (end) battery.emplace_back(kEnd, *end);
  return battery;
}

// "41/80", "-/80" for an absent one, "none" when there are none.
std::string shown(const std::optional<ChargeThresholds>& thresholds) {
  if (!thresholds) return "none";
  auto one = [](const std::optional<int64_t>& value) {
    return value ? std::to_string(*value) : std::string("-");
  };
  return one(thresholds->start) + "/" + one(thresholds->end);
}

// What the tree's files hold, in the same form.
std::string heldInTree(const Tree& tree) {
  auto one = [&](const char* attribute) {
    if (::access(tree.path(std::string("BAT0/") + attribute).c_str(), F_OK) != 0) {
      return std::string("-");
    }
    std::string text = tree.content("BAT0", attribute);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  return one(kStart) + "/" + one(kEnd);
}

TEST(PowerSupplyThresholdsTest, ReadsWhatTheBatteryOffers) {
  const std::string unreadableEnd = "Unreadable charge threshold charge_control_end_threshold: ";
  struct Case {
    std::string what;
    Attrs battery;
    std::string expected;  // shown(), or the error
    int endReadError = 0;
  };
  const std::vector<Case> cases = {
      {"neither", kBattery, "none"},
      {"both", withThresholds("95", "100"), "95/100"},
      {"the end only", withThresholds(std::nullopt, "80"), "-/80"},
      {"the start only", withThresholds("40", std::nullopt), "40/-"},
      {"the extremes", withThresholds("0", "100"), "0/100"},
      {"blanks around the value", withThresholds(" \t40 ", "  80\r"), "40/80"},
      {"above 100", withThresholds("40", "101"), unreadableEnd + "101"},
      {"below 0", withThresholds("40", "-1"), unreadableEnd + "-1"},
      {"a word", withThresholds("40", "abc"), unreadableEnd + "abc"},
      {"empty", withThresholds("40", ""), unreadableEnd + "\"\""},
      {"two numbers", withThresholds("40", "8 0"), unreadableEnd + "8 0"},
      {"hexadecimal", withThresholds("40", "0x50"), unreadableEnd + "0x50"},
      {"a sign", withThresholds("40", "+80"), unreadableEnd + "+80"},
      {"a unit", withThresholds("40", "80%"), unreadableEnd + "80%"},
      {"a bad start is named as such", withThresholds("x", "80"),
       "Unreadable charge threshold charge_control_start_threshold: x"},
      // A hostile driver value: nothing unprintable reaches the message,
      // and no more than 32 characters of it.
      {"a line of its own", withThresholds("40", "80\nERROR forged\x1b[2J\\"),
       unreadableEnd + "80\\x0aERROR forged\\x1b[2J\\\\"},
      {"not ASCII", withThresholds("40", "8\xc3\xa9"), unreadableEnd + "8\\xc3\\xa9"},
      {"a long value", withThresholds("40", std::string(40, 'A')),
       unreadableEnd + std::string(32, 'A') + "\u2026"},
      {"unreadable", withThresholds("40", "80"), unreadableEnd + "5", EIO},
      {"unreadable, with no start", withThresholds(std::nullopt, "80"), unreadableEnd + "13",
       EACCES},
  };
  for (const Case& c : cases) {
    Laptop laptop(c.battery);
    if (c.endReadError != 0)
      laptop.driver->readErrors[std::string("BAT0/") + kEnd] = c.endReadError;
    std::string got;
    try {
      got = shown(laptop.hardware->thresholds());
    } catch (const ControlError& error) {
      got = error.message();
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// thinkpad_acpi (tpacpi_battery_store): start 0..99, end 1..100, and never
// a start above the end; start = end is taken.
int thinkpad(const Tree& tree, const std::string& attribute, int64_t value, int64_t*) {
  int64_t start = std::stoll(tree.content("BAT0", kStart));
  int64_t end = std::stoll(tree.content("BAT0", kEnd));
  (attribute == kStart ? start : end) = value;
  return start >= 0 && start <= 99 && end >= 1 && end <= 100 && start <= end ? 0 : EINVAL;
}

// A driver that takes 80 or 100 alone for the end, rounding up.
int snapsTo80Or100(const Tree&, const std::string&, int64_t value, int64_t* kept) {
  *kept = value <= 80 ? 80 : 100;
  return 0;
}

TEST(PowerSupplyThresholdsTest, WritesWhatChangedInAnOrderTheDriverTakes) {
  using Rule = std::function<int(const Tree&, const std::string&, int64_t, int64_t*)>;
  const Rule takesAll = [](const Tree&, const std::string&, int64_t, int64_t*) { return 0; };
  auto refuses = [](const char* which, int error) -> Rule {
    return [which, error](const Tree&, const std::string& attribute, int64_t, int64_t*) {
      return attribute == which ? error : 0;
    };
  };
  const std::string start = std::string(kStart) + " ";
  const std::string end = std::string(kEnd) + " ";
  struct Case {
    std::string what;
    Attrs battery;
    Rule rule;
    ChargeThresholds wanted;
    std::string result;  // shown() of what is returned, or the error
    std::vector<std::string> written;
    std::string held;  // what the tree holds afterwards
    int keptAfterReads = 0;
  };
  const std::vector<Case> cases = {
      {"going down: the start first",
       withThresholds("95", "100"),
       thinkpad,
       {41, 80},
       "41/80",
       {start + "41\n", end + "80\n"},
       "41/80"},
      {"going up past the end held now: the end first",
       withThresholds("41", "80"),
       thinkpad,
       {95, 100},
       "95/100",
       {end + "100\n", start + "95\n"},
       "95/100"},
      {"a start equal to the end held now: the end first",
       withThresholds("41", "80"),
       thinkpad,
       {80, 90},
       "80/90",
       {end + "90\n", start + "80\n"},
       "80/90"},
      {"both below the start held now: the start first",
       withThresholds("41", "80"),
       thinkpad,
       {20, 30},
       "20/30",
       {start + "20\n", end + "30\n"},
       "20/30"},
      {"only what differs",
       withThresholds("41", "80"),
       thinkpad,
       {41, 90},
       "41/90",
       {end + "90\n"},
       "41/90"},
      {"nothing differs", withThresholds("41", "80"), thinkpad, {41, 80}, "41/80", {}, "41/80"},
      {"an absent wanted value is left alone",
       withThresholds("41", "80"),
       takesAll,
       {std::nullopt, 90},
       "41/90",
       {end + "90\n"},
       "41/90"},
      {"and the other way round",
       withThresholds("41", "80"),
       takesAll,
       {50, std::nullopt},
       "50/80",
       {start + "50\n"},
       "50/80"},
      {"a battery with the end only",
       withThresholds(std::nullopt, "100"),
       takesAll,
       {41, 80},
       "-/80",
       {end + "80\n"},
       "-/80"},
      {"a battery with neither", kBattery, takesAll, {41, 80}, "-/-", {}, "-/-"},
      {"a snapped value, shown at once",
       withThresholds(std::nullopt, "100"),
       snapsTo80Or100,
       {std::nullopt, 75},
       "-/80",
       {end + "75\n"},
       "-/80"},
      {"a snapped value, shown a moment after the write",
       withThresholds(std::nullopt, "100"),
       snapsTo80Or100,
       {41, 75},
       "-/80",
       {end + "75\n"},
       "-/80",
       1},
      {"snapped up",
       withThresholds(std::nullopt, "80"),
       snapsTo80Or100,
       {std::nullopt, 85},
       "-/100",
       {end + "85\n"},
       "-/100",
       1},
      {"a refused first write leaves everything",
       withThresholds("95", "100"),
       refuses(kStart, EINVAL),
       {41, 80},
       "Charge threshold refused: charge_control_start_threshold 41: Invalid argument",
       {start + "41\n"},
       "95/100"},
      {"a refused second write keeps the first",
       withThresholds("41", "80"),
       refuses(kStart, EACCES),
       {95, 100},
       "Charge threshold refused: charge_control_start_threshold 95: Permission denied",
       {end + "100\n", start + "95\n"},
       "41/100"},
      {"a controller that stays slow is given three attempts",
       withThresholds("41", "80"),
       refuses(kStart, EIO),
       {95, 100},
       "Charge threshold refused: charge_control_start_threshold 95: Input/output error",
       {end + "100\n", start + "95\n", start + "95\n", start + "95\n"},
       "41/100"},
  };
  for (const Case& c : cases) {
    Laptop laptop(c.battery);
    laptop.driver->thresholdRule = [&](const std::string& attribute, int64_t value, int64_t* kept) {
      return c.rule(laptop.tree, attribute, value, kept);
    };
    laptop.driver->keptAfterReads = c.keptAfterReads;
    std::string got;
    try {
      got = shown(laptop.hardware->setThresholds(c.wanted));
    } catch (const ControlError& error) {
      got = error.message();
    }
    EXPECT_EQ(got, c.result) << c.what;
    EXPECT_EQ(laptop.driver->written, c.written) << c.what;
    EXPECT_EQ(heldInTree(laptop.tree), c.held) << c.what;
  }
}

// A write a slow controller answers with EIO, EBUSY, EAGAIN or ETIMEDOUT is
// looked at again and written again, up to three attempts each.
TEST(PowerSupplyThresholdsTest, ASlowControllerIsGivenItsAttempts) {
  const std::string start = std::string(kStart) + " 41\n";
  const std::string end = std::string(kEnd) + " 80\n";
  struct Case {
    std::string what;
    std::vector<int> writeErrors;
    bool storedDespiteError;
    std::string result;
    std::vector<std::string> written;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"slow once", {EIO}, false, "41/80", {start, start, end}, "41/80"},
      {"busy, then timed out",
       {EBUSY, ETIMEDOUT},
       false,
       "41/80",
       {start, start, start, end},
       "41/80"},
      {"slow on the second value", {0, EAGAIN}, false, "41/80", {start, end, end}, "41/80"},
      {"taken late: written again all the same",
       {EIO},
       true,
       "41/80",
       {start, start, end},
       "41/80"},
      {"slow every time",
       {EIO, EIO, EIO},
       false,
       "Charge threshold refused: charge_control_start_threshold 41: Input/output error",
       {start, start, start},
       "95/100"},
      {"slow, then refused",
       {EIO, EINVAL},
       false,
       "Charge threshold refused: charge_control_start_threshold 41: Invalid argument",
       {start, start},
       "95/100"},
  };
  for (const Case& c : cases) {
    Laptop laptop(withThresholds("95", "100"));
    laptop.driver->writeErrors = c.writeErrors;
    laptop.driver->storedDespiteError = c.storedDespiteError;
    std::string got;
    try {
      got = shown(laptop.hardware->setThresholds({41, 80}));
    } catch (const ControlError& error) {
      got = error.message();
    }
    EXPECT_EQ(got, c.result) << c.what;
    EXPECT_EQ(laptop.driver->written, c.written) << c.what;
    EXPECT_EQ(heldInTree(laptop.tree), c.held) << c.what;
  }
}

TEST(PowerSupplyThresholdsTest, WritesNothingItCannotStandBehind) {
  struct Case {
    ChargeThresholds wanted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{-1, 80}, "Charge threshold outside 0\u2026100: charge_control_start_threshold -1"},
      {{41, 101}, "Charge threshold outside 0\u2026100: charge_control_end_threshold 101"},
      // Even where the other value alone would be written.
      {{101, 80}, "Charge threshold outside 0\u2026100: charge_control_start_threshold 101"},
      {{std::nullopt, -5}, "Charge threshold outside 0\u2026100: charge_control_end_threshold -5"},
  };
  for (const Case& c : cases) {
    Laptop laptop(withThresholds("95", "100"));
    EXPECT_EQ(failureOf([&] { laptop.hardware->setThresholds(c.wanted); }), c.error)
        << shown(c.wanted);
    EXPECT_EQ(laptop.driver->writes, 0) << shown(c.wanted);
    EXPECT_EQ(heldInTree(laptop.tree), "95/100") << shown(c.wanted);
  }

  // What holds now cannot be read: nothing is written on a guess.
  Laptop unreadable(withThresholds("95", "100"));
  unreadable.driver->readErrors[std::string("BAT0/") + kEnd] = EIO;
  EXPECT_EQ(failureOf([&] {
              unreadable.hardware->setThresholds({41, 80});
            }),
            "Unreadable charge threshold charge_control_end_threshold: 5");
  EXPECT_EQ(unreadable.driver->writes, 0);
}

// The name says who provides the switch: an extension the kernel lists on
// the battery, else the battery's own driver. A ThinkPad's BAT0 belongs to
// the ACPI battery driver, and thinkpad_acpi adds its attributes to it
// without registering an extension: "battery" is the truth there. Once the
// ACPI battery is a platform driver, BAT0's parent is still its ACPI device,
// now with no driver bound, and the driver is its platform device's.
TEST(PowerSupplyMachineTest, NamesTheBatteryAndWhoProvidesTheSwitch) {
  struct Case {
    std::string what;
    std::string driver;    // "": no driver bound
    std::string platform;  // the driver of the parent's physical_node; "": none
    std::optional<std::vector<std::string>> extensions;
    std::string machine;
  };
  const std::vector<Case> cases = {
      {"no driver, no extensions/", "", "", std::nullopt, "Linux power supply BAT0"},
      {"a ThinkPad on a kernel without extensions/", "battery", "", std::nullopt,
       "Linux power supply BAT0 (battery)"},
      {"a ThinkPad on a kernel with extensions/, none registered", "battery", "",
       std::vector<std::string>{}, "Linux power supply BAT0 (battery)"},
      {"the ACPI battery as a platform driver", "", "acpi-battery", std::vector<std::string>{},
       "Linux power supply BAT0 (acpi-battery)"},
      {"a Chromebook's embedded controller", "battery", "",
       std::vector<std::string>{"cros-charge-control"},
       "Linux power supply BAT0 (cros-charge-control)"},
      {"an extension of the platform driver's battery", "", "acpi-battery",
       std::vector<std::string>{"cros-charge-control"},
       "Linux power supply BAT0 (cros-charge-control)"},
      {"two extensions", "battery", "",
       std::vector<std::string>{"test_power", "cros-charge-control"},
       "Linux power supply BAT0 (cros-charge-control, test_power)"},
      {"an Apple silicon Mac's battery is its SMC driver's own", "macsmc-power", "",
       std::vector<std::string>{}, "Linux power supply BAT0 (macsmc-power)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Laptop laptop;
    if (!c.driver.empty()) laptop.tree.driver("BAT0", c.driver);
    if (!c.platform.empty()) laptop.tree.physicalNode("BAT0", c.platform);
    if (c.extensions) laptop.tree.extensions("BAT0", *c.extensions);
    EXPECT_EQ(laptop.hardware->machine(), c.machine);
  }
}

// Whether the firmware bleeds the charge down to its end threshold goes by
// the family the kernel names (families.h), never by the attributes alone:
// the ChromeOS EC's sustainer below 100, Apple firmware's CHLS ends (10..99
// but CHWA's 80); a ThinkPad, a battery that names no family and
// cros_charge-control before extensions/ (its attributes on the battery
// itself, named "battery") are not taken for one.
TEST(PowerSupplyMachineTest, TheFirmwareBleedsToItsEndOnlyWhereTheFamilysSourceShowsIt) {
  struct Case {
    std::string what;
    std::string driver;
    std::optional<std::vector<std::string>> extensions;
    int64_t end;
    bool bleeds;
  };
  const std::vector<Case> cases = {
      {"a Chromebook's sustainer", "battery", std::vector<std::string>{"cros-charge-control"}, 80,
       true},
      {"the sustainer off (end 100)", "battery", std::vector<std::string>{"cros-charge-control"},
       100, false},
      {"cros_charge-control before extensions/", "battery", std::nullopt, 80, false},
      {"a ThinkPad", "battery", std::vector<std::string>{}, 80, false},
      {"the ACPI battery as a platform driver", "acpi-battery", std::vector<std::string>{}, 80,
       false},
      {"Apple firmware's CHLS limit", "macsmc-power", std::vector<std::string>{}, 75, true},
      {"an end CHWA firmware holds too", "macsmc-power", std::vector<std::string>{}, 80, false},
      {"no limit on Apple firmware", "macsmc-power", std::vector<std::string>{}, 100, false},
      {"no family named", "", std::nullopt, 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Laptop laptop;
    if (!c.driver.empty()) laptop.tree.driver("BAT0", c.driver);
    if (c.extensions) laptop.tree.extensions("BAT0", *c.extensions);
    EXPECT_EQ(laptop.hardware->firmwareBleedsTo(c.end), c.bleeds);
  }
}

// ---- driver texts in messages ----------------------------------------------

using support::terminalTrouble;

// What a driver, a device's firmware or a planted tree can put where a
// message quotes it: a terminal title and clear-screen, a forged log line,
// C1 controls both as UTF-8 and as the raw 8-bit byte, DEL, and a page of
// it all.
const std::vector<std::pair<std::string, std::string>> kHostileTexts = {
    {"title and clear screen", "\x1b]0;owned\x07\x1b[2J"},
    {"a forged log line", "auto\n2030-01-01T00:00:00Z Adapter input restored"},
    {"C1 as UTF-8",
     "\xc2\x9b"
     "2J\xc2\x9d"
     "0;x\xc2\x9c"},
    {"raw 8-bit CSI and DEL",
     "\x9b"
     "2J\x7f\x7f"},
    {"a page of escapes",
     [] {
       std::string page;
       while (page.size() < 4000) page += "\x1b[31m\xe2\x80\x94";
       return page;
     }()},
};

// A supply's name is the driver's too: a HID battery's carries the
// device's own serial. A directory name holds anything but '/' and NUL.
std::string asName(const std::string& text) {
  std::string name;
  for (char c : text) {
    if (c != '/' && c != '\n') name += c;
  }
  return name.substr(0, 200);
}

TEST(DriverTextTest, MessagesQuoteDriverTextsShortAndEscaped) {
  constexpr size_t kShortMessage = 200;
  for (const auto& [what, text] : kHostileTexts) {
    const std::string name = asName(text);
    std::vector<std::pair<std::string, std::string>> messages;  // where, message

    {  // the active value the switch does not know
      Laptop laptop(with(kBattery, {{"charge_behaviour", text}}));
      messages.emplace_back("adapter()", failureOf([&] { laptop.hardware->adapter(); }));
    }
    {  // a battery without the switch, named with its values
      Tree tree;
      tree.supply("BAT0", with(kBattery, {{"charge_behaviour", text}}));
      messages.emplace_back("discovery, values",
                            discoverBattery(SysfsAttributes(tree.root())).error);
    }
    {  // supplies named by a device
      Tree tree;
      tree.supply(name, kMainsOnline);
      messages.emplace_back("discovery, found",
                            discoverBattery(SysfsAttributes(tree.root())).error);
      tree.supply(name + "-battery", with(kBattery, {{"charge_behaviour", "[auto]"}}));
      messages.emplace_back("discovery, without",
                            discoverBattery(SysfsAttributes(tree.root())).error);
    }
    {
      Tree tree;
      tree.supply(name, kBattery);
      tree.supply(name + "1", kBattery);
      messages.emplace_back("discovery, several",
                            discoverBattery(SysfsAttributes(tree.root())).error);
    }
    {  // a charger's online text, and the charger's name
      Laptop laptop(kBattery, {{"type", "Mains"}, {"online", text}});
      messages.emplace_back("online text", failureOf([&] { laptop.hardware->read(); }));
      laptop.tree.supply(name, {{"type", "USB"}, {"online", "x"}});
      laptop.tree.set("AC", "online", "1");
      messages.emplace_back("charger name", failureOf([&] { laptop.hardware->read(); }));
    }
    {  // the machine: the battery's name and its driver's, then its extensions'
      Tree tree;
      tree.supply(name, kBattery);
      tree.driver(name, name);
      PowerSupplyHardware hardware(std::make_unique<SysfsAttributes>(tree.root()), name);
      messages.emplace_back("machine", hardware.machine());
      tree.extensions(name, {name, name + "2"});
      messages.emplace_back("machine, extensions", hardware.machine());
    }

    for (const auto& [where, message] : messages) {
      // Shown as gtest prints a string, escaped: a failure must not play the
      // hostile text on the developer's terminal either.
      const std::string shown = ::testing::PrintToString(message);
      EXPECT_EQ(terminalTrouble(message), "") << what << ", " << where << ": " << shown;
      EXPECT_LE(message.size(), kShortMessage) << what << ", " << where << ": " << shown;
    }
  }
}

// How a text is escaped is text/'s (driver_text_test.cpp); here, that
// discovery quotes a list with a name's room.
// A supply's name is the driver's text too: a restore's lines name the
// battery escaped, never with the control sequence a planted tree gives it.
TEST(DriverTextTest, ARestoreNamesBatteriesEscaped) {
  Tree tree;
  tree.supply("AC", kMainsOnline);
  tree.supply("BAT0", kBattery);
  tree.supply("BAT\x1b[2J", with(kBattery, {{"charge_behaviour", "auto [force-discharge]"}}));
  PowerSupplyHardware hardware(std::make_unique<SysfsAttributes>(tree.root()), "BAT0");
  support::Capture err;
  EXPECT_TRUE(restore(hardware));
  EXPECT_EQ(err.messages(), (std::vector<std::string>{"Input switched back on at BAT\\x1b[2J"}));
  err.finish();
}

TEST(DriverTextTest, TheLongestListTheKernelGivesIsShownWhole) {
  Tree tree;
  // dell-laptop's every charge type (charge_types_show), on a battery whose
  // thresholds are not there to make Custom limit anything.
  tree.supply("BAT0", with(without(kBattery, "charge_behaviour"),
                           {{"charge_types", "[Standard] Fast Trickle Adaptive Custom"}}));
  EXPECT_EQ(discoverBattery(SysfsAttributes(tree.root())).error,
            "This battery offers no control Varnelle can use: BAT0 (no charge_behaviour, no "
            "thresholds, charge_types: [Standard] Fast Trickle Adaptive Custom)");
}

TEST(DriverTextTest, AListOfManySuppliesStaysShort) {
  Tree tree;
  for (int i = 0; i < 100; ++i) tree.supply("hid-" + std::to_string(1000 + i) + "-battery", {});
  const std::string error = discoverBattery(SysfsAttributes(tree.root())).error;
  EXPECT_LE(error.size(), 200u + tree.root().size()) << error;
  EXPECT_NE(error.find("hid-1000-battery"), std::string::npos) << error;
  EXPECT_NE(error.find("92 more"), std::string::npos) << error;
}

}  // namespace
}  // namespace varnelle

namespace varnelle {
namespace {

// dell-laptop: the active type in brackets (charge_types_show); without
// Custom among them the thresholds never hold and are left out; Custom is
// written after the thresholds, once, and a type refused says so.
TEST(PowerSupplyThresholdsTest, ChargeTypesAsDellLaptopShowsAndTakesThem) {
  const std::string unreadable = "Unreadable charge_types: ";
  struct Case {
    std::string what;
    std::string types;
    std::string expected;  // shown() and the type, or the error
  };
  const std::vector<Case> cases = {
      {"Standard active", "[Standard] Fast Trickle Adaptive Custom", "50/100 Standard"},
      {"Custom active", "Standard Fast Trickle Adaptive [Custom]", "50/100 Custom"},
      {"no Custom", "[Standard] Fast Adaptive", "-/- Standard"},
      {"none active", "Standard Custom", unreadable + "Standard Custom"},
      {"two active", "[Standard] [Custom]", unreadable + "[Standard] [Custom]"},
      {"not a word",
       "[Stan\x1b"
       "dard] Custom",
       unreadable + "[Stan\\x1bdard] Custom"},
      {"empty", "", unreadable + "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Attrs battery = withThresholds("50", "100");
    battery.emplace_back("charge_types", c.types);
    Laptop laptop(battery);
    std::string got;
    try {
      const std::optional<ChargeThresholds> held = laptop.hardware->thresholds();
      got = shown(held) + " " + (held ? held->chargeType : "");
    } catch (const ControlError& error) {
      got = error.message();
    }
    EXPECT_EQ(got, c.expected);
  }

  Attrs battery = withThresholds("50", "100");
  battery.emplace_back("charge_types", "[Standard] Fast Trickle Adaptive Custom");
  Laptop laptop(battery);
  laptop.driver->chargeTypes = {"Standard", "Fast", "Trickle", "Adaptive", "Custom"};
  const ChargeThresholds held = laptop.hardware->setThresholds({51, 80, "Custom"});
  EXPECT_EQ(held, (ChargeThresholds{51, 80, "Custom"}));
  EXPECT_EQ(laptop.driver->written,
            (std::vector<std::string>{std::string(kStart) + " 51\n", std::string(kEnd) + " 80\n",
                                      "charge_types Custom\n"}))
      << "the type after the thresholds";
  EXPECT_EQ(laptop.hardware->setThresholds({50, 100, "Standard"}),
            (ChargeThresholds{50, 100, "Standard"}));
  EXPECT_EQ(laptop.driver->written.back(), "charge_types Standard\n");
  laptop.driver->written.clear();
  EXPECT_EQ(laptop.hardware->setThresholds({50, 100}), (ChargeThresholds{50, 100, "Standard"}));
  EXPECT_TRUE(laptop.driver->written.empty()) << "no type asked for: the type is left alone";

  laptop.driver->chargeTypes = {"Standard", "Fast"};  // turns Custom down
  EXPECT_EQ(failureOf([&] {
              laptop.hardware->setThresholds({51, 80, "Custom"});
            }),
            "Charge type refused: charge_types Custom: Invalid argument");
  EXPECT_EQ(laptop.driver->written.size(), 3u) << "the thresholds, then the type once";
  EXPECT_EQ(failureOf([&] {
              laptop.hardware->setThresholds({51, 80, "Cus tom"});
            }),
            "Not a charge type: Cus tom");
}

}  // namespace
}  // namespace varnelle

namespace varnelle {
namespace {

// ---- what a battery offers, two batteries, the inhibit, charge types -------

// Each family as its driver shows it (the table of kernel drivers).
TEST(PowerSupplyCapabilitiesTest, AsEachDriverFamilyShowsThem) {
  const Attrs bare = without(kBattery, "charge_behaviour");
  const Attrs both = {{"charge_control_start_threshold", "0"},
                      {"charge_control_end_threshold", "100"}};
  const Attrs endOnly = {{"charge_control_end_threshold", "100"}};
  struct Case {
    std::string what;
    Attrs battery;
    bool inputSwitch;
    Inhibit inhibit;
    ThresholdKind thresholds;
    std::vector<std::string> chargeTypes;
    std::string limitingType;
  };
  const std::vector<Case> cases = {
      {"thinkpad_acpi with every control",
       with(kBattery, both),
       true,
       Inhibit::always,
       ThresholdKind::startAndEnd,
       {},
       ""},
      {"thinkpad_acpi, inhibit only",
       with(kBattery, with(both, {{"charge_behaviour", "[auto] inhibit-charge"}})),
       false,
       Inhibit::always,
       ThresholdKind::startAndEnd,
       {},
       ""},
      {"thinkpad_acpi, thresholds only",
       with(kBattery, with(both, {{"charge_behaviour", "[auto]"}})),
       false,
       Inhibit::none,
       ThresholdKind::startAndEnd,
       {},
       ""},
      {"oxpec: both inhibits and the end",
       with(kBattery,
            with(endOnly, {{"charge_behaviour", "[auto] inhibit-charge inhibit-charge-awake"}})),
       false,
       Inhibit::always,
       ThresholdKind::endOnly,
       {},
       ""},
      {"the awake inhibit alone",
       with(kBattery, {{"charge_behaviour", "[auto] inhibit-charge-awake"}}),
       false,
       Inhibit::awake,
       ThresholdKind::none,
       {},
       ""},
      {"asus-wmi: the end alone",
       with(bare, endOnly),
       false,
       Inhibit::none,
       ThresholdKind::endOnly,
       {},
       ""},
      {"ideapad-laptop's conservation mode",
       with(bare, {{"charge_types", "[Standard] Long_Life Fast"}}),
       false,
       Inhibit::none,
       ThresholdKind::none,
       {"Standard", "Long_Life", "Fast"},
       "Long_Life"},
      {"lenovo-wmi-other: the switch and Long_Life",
       with(kBattery, {{"charge_behaviour", "[auto] force-discharge"},
                       {"charge_types", "[Standard] Long_Life"}}),
       true,
       Inhibit::none,
       ThresholdKind::none,
       {"Standard", "Long_Life"},
       "Long_Life"},
      {"dell-laptop: thresholds under Custom",
       with(bare, with(both, {{"charge_types", "[Standard] Adaptive Custom"}})),
       false,
       Inhibit::none,
       ThresholdKind::startAndEnd,
       {"Standard", "Adaptive", "Custom"},
       "Custom"},
      {"dell-laptop without Custom: thresholds that never hold",
       with(bare, with(both, {{"charge_types", "[Standard] Adaptive"}})),
       false,
       Inhibit::none,
       ThresholdKind::none,
       {"Standard", "Adaptive"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Laptop laptop(c.battery);
    const Capabilities caps = laptop.hardware->capabilities();
    EXPECT_EQ(caps.inputSwitch, c.inputSwitch);
    EXPECT_EQ(caps.inhibit, c.inhibit);
    EXPECT_EQ(caps.thresholds, c.thresholds);
    EXPECT_EQ(caps.chargeTypes, c.chargeTypes);
    EXPECT_EQ(caps.limitingType, c.limitingType);
  }

  // Who provides each: the extension the kernel links, for each control
  // offered, and nothing for one not offered.
  Laptop cros(with(kBattery, endOnly));
  cros.tree.extensions("BAT0", {"cros-charge-control"});
  const Capabilities caps = cros.hardware->capabilities();
  EXPECT_EQ(caps.switchProvider, "cros-charge-control");
  EXPECT_EQ(caps.inhibitProvider, "cros-charge-control");
  EXPECT_EQ(caps.thresholdsProvider, "cros-charge-control");
  EXPECT_EQ(caps.chargeTypesProvider, "");
  // A battery no driver is linked to names no provider, not an empty one.
  EXPECT_EQ(Laptop().hardware->capabilities().switchProvider, "");
}

// The controller asks every step: what cannot change while the battery is
// registered is read once; a driver that loads or unloads (its attributes
// made again with other values) is read afresh.
TEST(PowerSupplyCapabilitiesTest, ReadAgainOnlyWhenTheDriversAttributesChange) {
  Laptop laptop;
  EXPECT_TRUE(laptop.hardware->capabilities().inputSwitch);
  laptop.tree.set("BAT0", "charge_control_end_threshold", "80");
  EXPECT_EQ(laptop.hardware->capabilities().thresholds, ThresholdKind::endOnly);
  laptop.tree.set("BAT0", "charge_behaviour", "[auto] inhibit-charge");
  EXPECT_FALSE(laptop.hardware->capabilities().inputSwitch);
  laptop.tree.remove("BAT0", "charge_behaviour");
  EXPECT_EQ(laptop.hardware->capabilities().inhibit, Inhibit::none);
  std::filesystem::remove_all(laptop.tree.path("BAT0"));
  EXPECT_EQ(failureOf([&] { laptop.hardware->capabilities(); }), "BAT0 is gone");
}

TEST(PowerSupplyCapabilitiesTest, SeveralBatteriesOfferWhatAllOffer) {
  Capabilities full;
  full.inputSwitch = true;
  full.inhibit = Inhibit::always;
  full.thresholds = ThresholdKind::startAndEnd;
  full.switchProvider = full.inhibitProvider = full.thresholdsProvider = "battery";
  Capabilities awakeEnd;
  awakeEnd.inhibit = Inhibit::awake;
  awakeEnd.thresholds = ThresholdKind::endOnly;
  awakeEnd.inhibitProvider = awakeEnd.thresholdsProvider = "oxpec";
  Capabilities longLife;
  longLife.chargeTypes = {"Standard", "Long_Life"};
  longLife.limitingType = "Long_Life";
  Capabilities longLifeFast = longLife;
  longLifeFast.chargeTypes = {"Long_Life", "Fast", "Standard"};

  EXPECT_EQ(commonCapabilities({full, full}), full);
  const Capabilities poorer = commonCapabilities({full, awakeEnd});
  EXPECT_FALSE(poorer.inputSwitch);
  EXPECT_EQ(poorer.inhibit, Inhibit::awake);
  EXPECT_EQ(poorer.thresholds, ThresholdKind::endOnly);
  EXPECT_EQ(poorer.inhibitProvider, "battery, oxpec");
  EXPECT_EQ(poorer.switchProvider, "");
  EXPECT_FALSE(commonCapabilities({full, longLife}).any());
  const Capabilities types = commonCapabilities({longLife, longLifeFast});
  EXPECT_EQ(types.chargeTypes, (std::vector<std::string>{"Standard", "Long_Life"}));
  EXPECT_EQ(types.limitingType, "Long_Life");
  EXPECT_EQ(commonCapabilities({}), Capabilities{});
}

// BAT0 and BAT1 of a ThinkPad: one reading, the charge weighted by energy
// as UPower's display device shows it; one row each.
TEST(PowerSupplyTwoBatteriesTest, ReadAsTheDesktopCombinesThem) {
  const Attrs held = with(kBattery, {{"status", "Not charging"}, {"current_now", "0"}});
  struct Case {
    std::string what;
    Attrs bat0;
    Attrs bat1;
    int64_t percent;
    bool charging;
    int64_t currentMA;
    bool externalUsable;
  };
  const std::vector<Case> cases = {
      {"by energy: a small full battery beside a large one at half",
       with(held, {{"capacity", "50"}, {"energy_now", "20000000"}, {"energy_full", "40000000"}}),
       with(held, {{"capacity", "90"}, {"energy_now", "18000000"}, {"energy_full", "20000000"}}),
       63, false, 0, true},
      {"by charge where there is no energy",
       with(held, {{"capacity", "50"}, {"charge_now", "1000000"}, {"charge_full", "2000000"}}),
       with(held, {{"capacity", "100"}, {"charge_now", "3000000"}, {"charge_full", "3000000"}}), 80,
       false, 0, true},
      {"the mean where neither is given", with(held, {{"capacity", "40"}}),
       with(held, {{"capacity", "81"}}), 61, false, 0, true},
      {"the firmware drains BAT1 first", with(held, {{"capacity", "80"}}),
       with(kBattery, {{"capacity", "60"}, {"current_now", "-1500000"}}), 70, false, -1500, false},
      {"one charges while the other rests",
       with(kBattery, {{"status", "Charging"}, {"capacity", "60"}, {"current_now", "2000000"}}),
       with(held, {{"capacity", "60"}}), 60, true, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    tree.supply("AC", kMainsOnline);
    tree.supply("BAT0", c.bat0);
    tree.supply("BAT1", c.bat1);
    PowerSupplyHardware hardware(std::make_unique<SysfsAttributes>(tree.root()),
                                 std::vector<std::string>{"BAT0", "BAT1"});
    const Reading reading = hardware.read();
    EXPECT_EQ(reading.percent, c.percent);
    EXPECT_EQ(reading.charging, c.charging);
    EXPECT_EQ(reading.currentMA, c.currentMA);
    EXPECT_EQ(reading.externalUsable, c.externalUsable);
    EXPECT_TRUE(reading.adapterEnabled);
    EXPECT_EQ(reading.inhibited, false);
    const std::vector<BatteryRow> rows = hardware.batteries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "BAT0");
    EXPECT_EQ(rows[1].name, "BAT1");
    EXPECT_EQ(rows[1].percent, std::stoll(tree.content("BAT1", "capacity")));
    EXPECT_TRUE(rows[0].capabilities.inputSwitch);
  }
}

// The switch and the inhibit go to every battery that has them; a battery
// that refuses stops none of the others and is named.
TEST(PowerSupplyTwoBatteriesTest, EachBatteryWithTheControlIsSwitched) {
  Tree tree;
  tree.supply("AC", kMainsOnline);
  tree.supply("BAT0", with(kBattery, {{"charge_control_end_threshold", "100"}}));
  tree.supply("BAT1", with(kBattery, {{"charge_control_end_threshold", "100"}}));
  auto owned = std::make_unique<DriverAttributes>(tree.root());
  DriverAttributes& driver = *owned;
  driver.listsWhatItTakes = true;
  PowerSupplyHardware hardware(std::move(owned), std::vector<std::string>{"BAT0", "BAT1"});
  const auto active = [&](const std::string& name) {
    return activeBehaviour(tree.content(name, "charge_behaviour")).value_or("?");
  };

  hardware.setAdapter(false);
  EXPECT_EQ(active("BAT0"), "force-discharge");
  EXPECT_EQ(active("BAT1"), "force-discharge");
  EXPECT_FALSE(hardware.read().adapterEnabled);
  hardware.setInhibit(true);
  EXPECT_EQ(active("BAT0"), "inhibit-charge");
  EXPECT_EQ(active("BAT1"), "inhibit-charge");
  Reading reading = hardware.read();
  EXPECT_TRUE(reading.adapterEnabled) << "an inhibit is no force-discharge";
  EXPECT_EQ(reading.inhibited, true);
  hardware.setInhibit(false);
  EXPECT_EQ(active("BAT0"), "auto");
  EXPECT_EQ(hardware.read().inhibited, false);

  EXPECT_EQ(hardware.setThresholds(ChargeThresholds{std::nullopt, 80}).end, 80);
  EXPECT_EQ(tree.content("BAT1", "charge_control_end_threshold"), "80\n") << "each gets them";

  driver.refusals["BAT1/charge_behaviour"] = EINVAL;
  EXPECT_EQ(failureOf([&] { hardware.setInhibit(true); }),
            "BAT1: Charge inhibit write/readback failed: 22");
  EXPECT_EQ(active("BAT0"), "inhibit-charge") << "the other is switched all the same";
  support::Capture err;
  EXPECT_FALSE(restore(hardware));
  err.finish();
  EXPECT_EQ(active("BAT0"), "auto");
}

// BAT1 taken out of its bay between two looks: the machine still holds
// both names until the next discovery, and the step in between must not
// fail on the one that went, so BAT0 stays held and read.
TEST(PowerSupplyTwoBatteriesTest, OneThatLeftMidStepIsNoFailureOfTheOther) {
  Tree tree;
  tree.supply("AC", kMainsOnline);
  tree.supply("BAT0", with(kBattery, {{"capacity", "70"}}));
  tree.supply("BAT1", with(kBattery, {{"capacity", "30"}}));
  PowerSupplyHardware hardware(std::make_unique<SysfsAttributes>(tree.root()),
                               std::vector<std::string>{"BAT0", "BAT1"});
  std::filesystem::remove_all(std::filesystem::path(tree.root()) / "BAT1");

  hardware.setAdapter(false);
  EXPECT_EQ(activeBehaviour(tree.content("BAT0", "charge_behaviour")), "force-discharge");
  Reading reading = hardware.read();
  EXPECT_EQ(reading.percent, 70) << "BAT0 alone";
  EXPECT_FALSE(reading.adapterEnabled);
  hardware.setInhibit(true);
  hardware.setAdapter(true);
  EXPECT_EQ(activeBehaviour(tree.content("BAT0", "charge_behaviour")), "auto");
}

// Each battery's own thresholds, as thinkpad_acpi keeps a pair per battery:
// read one by one where there are several, written to one alone; a battery
// that is gone, or none of this machine's, is said so and nothing written.
TEST(PowerSupplyTwoBatteriesTest, EachBatterysOwnThresholds) {
  Tree tree;
  tree.supply("AC", kMainsOnline);
  tree.supply("BAT0", withThresholds("35", "90"));
  tree.supply("BAT1", withThresholds("40", "80"));
  PowerSupplyHardware hardware(std::make_unique<DriverAttributes>(tree.root()),
                               std::vector<std::string>{"BAT0", "BAT1"});
  EXPECT_EQ(hardware.thresholdsEach(),
            (std::vector<BatteryThresholds>{{"BAT0", {35, 90}}, {"BAT1", {40, 80}}}));
  EXPECT_EQ(hardware.thresholds(), (ChargeThresholds{35, 90})) << "the first's, as ever";

  hardware.setThresholds(ChargeThresholds{21, 80});
  EXPECT_EQ(hardware.setThresholdsOf("BAT1", ChargeThresholds{40, 80}), (ChargeThresholds{40, 80}));
  EXPECT_EQ(tree.content("BAT1", "charge_control_start_threshold"), "40\n");
  EXPECT_EQ(tree.content("BAT0", "charge_control_start_threshold"), "21\n") << "BAT1 alone";
  EXPECT_EQ(hardware.setThresholdsOf("BAT0", ChargeThresholds{35, 90}), (ChargeThresholds{35, 90}))
      << "the end first, since the start passes the end held";

  EXPECT_EQ(failureOf([&] {
              hardware.setThresholdsOf("BAT2", ChargeThresholds{40, 80});
            }),
            "BAT2 offers no charge thresholds now");
  std::filesystem::remove_all(tree.path("BAT1"));
  EXPECT_EQ(failureOf([&] {
              hardware.setThresholdsOf("BAT1", ChargeThresholds{50, 60});
            }),
            "BAT1 offers no charge thresholds now");
  EXPECT_EQ(hardware.thresholdsEach(), std::vector<BatteryThresholds>{})
      << "one battery left: nothing of its own to list";

  Tree one;
  one.supply("BAT0", withThresholds("35", "90"));
  PowerSupplyHardware alone(std::make_unique<DriverAttributes>(one.root()), "BAT0");
  EXPECT_EQ(alone.thresholdsEach(), std::vector<BatteryThresholds>{});
}

// The inhibit is written by setAdapter()'s rules: a slow controller's answer
// or a cache's is written again, never settled by what it shows; the word is
// the one the battery offers.
TEST(PowerSupplyInhibitTest, WrittenAsTheSwitchIs) {
  struct Case {
    std::string what;
    std::string offered;
    std::vector<int> writeErrors;
    bool storedDespiteError;
    std::string error;
    std::vector<std::string> written;
  };
  const std::string inhibit = "charge_behaviour inhibit-charge";
  const std::vector<Case> cases = {
      {"taken", "[auto] inhibit-charge", {}, false, "(no error)", {inhibit}},
      {"the awake inhibit where it is the one offered",
       "[auto] inhibit-charge-awake",
       {},
       false,
       "(no error)",
       {"charge_behaviour inhibit-charge-awake"}},
      {"refused",
       "[auto] inhibit-charge",
       {EINVAL},
       false,
       "Charge inhibit write/readback failed: 22",
       {inhibit}},
      {"a slow controller, then taken",
       "[auto] inhibit-charge",
       {EIO},
       false,
       "(no error)",
       {inhibit, inhibit}},
      {"a cache that shows it although the EC refused",
       "[auto] inhibit-charge",
       {EIO, ETIMEDOUT},
       true,
       "(no error)",
       {inhibit, inhibit, inhibit}},
      {"busy every time",
       "[auto] inhibit-charge",
       {EBUSY, EBUSY, EBUSY},
       false,
       "Charge inhibit write/readback failed: 16",
       {inhibit, inhibit, inhibit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Laptop laptop(with(kBattery, {{"charge_behaviour", c.offered}}));
    laptop.driver->writeErrors = c.writeErrors;
    laptop.driver->storedDespiteError = c.storedDespiteError;
    EXPECT_EQ(failureOf([&] { laptop.hardware->setInhibit(true); }), c.error);
    EXPECT_EQ(laptop.driver->written, c.written);
  }

  Laptop none(with(kBattery, {{"charge_behaviour", "[auto] force-discharge"}}));
  EXPECT_EQ(failureOf([&] { none.hardware->setInhibit(true); }),
            "This battery offers no charge inhibit");
  EXPECT_EQ(none.hardware->read().inhibited, std::nullopt) << "no inhibit, nothing said of one";
  Laptop holdOnly(with(kBattery, {{"charge_behaviour", "[auto] inhibit-charge"}}));
  EXPECT_EQ(failureOf([&] { holdOnly.hardware->setAdapter(false); }),
            "This battery offers no input switch (force-discharge)");
  Laptop thresholdsOnly(
      with(without(kBattery, "charge_behaviour"), {{"charge_control_end_threshold", "80"}}));
  const Reading reading = thresholdsOnly.hardware->read();
  EXPECT_TRUE(reading.adapterEnabled) << "no switch to leave off";
  EXPECT_EQ(reading.inhibited, std::nullopt);
  support::Capture err;
  EXPECT_TRUE(restore(*thresholdsOnly.hardware)) << "nothing to switch is no failure";
  err.finish();
}

// ideapad-laptop's conservation mode: the type is written once where another
// is active; a refusal is shown, never retried.
TEST(PowerSupplyChargeTypeTest, SelectedOnceAndNeverFought) {
  Laptop laptop(
      with(without(kBattery, "charge_behaviour"), {{"charge_types", "[Standard] Long_Life Fast"}}));
  laptop.driver->chargeTypes = {"Standard", "Long_Life", "Fast"};
  EXPECT_EQ(laptop.hardware->chargeType(), "Standard");
  laptop.hardware->setChargeType("Long_Life");
  EXPECT_EQ(laptop.hardware->chargeType(), "Long_Life");
  laptop.hardware->setChargeType("Long_Life");
  EXPECT_EQ(laptop.driver->written, (std::vector<std::string>{"charge_types Long_Life\n"}));
  EXPECT_EQ(failureOf([&] { laptop.hardware->setChargeType("Turbo"); }),
            "Not a charge type this battery offers: Turbo");

  laptop.driver->refusals["BAT0/charge_types"] = EIO;
  laptop.driver->written.clear();
  EXPECT_EQ(failureOf([&] { laptop.hardware->setChargeType("Standard"); }),
            "Charge type refused: charge_types Standard: Input/output error");
  EXPECT_EQ(laptop.driver->written.size(), 1u) << "never retried";

  Laptop without(kBattery);
  EXPECT_EQ(without.hardware->chargeType(), std::nullopt);
}

}  // namespace
}  // namespace varnelle
