// Discovery, the charge_behaviour switch and the reading, on power-supply
// trees in a directory of the test's own (never the host's). Seam wraps
// the real attribute access and answers with the errors only a driver
// gives (EINVAL, EIO), or accepts a write that does not take.

#include "power_supply_hardware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace varnelle {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// A power-supply tree: each supply a directory, each attribute a file of
// one line, as the kernel shows them.
class Tree {
 public:
  void supply(const std::string& name, const Attrs& attributes) {
    ::mkdir(dir_.file(name).c_str(), 0755);
    for (const auto& [attribute, value] : attributes) set(name, attribute, value);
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
class Seam : public Attributes {
 public:
  explicit Seam(const std::string& root) : real_(root) {}

  std::vector<int> writeErrors;           // answered in turn instead of writing; 0 writes
  int ignoredWrites = 0;                  // accepted without effect: the value reverts
  std::map<std::string, int> readErrors;  // "BAT0/status" -> errno
  bool failReadsAfterWrite = false;
  // A driver that turns a value down a moment after the write: the word
  // written shows this many times, then the list the attribute held before
  // is back.
  int revertAfterReads = -1;
  int writes = 0;

  const std::string& root() const override { return real_.root(); }
  int list(std::vector<std::string>* names) const override { return real_.list(names); }
  AttributeText read(const std::string& supply, const std::string& attribute) const override {
    auto it = readErrors.find(supply + "/" + attribute);
    if (it != readErrors.end()) return {"", it->second};
    if (failReadsAfterWrite && writes > 0) return {"", EIO};
    if (before_ && attribute == "charge_behaviour" && readsSinceWrite_++ == revertAfterReads) {
      real_.write(supply, attribute, *before_);
      before_.reset();
    }
    return real_.read(supply, attribute);
  }
  int write(const std::string& supply, const std::string& attribute,
            std::string_view word) override {
    ++writes;
    if (!writeErrors.empty()) {
      const int error = writeErrors.front();
      writeErrors.erase(writeErrors.begin());
      if (error != 0) return error;
    }
    if (ignoredWrites > 0) {
      --ignoredWrites;
      return 0;
    }
    if (revertAfterReads >= 0) {
      before_ = real_.read(supply, attribute).text;
      readsSinceWrite_ = 0;
    }
    return real_.write(supply, attribute, word);
  }
  std::string linkName(const std::string& supply, const std::string& path) const override {
    return real_.linkName(supply, path);
  }

 private:
  mutable SysfsAttributes real_;
  mutable std::optional<std::string> before_;
  mutable int readsSinceWrite_ = 0;
};

struct Bench {
  explicit Bench(const Attrs& battery = kBattery, const Attrs& charger = kMainsOnline) {
    tree.supply("AC", charger);
    tree.supply("BAT0", battery);
    auto owned = std::make_unique<Seam>(tree.root());
    seam = owned.get();
    hardware = std::make_unique<PowerSupplyHardware>(std::move(owned), "BAT0");
  }
  Tree tree;
  Seam* seam = nullptr;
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
  std::string battery;
  bool several;
  std::string error;  // ROOT stands for the tree's directory
};

TEST(DiscoveryTest, FindsExactlyOneSystemBatteryWithForceDischarge) {
  const Attrs device = with(kBattery, {{"scope", "Device"}});
  const Attrs inhibitOnly = with(kBattery, {{"charge_behaviour", "[auto] inhibit-charge"}});
  const std::vector<DiscoveryCase> cases = {
      {"nothing at all", {}, "", false, "No system battery in ROOT"},
      {"only a charger",
       {{"AC", kMainsOnline}},
       "",
       false,
       "No system battery in ROOT (found: AC)"},
      {"one", {{"AC", kMainsOnline}, {"BAT0", kBattery}}, "BAT0", false, ""},
      {"scope System said outright",
       {{"BAT0", with(kBattery, {{"scope", "System"}})}},
       "BAT0",
       false,
       ""},
      {"the active value is force-discharge",
       {{"BAT0", with(kBattery, {{"charge_behaviour", "auto [force-discharge]"}})}},
       "BAT0",
       false,
       ""},
      {"right after a write of auto, a fake tree shows the bare word",
       {{"BAT0", with(kBattery, {{"charge_behaviour", "auto"}})}},
       "BAT0",
       false,
       ""},
      {"a driver that offers auto alone",
       {{"BAT0", with(kBattery, {{"charge_behaviour", "[auto]"}})}},
       "",
       false,
       "No battery offers force-discharge: BAT0 (charge_behaviour: [auto])"},
      {"several",
       {{"BAT0", kBattery}, {"BAT1", kBattery}},
       "",
       true,
       "Several batteries offer force-discharge: BAT0, BAT1"},
      {"a HID battery is a peripheral's",
       {{"hid-0005:046D:B01A.0001-battery", kBattery}, {"BAT0", kBattery}},
       "BAT0",
       false,
       ""},
      {"only a HID battery",
       {{"hid-0005:046D:B01A.0001-battery", kBattery}},
       "",
       false,
       "No system battery in ROOT (found: hid-0005:046D:B01A.0001-battery)"},
      {"a Device-scope battery is a peripheral's",
       {{"ps-controller-battery", device}, {"BAT1", kBattery}},
       "BAT1",
       false,
       ""},
      {"only a Device-scope battery",
       {{"ps-controller-battery", device}},
       "",
       false,
       "No system battery in ROOT (found: ps-controller-battery)"},
      {"without force-discharge",
       {{"BAT0", inhibitOnly}},
       "",
       false,
       "No battery offers force-discharge: BAT0 (charge_behaviour: [auto] inhibit-charge)"},
      {"without charge_behaviour",
       {{"BAT0", without(kBattery, "charge_behaviour")}},
       "",
       false,
       "No battery offers force-discharge: BAT0 (no charge_behaviour)"},
      {"one usable beside one without",
       {{"BAT0", inhibitOnly}, {"BAT1", kBattery}},
       "BAT1",
       false,
       ""},
      {"a USB port and a UPS are no batteries",
       {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}},
        {"ups", {{"type", "UPS"}, {"charge_behaviour", "auto [force-discharge]"}}}},
       "",
       false,
       "No system battery in ROOT (found: ucsi-source-psy-USBC000:001, ups)"},
  };
  for (const DiscoveryCase& c : cases) {
    Tree tree;
    for (const auto& [name, attributes] : c.supplies) tree.supply(name, attributes);
    const Discovery found = discoverBattery(SysfsAttributes(tree.root()));
    std::string error = c.error;
    if (auto at = error.find("ROOT"); at != std::string::npos) error.replace(at, 4, tree.root());
    EXPECT_EQ(found.battery, c.battery) << c.what;
    EXPECT_EQ(found.several, c.several) << c.what;
    EXPECT_EQ(found.error, error) << c.what;
  }
}

