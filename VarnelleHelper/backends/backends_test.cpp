// The rule that picks the machine, over a power-supply tree and a socket
// path of the test's own, and the machine it opens with its sleep notices'
// source (the simulated Mac reached through the model installed in-process).

#include "backends/backends.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backends/rediscovering_hardware.h"
#include "hardware/restore.h"
#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "mac/smc_hardware.h"
#include "platform/os.h"
#include "platform/unix_socket.h"
#include "powersupply/attributes.h"
#include "powersupply/power_supply_hardware.h"
#include "tests/support/capture.h"
#include "tests/support/model_machine.h"
#include "tests/support/temp_dir.h"

namespace varnelle {
namespace {

struct Place {
  Place() { ::mkdir(root().c_str(), 0755); }

  std::string root() const { return dir.file("power_supply"); }
  std::string socketPath() const { return dir.file("sim.sock"); }

  void battery(const std::string& name, const std::string& behaviour) {
    const std::string path = root() + "/" + name;
    ::mkdir(path.c_str(), 0755);
    std::ofstream(path + "/type") << "Battery\n";
    std::ofstream(path + "/charge_behaviour") << behaviour << "\n";
    // A system battery's parent device, as the kernel links it.
    ::symlink("../../devices/PNP0C0A:00", (path + "/device").c_str());
  }
  // The battery registered again: a new directory of the same name (made
  // before the old one goes, so that it cannot have the old one's inode).
  void registerAgain(const std::string& name, const std::string& behaviour) {
    const std::string path = root() + "/" + name;
    ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
    battery(name, behaviour);
    std::filesystem::remove_all(path + ".old");
  }
  // A listening socket where the simulated Mac's would be.
  void serveSocket() {
    sockaddr_un address{};
    ASSERT_TRUE(::unixAddress(socketPath(), &address));
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~Place() {
    if (listener >= 0) ::close(listener);
  }

  support::TempDir dir{"varnelle-backends"};
  int listener = -1;
};

std::string choice(const Place& place, MachineUse use = MachineUse::control) {
  try {
    const MachineChoice chosen = chooseMachine(place.root(), place.socketPath(), use);
    std::string names;
    for (const std::string& name : chosen.batteries) names += (names.empty() ? "" : ", ") + name;
    return chosen.kind == MachineKind::powerSupply ? "power supply " + names : "SMC";
  } catch (const ControlError& error) {
    return error.message();
  }
}

constexpr const char* kUsable = "[auto] inhibit-charge force-discharge";

TEST(ChooseMachineTest, ARealBatteryWinsThenTheSimulatedMacThenTheError) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> batteries;
    bool socket;
    std::string expected;  // ROOT stands for the tree's directory
  };
  const std::vector<Case> cases = {
      {"battery and socket", {{"BAT0", kUsable}}, true, "power supply BAT0"},
      {"battery alone", {{"BAT0", kUsable}}, false, "power supply BAT0"},
      {"socket alone", {}, true, "SMC"},
      {"a battery with an inhibit alone wins too",
       {{"BAT0", "[auto] inhibit-charge"}},
       true,
       "power supply BAT0"},
      {"a battery that offers no control gives way to the socket",
       {{"BAT0", "[auto]"}},
       true,
       "SMC"},
      {"neither", {}, false, "No system battery in ROOT"},
      {"a battery that offers no control and no socket is the machine all the same",
       {{"BAT0", "[auto]"}},
       false,
       "power supply BAT0"},
      {"a battery with a control beats one without",
       {{"BAT0", "[auto]"}, {"BAT1", kUsable}},
       false,
       "power supply BAT1"},
      {"two that offer nothing are one machine",
       {{"BAT0", "[auto]"}, {"BAT1", "[auto]"}},
       false,
       "power supply BAT0, BAT1"},
      {"two batteries are one machine, even beside a socket",
       {{"BAT0", kUsable}, {"BAT1", kUsable}},
       true,
       "power supply BAT0, BAT1"},
  };
  for (const Case& c : cases) {
    Place place;
    for (const auto& [name, behaviour] : c.batteries) place.battery(name, behaviour);
    if (c.socket) place.serveSocket();
    std::string expected = c.expected;
    if (auto at = expected.find("ROOT"); at != std::string::npos) {
      expected.replace(at, 4, place.root());
    }
    EXPECT_EQ(choice(place), expected) << c.what;
  }
}

// A guard only switches the input on; it takes the same machine, every
// battery that offers a control.
TEST(ChooseMachineTest, AGuardTakesEveryBatteryThatOffersAControl) {
  constexpr const char* kOff = "auto inhibit-charge [force-discharge]";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> batteries;
    bool socket;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one", {{"BAT0", kUsable}}, false, "power supply BAT0"},
      {"two", {{"BAT0", kUsable}, {"BAT1", kOff}}, false, "power supply BAT0, BAT1"},
      {"two beside a socket", {{"BAT1", kOff}, {"BAT2", kUsable}}, true, "power supply BAT1, BAT2"},
      {"one with the switch beside one that offers nothing",
       {{"BAT0", "[auto]"}, {"BAT1", kOff}},
       false,
       "power supply BAT1"},
      {"none, a socket", {}, true, "SMC"},
  };
  for (const Case& c : cases) {
    Place place;
    for (const auto& [name, behaviour] : c.batteries) place.battery(name, behaviour);
    if (c.socket) place.serveSocket();
    EXPECT_EQ(choice(place, MachineUse::guard), c.expected) << c.what;
  }
}