TEST(DiscoveryTest, NamesWhatCouldNotBeRead) {
  Tree tree;
  const std::string missing = tree.path("none");
  EXPECT_EQ(discoverBattery(SysfsAttributes(missing)).error, "No system battery in " + missing);

  tree.supply("BAT0", kBattery);
  Seam seam(tree.root());
  seam.readErrors["BAT0/charge_behaviour"] = EIO;
  EXPECT_EQ(discoverBattery(seam).error,
            "No battery offers force-discharge: BAT0 (charge_behaviour unreadable: 5)");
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
  const std::vector<Case> cases = {
      {"[auto] inhibit-charge force-discharge", "on"},
      {"auto inhibit-charge [force-discharge]", "off"},
      {"force-discharge", "off"},
      {"auto", "on"},
      {"auto [inhibit-charge] force-discharge",
       "Unrecognized adapter control value auto [inhibit-charge] force-discharge"},
      {"garbage", "Unrecognized adapter control value garbage"},
      {"", "Unrecognized adapter control value \"\""},
      {std::nullopt, "No supported adapter control key"},
  };
  for (const Case& c : cases) {
    Bench bench;
    if (c.value) {
      bench.tree.set("BAT0", "charge_behaviour", *c.value);
    } else {
      bench.tree.remove("BAT0", "charge_behaviour");
    }
    std::string got;
    try {
      got = bench.hardware->adapter() ? "on" : "off";
    } catch (const ControlError& error) {
      got = error.message();
    }
    EXPECT_EQ(got, c.expected) << c.value.value_or("(absent)");
  }
}

TEST(PowerSupplyAdapterTest, WritesOnlyWhenTheStateDiffers) {
  Bench bench;
  bench.hardware->setAdapter(true);
  EXPECT_EQ(bench.seam->writes, 0);

  bench.hardware->setAdapter(false);
  EXPECT_EQ(bench.seam->writes, 1);
  EXPECT_EQ(bench.tree.content("BAT0", "charge_behaviour"), "force-discharge");
  EXPECT_FALSE(bench.hardware->adapter());

  bench.hardware->setAdapter(false);
  EXPECT_EQ(bench.seam->writes, 1);

  bench.hardware->setAdapter(true);
  EXPECT_EQ(bench.seam->writes, 2);
  EXPECT_EQ(bench.tree.content("BAT0", "charge_behaviour"), "auto");
  EXPECT_TRUE(bench.hardware->adapter());
}