TEST(ChooseMachineTest, OnlyASocketStandsForTheSimulatedMac) {
  Place place;
  std::ofstream(place.socketPath()) << "not a socket\n";
  EXPECT_EQ(choice(place), "No system battery in " + place.root());
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

// The daemon's and the watchdog's machine over the place's power supplies,
// each switch as writable as `writable` says.
std::unique_ptr<RediscoveringHardware> followed(const Place& place,
                                                RediscoveringHardware::Writable writable = {}) {
  return std::make_unique<RediscoveringHardware>(
      [&place]() -> std::unique_ptr<Hardware> {
        const MachineChoice chosen = chooseMachine(place.root(), place.socketPath());
        return std::make_unique<PowerSupplyHardware>(
            std::make_unique<SysfsAttributes>(place.root()), chosen.batteries);
      },
      place.root(), std::move(writable));
}

// A thinkpad_acpi battery as the daemon meets it: the ACPI battery driver's
// supply is there first and the hook's charge_behaviour comes with its
// module, and goes with it. Without the hook the battery is the machine all
// the same, read and named, with nothing to control; the hook that loads is
// other controls, found afresh with the input on first.
TEST(RediscoveringHardwareTest, FollowsTheBatteryAsItsSwitchComesAndGoes) {
  Place place;
  place.battery("BAT0", kUsable);
  std::ofstream(place.root() + "/BAT0/capacity") << "64\n";
  std::ofstream(place.root() + "/BAT0/status") << "Not charging\n";
  std::ofstream(place.root() + "/BAT0/current_now") << "0\n";
  const std::string behaviour = place.root() + "/BAT0/charge_behaviour";
  ASSERT_EQ(::unlink(behaviour.c_str()), 0);
  const std::string none =
      "This battery offers no control Varnelle can use: BAT0 (no charge_behaviour, no "
      "thresholds, no charge_types)";
  const std::unique_ptr<RediscoveringHardware> followedHw = followed(place);
  RediscoveringHardware& hw = *followedHw;

  EXPECT_FALSE(hw.absence().has_value()) << "the battery is there before the hook's module loads";
  EXPECT_EQ(hw.machine(), "Linux power supply BAT0");
  EXPECT_FALSE(hw.capabilities().any());
  EXPECT_EQ(hw.uncontrolled(), none);
  EXPECT_EQ(hw.read().percent, 64) << "read as any battery";
  EXPECT_THROW(hw.setAdapter(false), ControlError) << "no switch to switch";
  EXPECT_TRUE(hw.restoreInput().empty()) << "nothing to switch back";

  // The module loads with the input left off (the firmware kept it).
  std::ofstream(behaviour) << "auto inhibit-charge [force-discharge]\n";
  {
    support::Capture logs;
    EXPECT_FALSE(hw.absence().has_value());
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "Linux power supply BAT0 offers other "
                                   "controls now; found afresh, the input switched on first"}));
    logs.finish();
  }
  EXPECT_EQ(fileText(behaviour), "auto") << "the input on first";
  EXPECT_TRUE(hw.capabilities().inputSwitch);
  EXPECT_EQ(hw.uncontrolled(), "");
  hw.setAdapter(false);
  EXPECT_FALSE(hw.adapter());

  // The module unloads: the switch is gone, the battery stays, offering
  // nothing again; the input was switched on before the switch went.
  ASSERT_EQ(::unlink(behaviour.c_str()), 0);
  EXPECT_FALSE(hw.absence().has_value());
  EXPECT_FALSE(hw.capabilities().any());
  EXPECT_EQ(hw.uncontrolled(), none);
  EXPECT_THROW(hw.setAdapter(false), ControlError);
  std::ofstream(behaviour) << "auto inhibit-charge [force-discharge]\n";
  EXPECT_FALSE(hw.absence().has_value()) << "found again under the same name";
  EXPECT_TRUE(hw.capabilities().inputSwitch);
  EXPECT_EQ(fileText(behaviour), "auto");

  // No battery at all is still an absence.
  std::filesystem::remove_all(place.root() + "/BAT0");
  const std::optional<Absence> absent = hw.absence();
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->why, "No system battery in " + place.root());
  EXPECT_EQ(absent->reach, Reach::wait);
  EXPECT_THROW(hw.read(), ControlError);
}

// The units' sandbox as systemd makes it at each start: of the supplies
// it lists, the directories that stand then are writable (ReadWritePaths=
// binds each), and everything else is read-only.
class Sandbox {
 public:
  Sandbox(const Place& place, const std::vector<std::string>& listed) {
    for (const std::string& name : listed) {
      struct stat status {};
      if (::stat((place.root() + "/" + name).c_str(), &status) == 0) {
        granted_.emplace(status.st_dev, status.st_ino);
      }
    }
  }
  // The errno access(2) gives for writing `path`, a supply's attribute.
  int operator()(const std::string& path) const {
    struct stat status {};
    if (::access(path.c_str(), F_OK) != 0) return errno;
    if (::stat(std::filesystem::path(path).parent_path().c_str(), &status) != 0) return errno;
    return granted_.count({status.st_dev, status.st_ino}) != 0 ? 0 : EROFS;
  }

 private:
  std::set<std::pair<dev_t, ino_t>> granted_;
};

// A battery whose switch is read-only: one the units' sandbox never granted
// is said so, with what to do, and no fresh start is asked for, since the
// next start's sandbox is the same; one registered after the start asks for
// the fresh start that reaches it, after which a battery that is not listed
// is found out as the first.
TEST(RediscoveringHardwareTest, AReadOnlySwitchIsToldApartByWhetherItStoodAtTheStart) {
  constexpr const char* kOff = "auto inhibit-charge [force-discharge]";
  enum class AtStart { none, withoutSwitch, withSwitch };
  enum class Later { nothing, hookLoads, registeredAgain, registers };
  struct Case {
    std::string what;
    std::string name;
    bool listed;  // among the units' ReadWritePaths
    AtStart atStart;
    Later later;
    std::optional<Absence> absent;        // after `later`
    std::optional<Absence> afterRestart;  // at the fresh start that follows
  };
  const auto notGranted = [](const std::string& name) {
    return Absence{name +
                       " is not writable in this sandbox: add it to ReadWritePaths with a "
                       "drop-in, see README",
                   Reach::grant};
  };
  const auto registeredSince = [](const std::string& name) {
    return Absence{
        name + " was registered after this process started and cannot be written from here",
        Reach::freshStart};
  };
  const std::vector<Case> cases = {
      {"listed and there", "BAT0", true, AtStart::withSwitch, Later::nothing, {}, {}},
      {"not listed, there at the start", "BATX", false, AtStart::withSwitch, Later::nothing,
       notGranted("BATX"), notGranted("BATX")},
      {"not listed, its hook's module loads after the start", "BATX", false, AtStart::withoutSwitch,
       Later::hookLoads, notGranted("BATX"), notGranted("BATX")},
      {"listed, registered again between two looks",
       "BAT0",
       true,
       AtStart::withSwitch,
       Later::registeredAgain,
       registeredSince("BAT0"),
       {}},
      {"listed, its driver loads after the start",
       "BAT0",
       true,
       AtStart::none,
       Later::registers,
       registeredSince("BAT0"),
       {}},
      {"not listed, its driver loads after the start", "BATX", false, AtStart::none,
       Later::registers, registeredSince("BATX"), notGranted("BATX")},
      {"a name with a terminal's control sequence", "BAT\x1b[2J", false, AtStart::withSwitch,
       Later::nothing, notGranted("BAT\\x1b[2J"), notGranted("BAT\\x1b[2J")},
  };
  const auto same = [](const std::optional<Absence>& a, const std::optional<Absence>& b) {
    return a.has_value() == b.has_value() && (!a || (a->why == b->why && a->reach == b->reach));
  };
  const auto show = [](const std::optional<Absence>& a) {
    return a ? a->why + (a->reach == Reach::grant        ? " (grant)"
                         : a->reach == Reach::freshStart ? " (fresh start)"
                                                         : " (wait)")
             : std::string("none");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place place;
    const std::string& name = c.name;
    if (c.atStart != AtStart::none) place.battery(name, kOff);
    if (c.atStart == AtStart::withoutSwitch) {
      ASSERT_EQ(::unlink((place.root() + "/" + name + "/charge_behaviour").c_str()), 0);
    }
    const std::vector<std::string> listed =
        c.listed ? std::vector<std::string>{name} : std::vector<std::string>{"BAT0", "BAT1"};
    std::unique_ptr<RediscoveringHardware> hw = followed(place, Sandbox(place, listed));
    switch (c.later) {
      case Later::nothing:
        break;
      case Later::hookLoads:
        std::ofstream(place.root() + "/" + name + "/charge_behaviour") << kOff << "\n";
        break;
      case Later::registeredAgain:
        place.registerAgain(name, kOff);
        break;
      case Later::registers:
        place.battery(name, kOff);
        break;
    }
    const std::optional<Absence> absent = hw->absence();
    EXPECT_TRUE(same(absent, c.absent)) << show(absent);

    hw.reset();
    hw = followed(place, Sandbox(place, listed));
    const std::optional<Absence> restarted = hw->absence();
    EXPECT_TRUE(same(restarted, c.afterRestart)) << "after a fresh start: " << show(restarted);
  }
}