TEST(PowerSupplyAdapterTest, FailuresGiveTheSmcPathsTexts) {
  struct Case {
    std::string what;
    std::vector<int> writeErrors;
    int ignoredWrites;
    bool failReadsAfterWrite;
    std::string error;
    int writes;
  };
  const std::vector<Case> cases = {
      {"the driver refuses the value", {EINVAL}, 0, false, "Adapter write/readback failed: 22", 1},
      {"the driver fails", {EIO}, 0, false, "Adapter write/readback failed: 5", 1},
      {"the read-back fails", {}, 0, true, "Adapter write/readback failed: 5", 1},
      {"the value reverts every time", {}, 3, false, "Adapter write/readback failed: -4", 3},
      {"the value reverts twice, then takes", {}, 2, false, "(no error)", 3},
  };
  for (const Case& c : cases) {
    Bench bench;
    bench.seam->writeErrors = c.writeErrors;
    bench.seam->ignoredWrites = c.ignoredWrites;
    bench.seam->failReadsAfterWrite = c.failReadsAfterWrite;
    EXPECT_EQ(failureOf([&] { bench.hardware->setAdapter(false); }), c.error) << c.what;
    EXPECT_EQ(bench.seam->writes, c.writes) << c.what;
  }
}

// The word written reads back bare for a moment, then the driver's old list
// is back: switching the input on must not count as done (a restore that
// says so would leave the input off).
TEST(PowerSupplyAdapterTest, AValueTurnedDownAfterTheWriteIsNotTakenForDone) {
  Bench bench(with(kBattery, {{"charge_behaviour", "auto inhibit-charge [force-discharge]"}}));
  bench.seam->revertAfterReads = 1;
  EXPECT_EQ(failureOf([&] { bench.hardware->setAdapter(true); }),
            "Adapter write/readback failed: -4");
  EXPECT_FALSE(bench.hardware->adapter());

  // A store that keeps the word as written (a driver's cache) is believed.
  Bench cached(with(kBattery, {{"charge_behaviour", "auto inhibit-charge [force-discharge]"}}));
  EXPECT_EQ(failureOf([&] { cached.hardware->setAdapter(true); }), "(no error)");
  EXPECT_EQ(cached.tree.content("BAT0", "charge_behaviour"), "auto");
}

TEST(PowerSupplyAdapterTest, AnUnreadableStateEndsItBeforeAnyWrite) {
  Bench bench(with(kBattery, {{"charge_behaviour", "auto [inhibit-charge] force-discharge"}}));
  EXPECT_EQ(failureOf([&] { bench.hardware->setAdapter(true); }),
            "Unrecognized adapter control value auto [inhibit-charge] force-discharge");
  EXPECT_EQ(bench.seam->writes, 0);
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
    Bench bench(c.battery);
    const Reading reading = bench.hardware->read();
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
    Bench bench(c.battery);
    EXPECT_EQ(failureOf([&] { bench.hardware->read(); }), c.error) << c.what;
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
    Bench bench;
    bench.seam->readErrors[c.attribute] = EIO;
    EXPECT_EQ(failureOf([&] { bench.hardware->read(); }), c.error) << c.attribute;
  }

  Bench garbled(kBattery, {{"type", "Mains"}, {"online", "yes"}});
  EXPECT_EQ(failureOf([&] { garbled.hardware->read(); }),
            "Physical connection signal AC/online unavailable: yes");
}

TEST(PowerSupplyReadingTest, ReadsAfreshEveryTime) {
  Bench bench;
  EXPECT_EQ(bench.hardware->read().percent, 64);
  bench.tree.set("BAT0", "capacity", "65");
  bench.tree.set("AC", "online", "0");
  const Reading later = bench.hardware->read();
  EXPECT_EQ(later.percent, 65);
  EXPECT_FALSE(later.physical);
}

TEST(PowerSupplyMachineTest, NamesTheBatteryAndItsDriver) {
  Bench bench;
  EXPECT_EQ(bench.hardware->machine(), "Linux power supply BAT0");
  ::mkdir(bench.tree.path("BAT0/device").c_str(), 0755);
  ASSERT_EQ(::symlink("../../../../bus/platform/drivers/thinkpad_acpi",
                      bench.tree.path("BAT0/device/driver").c_str()),
            0);
  EXPECT_EQ(bench.hardware->machine(), "Linux power supply BAT0 (thinkpad_acpi)");
}

}  // namespace
}  // namespace varnelle