// A switch out of reach takes no write, so a restore leaves one that shows
// on as it shows and says nothing (a start with a battery the units do not
// list must get as far as saying so); one that shows off is tried all the
// same (here the sandbox is the test's stand-in, so the write goes through).
TEST(RediscoveringHardwareTest, ARestoreLeavesASwitchOutOfReachThatShowsOnAlone) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "shows on" : "shows off");
    Place place;
    const std::string shown = on ? "[auto] force-discharge" : "auto [force-discharge]";
    place.battery("BATX", shown);
    std::unique_ptr<RediscoveringHardware> hw = followed(place, Sandbox(place, {"BAT0"}));
    ASSERT_TRUE(hw->absence());
    support::Capture logs;
    restore(*hw);
    std::ifstream file(place.root() + "/BATX/charge_behaviour");
    std::string now;
    std::getline(file, now);
    EXPECT_EQ(now == shown, on) << "written only where it shows off: " << now;
    if (on) {
      EXPECT_TRUE(logs.messages().empty());
    }
  }
}

// A ThinkPad's BAT0 and BAT1 are one machine. A second battery that
// appears is found by the same rule as one there at the start; one that
// goes away mid-cycle leaves the other held as it was, and says so.
TEST(RediscoveringHardwareTest, TwoBatteriesAreOneMachineAndOneThatGoesLeavesTheOtherHeld) {
  constexpr const char* kOff = "auto inhibit-charge [force-discharge]";
  Place place;
  place.battery("BAT0", kOff);
  const std::unique_ptr<RediscoveringHardware> hw = followed(place);
  ASSERT_FALSE(hw->absence().has_value());
  EXPECT_EQ(hw->batteries().size(), 1u);

  place.battery("BAT1", kOff);
  support::Capture logs;
  ASSERT_FALSE(hw->absence().has_value());
  EXPECT_EQ(hw->machine(), "Linux power supply BAT0, BAT1");
  EXPECT_EQ(hw->batteries().size(), 2u);
  EXPECT_TRUE(logs.messages().empty()) << "the same controls over one more battery";

  std::filesystem::remove_all(place.root() + "/BAT1");
  EXPECT_FALSE(hw->absence().has_value()) << "one left: it is the one to control";
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"BAT1 went away; BAT0 stays held"}));
  logs.finish();
  EXPECT_EQ(fileText(place.root() + "/BAT0/charge_behaviour"), kOff) << "nothing written";
  ASSERT_EQ(hw->batteries().size(), 1u);
  EXPECT_EQ(hw->batteries()[0].name, "BAT0");
}

// What a battery offers changed under the running helper (its driver loaded
// again with other controls, a firmware update): a fresh discovery, the
// input on first, whatever was held before.
TEST(RediscoveringHardwareTest, ACapabilityChangeIsAFreshDiscoveryWithTheInputOnFirst) {
  Place place;
  place.battery("BAT0", "auto inhibit-charge [force-discharge]");
  const std::unique_ptr<RediscoveringHardware> hw = followed(place);
  ASSERT_FALSE(hw->absence().has_value());
  EXPECT_TRUE(hw->capabilities().inputSwitch);

  const std::string behaviour = place.root() + "/BAT0/charge_behaviour";
  std::ofstream(behaviour) << "auto [inhibit-charge]\n";
  support::Capture logs;
  EXPECT_FALSE(hw->absence().has_value());
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Linux power supply BAT0 offers other controls now; found "
                                      "afresh, the input switched on first"}));
  logs.finish();
  EXPECT_EQ(fileText(behaviour), "auto") << "the inhibit left on is lifted first";
  const Capabilities now = hw->capabilities();
  EXPECT_FALSE(now.inputSwitch);
  EXPECT_EQ(now.inhibit, Inhibit::always);

  // A bare word (what a plain file shows right after a write) is no new
  // list of values: nothing changes, nothing is written.
  hw->setInhibit(true);
  EXPECT_EQ(fileText(behaviour), "inhibit-charge");
  EXPECT_FALSE(hw->absence().has_value());
  EXPECT_EQ(fileText(behaviour), "inhibit-charge");
  EXPECT_EQ(hw->capabilities().inhibit, Inhibit::always);
}

// The simulated Mac that appears while a battery is awaited brings sleep
// notices of its own: only a fresh start opens it.
TEST(RediscoveringHardwareTest, AnotherKindOfMachineAsksForAFreshStart) {
  support::StillMachine machine;
  pf::ScopedTransport installed(machine);
  Place place;
  RediscoveringHardware hw([] { return openSmcHardware(); }, place.root());
  const std::optional<Absence> absent = hw.absence();
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->reach, Reach::freshStart);
  EXPECT_EQ(absent->why,
            std::string(smcMachineName()) + " appeared; it is opened at a fresh start");
  EXPECT_THROW(hw.read(), ControlError) << "it is never used from here";
}

// The machine opened and where its sleep notices come from are one
// decision: a kernel battery's from logind, the Mac's from the SMC.
TEST(OpenChosenMachineTest, TheHardwareAndItsSleepSourceComeTogether) {
  struct Case {
    std::string what;
    bool battery;
    bool socket;
    std::optional<SleepSource> source;  // absent: nothing to open
    std::string machine;
  };
  const Case cases[] = {
      {"a kernel battery, beside a socket", true, true, SleepSource::logind,
       "Linux power supply BAT0"},
      {"the simulated Mac", false, true, SleepSource::smc, smcMachineName()},
      {"neither", false, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::StillMachine model;
    pf::ScopedTransport installed(model);
    Place place;
    if (c.battery) place.battery("BAT0", kUsable);
    if (c.socket) place.serveSocket();
    if (!c.source) {
      EXPECT_THROW(openChosenMachine(place.root(), place.socketPath(), MachineUse::control),
                   ControlError);
      continue;
    }
    const ControlledMachine opened =
        openChosenMachine(place.root(), place.socketPath(), MachineUse::control);
    ASSERT_NE(opened.hardware, nullptr);
    EXPECT_EQ(opened.sleepSource, *c.source);
    EXPECT_EQ(opened.hardware->machine().rfind(c.machine, 0), 0u) << opened.hardware->machine();
  }
}

}  // namespace
}  // namespace varnelle
