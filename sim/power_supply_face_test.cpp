// The machine as a Linux laptop shows it: the power-supply tree rendered on
// a tmpfs of the test's own (its values, the driver families, writes to
// charge_behaviour taken, refused and kept), the refusal of any other root,
// and sleep through a logind stand-in on a private system bus, alone and
// served by the server on its control socket.
#include "sim/power_supply_face.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "iokit/wire.h"
#include "sim/server.h"
#include "sim/testing/served_testing.h"
#include "tests/support/private_run.h"
#include "tests/support/temp_dir.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::processState;
using Flow = PowerSupplyOptions::Flow;
using Readback = PowerSupplyOptions::Readback;
using Thresholds = PowerSupplyOptions::Thresholds;
using ThresholdDriver = PowerSupplyOptions::ThresholdDriver;

// An environment variable set for a while, then put back as it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) saved_ = before;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A directory of the test's own on a tmpfs (/dev/shm), removed at the end.
class TmpfsDir {
 public:
  TmpfsDir() {
    std::string path = "/dev/shm/varnelle-face.XXXXXX";
    if (checkTmpfs("/dev/shm").empty() && ::mkdtemp(path.data()) != nullptr) path_ = path;
  }
  ~TmpfsDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TmpfsDir(const TmpfsDir&) = delete;
  TmpfsDir& operator=(const TmpfsDir&) = delete;
  // "" when there is no tmpfs to make it on.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// As `echo` writes: the file opened, truncated, written and closed.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

long number(const std::string& value) {
  return std::stol(value);
}

class PowerSupplyFaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tmpfs_.path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm to render the tree on";
  }

  // The machine and its face on the test's tmpfs; the clocks stand still
  // until pass().
  void start(MachineOptions machine = {}, PowerSupplyOptions tree = {}) {
    machine_ = std::make_unique<Machine>(machine, [this] { return modelTime_; });
    tree.root = tmpfs_.path();
    face_ = std::make_unique<PowerSupplyFace>(*machine_, tree, [this] { return faceTime_; });
    ASSERT_EQ(face_->open(), "");
  }

  void start_(PowerSupplyOptions tree) { start({}, std::move(tree)); }

  std::string file(const std::string& name) const { return tmpfs_.path() + "/" + name; }
  std::string read(const std::string& name) const { return readFile(file(name)); }
  // The links in a battery's extensions/, in name order and comma-joined;
  // "<missing>" without the directory.
  std::string extensionsOf(const std::string& battery) const {
    std::error_code error;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(file(battery + "/extensions"), error)) {
      if (fs::is_symlink(entry.symlink_status())) names.insert(entry.path().filename());
    }
    if (error) return "<missing>";
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    return joined;
  }
  // A write as a process makes it, then the face takes it.
  void write(const std::string& name, const std::string& content) {
    writeFile(file(name), content);
    face_->readable();
  }
  // Lets `seconds` go by for the model and the face, then runs the face's
  // timer.
  void pass(double seconds) {
    modelTime_ += seconds;
    faceTime_ += seconds;
    face_->tick();
  }
  long currentMA() const { return machine_->state()["currentMA"].get<long>(); }

  TmpfsDir tmpfs_;
  double modelTime_ = 1000;
  double faceTime_ = 50;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<PowerSupplyFace> face_;  // goes before the machine it is a client of
};

// ---- The tree ------------------------------------------------------------------

TEST_F(PowerSupplyFaceTest, ShowsTheModelAsTheKernelDoes) {
  struct Case {
    const char* what;
    MachineOptions machine;
    const char* status;
    const char* online;
    int currentSign;
    const char* behaviour;
  };
  const Case cases[] = {
      {"plugged in, input on",
       {.percent = 50},
       "Charging\n",
       "1\n",
       1,
       "[auto] inhibit-charge force-discharge\n"},
      // The charger stays online while the battery carries the load.
      {"plugged in, input off",
       {.percent = 50, .inputEnabled = false},
       "Discharging\n",
       "1\n",
       -1,
       "auto inhibit-charge [force-discharge]\n"},
      {"unplugged",
       {.percent = 50, .plugged = false},
       "Discharging\n",
       "0\n",
       -1,
       "[auto] inhibit-charge force-discharge\n"},
      {"full", {.percent = 100}, "Full\n", "1\n", 0, "[auto] inhibit-charge force-discharge\n"},
      {"charger just covers the load",
       {.percent = 50, .chargerWatts = 11, .loadWatts = 11},
       "Not charging\n",
       "1\n",
       0,
       "[auto] inhibit-charge force-discharge\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    face_.reset();
    start(c.machine);
    EXPECT_EQ(read("BAT0/type"), "Battery\n");
    EXPECT_EQ(read("BAT0/scope"), "<missing>");  // a system battery
    EXPECT_EQ(read("BAT0/status"), c.status);
    EXPECT_EQ(read("BAT0/capacity"), c.machine.percent == 100 ? "100\n" : "50\n");
    // 11.0 V empty to 12.6 V full.
    EXPECT_EQ(read("BAT0/voltage_now"), c.machine.percent == 100 ? "12600000\n" : "11800000\n");
    std::string current = read("BAT0/current_now");
    EXPECT_EQ(current, std::to_string(currentMA() * 1000) + "\n");
    EXPECT_EQ((number(current) > 0) - (number(current) < 0), c.currentSign) << current;
    EXPECT_EQ(read("BAT0/power_now"), "<missing>");
    EXPECT_EQ(read("BAT0/charge_behaviour"), c.behaviour);
    // A ThinkPad's BAT0 as the kernel shows it: the ACPI battery's, with
    // thinkpad_acpi's attributes added and no extension registered.
    EXPECT_TRUE(fs::is_symlink(file("BAT0/device")));
    EXPECT_EQ(fs::read_symlink(file("BAT0/device/driver")).filename(), "battery");
    EXPECT_EQ(extensionsOf("BAT0"), "");
    EXPECT_EQ(fs::read_symlink(file("AC/device/driver")).filename(), "ac");
    EXPECT_EQ(read("AC/type"), "Mains\n");
    EXPECT_EQ(read("AC/online"), c.online);
  }
}

TEST_F(PowerSupplyFaceTest, FollowsTheModelOnItsTimerAndAfterAChange) {
  start({.percent = 50});
  machine_->setPercent(61);
  machine_->unplug();
  pass(PowerSupplyFace::kRenderSeconds);
  EXPECT_EQ(read("BAT0/capacity"), "61\n");
  EXPECT_EQ(read("AC/online"), "0\n");
  // A control request is shown at once, before the timer.
  machine_->plug();
  face_->changed();
  EXPECT_EQ(read("AC/online"), "1\n");
}

TEST_F(PowerSupplyFaceTest, DriverFamilies) {
  struct Case {
    const char* what;
    PowerSupplyOptions tree;
    std::map<std::string, std::string> files;  // "<missing>" for none; "*" for any value
    const char* driver;
    const char* extensions = "";  // BAT0/extensions, comma-joined; "<missing>" for none
  };
  const Case cases[] = {
      // Input off: the battery carries the 11 W load at 11.8 V, 932 mA.
      {"unsigned current (ACPI battery)",
       {.flow = Flow::kUnsigned},
       {{"BAT0/current_now", "932000\n"}, {"BAT0/power_now", "<missing>"}},
       "battery"},
      {"power only",
       {.flow = Flow::kPower},
       {{"BAT0/current_now", "<missing>"}, {"BAT0/power_now", "10997600\n"}},
       "battery"},
      {"cached read-back", {.readback = Readback::kCache}, {}, "battery", "cros-charge-control"},
      {"the sustainer is cros_charge-control's",
       {.thresholdDriver = ThresholdDriver::kSustainer},
       {{"BAT0/charge_control_start_threshold", "95\n"},
        {"BAT0/charge_control_end_threshold", "100\n"}},
       "battery",
       "cros-charge-control"},
      {"driver named", {.driver = "macsmc-power"}, {}, "macsmc-power"},
      {"extensions named",
       {.extensions = std::vector<std::string>{"test_power", "cros-charge-control"}},
       {},
       "battery",
       "cros-charge-control,test_power"},
      {"the ACPI battery as a platform driver: its driver on the physical node",
       {.platformLayout = true},
       {},
       "acpi-battery",
       ""},
      {"a kernel without extensions/",
       {.readback = Readback::kCache, .extensionsDirectory = false},
       {},
       "battery",
       "<missing>"},
      {"second battery, extended too",
       {.readback = Readback::kCache, .secondBattery = true},
       {{"BAT1/type", "Battery\n"}},
       "battery",
       "cros-charge-control"},
      {"no force-discharge",
       {.forceDischarge = false},
       {{"BAT0/charge_behaviour", "auto inhibit-charge\n"}},
       "battery"},
      {"peripheral battery",
       {.peripheralBattery = true},
       {{"hid-34:88:5d:7a:21:0c-battery/type", "Battery\n"},
        {"hid-34:88:5d:7a:21:0c-battery/scope", "Device\n"},
        {"hid-34:88:5d:7a:21:0c-battery/capacity", "*"},
        {"BAT0/scope", "<missing>"}},
       "battery"},
      {"second battery",
       {.secondBattery = true},
       {{"BAT1/type", "Battery\n"},
        {"BAT1/status", "Discharging\n"},
        {"BAT1/charge_behaviour", "auto inhibit-charge [force-discharge]\n"}},
       "battery"},
      {"thresholds as many laptops ship",
       {},
       {{"BAT0/charge_control_start_threshold", "95\n"},
        {"BAT0/charge_control_end_threshold", "100\n"}},
       "battery"},
      {"thresholds the firmware was left with",
       {.thresholdStart = 40, .thresholdEnd = 80},
       {{"BAT0/charge_control_start_threshold", "40\n"},
        {"BAT0/charge_control_end_threshold", "80\n"}},
       "battery"},
      {"end threshold only",
       {.thresholds = Thresholds::kEnd, .thresholdEnd = 80},
       {{"BAT0/charge_control_start_threshold", "<missing>"},
        {"BAT0/charge_control_end_threshold", "80\n"}},
       "battery"},
      {"no thresholds",
       {.thresholds = Thresholds::kNone},
       {{"BAT0/charge_control_start_threshold", "<missing>"},
        {"BAT0/charge_control_end_threshold", "<missing>"}},
       "battery"},
      // The firmware's values as each driver holds them.
      {"toshiba: 80 below 90, and the end alone",
       {.thresholdEnd = 85, .thresholdDriver = ThresholdDriver::kToshiba},
       {{"BAT0/charge_control_start_threshold", "<missing>"},
        {"BAT0/charge_control_end_threshold", "80\n"}},
       "battery"},
      {"toshiba: 100 from 90",
       {.thresholdEnd = 90, .thresholdDriver = ThresholdDriver::kToshiba},
       {{"BAT0/charge_control_end_threshold", "100\n"}},
       "battery"},
      {"lg: the end alone",
       {.thresholdEnd = 80, .thresholdDriver = ThresholdDriver::kLg},
       {{"BAT0/charge_control_start_threshold", "<missing>"},
        {"BAT0/charge_control_end_threshold", "80\n"}},
       "battery"},
      {"dell: start at least 50",
       {.thresholdStart = 40, .thresholdEnd = 90, .thresholdDriver = ThresholdDriver::kDell},
       {{"BAT0/charge_control_start_threshold", "50\n"},
        {"BAT0/charge_control_end_threshold", "90\n"}},
       "battery"},
      {"msi: start 10 below end",
       {.thresholdStart = 40, .thresholdEnd = 80, .thresholdDriver = ThresholdDriver::kMsi},
       {{"BAT0/charge_control_start_threshold", "70\n"},
        {"BAT0/charge_control_end_threshold", "80\n"}},
       "battery"},
      {"USB-C supply",
       {.usbSupply = true},
       {{"ucsi-source-psy-USBC000:001/type", "USB\n"},
        {"ucsi-source-psy-USBC000:001/online", "1\n"},
        {"AC/type", "<missing>"}},
       "battery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    face_.reset();
    start({.percent = 50, .inputEnabled = false}, c.tree);
    for (const auto& [name, value] : c.files) {
      if (value == "*") {
        EXPECT_NE(read(name), "<missing>") << name;
      } else {
        EXPECT_EQ(read(name), value) << name;
      }
    }
    // Every supply belongs to a device, as every one of a real machine does,
    // with a driver bound to it or to the platform device that stands for it.
    for (const std::string& supply : face_->supplies()) {
      EXPECT_TRUE(fs::is_symlink(file(supply + "/device"))) << supply;
      EXPECT_TRUE(fs::is_symlink(file(supply + "/device/driver")) ||
                  fs::is_symlink(file(supply + "/device/physical_node/driver")))
          << supply;
    }
    for (const std::string battery : {"BAT0", "BAT1"}) {
      if (battery == "BAT1" && !c.tree.secondBattery) continue;
      SCOPED_TRACE(battery);
      EXPECT_TRUE(fs::is_symlink(file(battery + "/device")));
      const std::string bound =
          c.tree.platformLayout ? "/device/physical_node/driver" : "/device/driver";
      EXPECT_EQ(fs::read_symlink(file(battery + bound)).filename(), c.driver);
      EXPECT_EQ(fs::is_symlink(file(battery + "/device/driver")), !c.tree.platformLayout);
      EXPECT_EQ(extensionsOf(battery), c.extensions);
    }
  }
}

// ---- Writes --------------------------------------------------------------------

TEST_F(PowerSupplyFaceTest, ChargeBehaviourWrites) {
  struct Case {
    const char* what;
    PowerSupplyOptions tree;
    bool inputBefore;
    const char* battery;
    const char* written;
    bool inputAfter;
    const char* shown;  // charge_behaviour after the write, and still after a while
  };
  PowerSupplyOptions refuses;
  refuses.refused = {"force-discharge"};
  const char* on = "[auto] inhibit-charge force-discharge\n";
  const char* off = "auto inhibit-charge [force-discharge]\n";
  const Case cases[] = {
      {"force-discharge", {}, true, "BAT0", "force-discharge\n", false, off},
      {"without a newline", {}, true, "BAT0", "force-discharge", false, off},
      {"auto", {}, false, "BAT0", "auto\n", true, on},
      {"an unknown word", {}, true, "BAT0", "turbo\n", true, on},
      {"an unknown word, input off", {}, false, "BAT0", "turbo\n", false, off},
      {"nothing", {}, true, "BAT0", "", true, on},
      {"two words", {}, true, "BAT0", "auto force-discharge\n", true, on},
      {"a value the driver refuses", refuses, true, "BAT0", "force-discharge\n", true, on},
      {"inhibit-charge refused by the firmware",
       {.refused = {"inhibit-charge"}},
       true,
       "BAT0",
       "inhibit-charge\n",
       true,
       on},
      {"a value it does not offer",
       {.forceDischarge = false},
       true,
       "BAT0",
       "force-discharge\n",
       true,
       "[auto] inhibit-charge\n"},
      // The driver's cache answers, as the kernel lists it.
      {"cached read-back",
       {.readback = Readback::kCache},
       true,
       "BAT0",
       "force-discharge\n",
       false,
       off},
      {"cached read-back, switched on",
       {.readback = Readback::kCache},
       false,
       "BAT0",
       "auto\n",
       true,
       on},
      {"cached read-back, refused word",
       {.readback = Readback::kCache},
       true,
       "BAT0",
       "turbo\n",
       true,
       on},
      // The cache takes the word before the firmware is asked, and keeps it
      // whatever the firmware does with it.
      {"ignored by the firmware",
       {.readback = Readback::kIgnored},
       true,
       "BAT0",
       "force-discharge\n",
       true,
       off},
      {"cached, refused by the firmware",
       {.readback = Readback::kCache, .refused = {"force-discharge"}},
       true,
       "BAT0",
       "force-discharge\n",
       true,
       off},
      {"cached, an inhibit the firmware refuses",
       {.readback = Readback::kCache, .refused = {"inhibit-charge"}},
       true,
       "BAT0",
       "inhibit-charge\n",
       true,
       "auto [inhibit-charge] force-discharge\n"},
      // Older kernels showed a cached value as the bare word.
      {"bare word",
       {.readback = Readback::kBare},
       true,
       "BAT0",
       "force-discharge\n",
       false,
       "force-discharge\n"},
      {"bare word, written without a newline",
       {.readback = Readback::kBare},
       true,
       "BAT0",
       "force-discharge",
       false,
       "force-discharge\n"},
      {"the second battery",
       {.secondBattery = true},
       true,
       "BAT1",
       "force-discharge\n",
       false,
       off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    face_.reset();
    start({.percent = 50, .inputEnabled = c.inputBefore}, c.tree);
    std::string behaviour = std::string(c.battery) + "/charge_behaviour";
    write(behaviour, c.written);
    EXPECT_EQ(machine_->inputEnabled(), c.inputAfter);
    EXPECT_EQ(read(behaviour), c.shown);
    pass(1);  // past the power path's lag, and a render
    EXPECT_EQ(read(behaviour), c.shown);
    // With two batteries the one switched drains; the other rests.
    EXPECT_EQ(read(std::string(c.battery) + "/status"),
              c.inputAfter ? "Charging\n" : "Discharging\n");
    EXPECT_EQ(read("AC/online"), "1\n");
    if (c.tree.secondBattery) {
      // Each battery holds its own value: BAT0 was not written.
      EXPECT_EQ(read("BAT0/charge_behaviour"), c.inputBefore ? on : off);
    }
  }
}

// Two batteries, each with a charge_behaviour of its own: the input is on
// only while both hold auto, and an input switched off in the model shows
// force-discharge on both.
// The driver hook's module unloaded and loaded again: its attributes leave
// the battery and come back, and the input stays as the firmware kept it.
TEST_F(PowerSupplyFaceTest, TheHooksAttributesLeaveAndComeBack) {
  start();
  write("BAT0/charge_behaviour", "force-discharge\n");
  ASSERT_FALSE(machine_->state()["inputEnabled"].get<bool>());

  EXPECT_EQ(face_->command("hook", false), std::optional<std::string>(""));
  for (const char* name : {"BAT0/charge_behaviour", "BAT0/charge_control_start_threshold",
                           "BAT0/charge_control_end_threshold"}) {
    EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
  }
  pass(5);
  face_->changed();
  EXPECT_FALSE(std::filesystem::exists(file("BAT0/charge_behaviour"))) << "not rendered again";
  EXPECT_EQ(read("BAT0/capacity").empty(), false) << "the battery itself stays";
  EXPECT_FALSE(machine_->state()["inputEnabled"].get<bool>()) << "the firmware keeps it off";

  EXPECT_EQ(face_->command("hook", true), std::optional<std::string>(""));
  EXPECT_EQ(read("BAT0/charge_behaviour"), "auto inhibit-charge [force-discharge]\n");
  EXPECT_TRUE(std::filesystem::exists(file("BAT0/charge_control_end_threshold")));
  EXPECT_EQ(face_->command("sleep", true), std::nullopt) << "not the face's own";

  // A mainline extension's link goes and comes with its attributes.
  face_.reset();
  PowerSupplyOptions cached;
  cached.readback = PowerSupplyOptions::Readback::kCache;
  start({}, cached);
  const std::string link = file("BAT0/extensions/cros-charge-control");
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(face_->command("hook", false), std::optional<std::string>(""));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(face_->command("hook", true), std::optional<std::string>(""));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(PowerSupplyFaceTest, TwoBatteriesEachHoldTheirOwnSwitch) {
  const char* on = "[auto] inhibit-charge force-discharge\n";
  const char* off = "auto inhibit-charge [force-discharge]\n";
  start({.percent = 50, .inputEnabled = false}, {.secondBattery = true});
  EXPECT_EQ(read("BAT0/charge_behaviour"), off);
  EXPECT_EQ(read("BAT1/charge_behaviour"), off);

  struct Step {
    const char* battery;
    const char* written;
    bool input;
    const char* bat0;
    const char* bat1;
  };
  const Step steps[] = {
      {"BAT0", "auto\n", false, on, off},
      {"BAT1", "auto\n", true, on, on},
      {"BAT1", "force-discharge\n", false, on, off},
      {"BAT0", "force-discharge\n", false, off, off},
      {"BAT1", "auto\n", false, off, on},
      {"BAT0", "auto\n", true, on, on},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.battery) + " " + s.written);
    write(std::string(s.battery) + "/charge_behaviour", s.written);
    pass(1);
    EXPECT_EQ(machine_->inputEnabled(), s.input);
    EXPECT_EQ(read("BAT0/charge_behaviour"), s.bat0);
    EXPECT_EQ(read("BAT1/charge_behaviour"), s.bat1);
  }

  machine_->setInput(false);
  face_->changed();
  EXPECT_EQ(read("BAT0/charge_behaviour"), off);
  EXPECT_EQ(read("BAT1/charge_behaviour"), off);
  machine_->setInput(true);
  face_->changed();
  EXPECT_EQ(read("BAT0/charge_behaviour"), on);
  EXPECT_EQ(read("BAT1/charge_behaviour"), on);
}

// A second battery whose charge_behaviour offers less than the first's
// (--second-charge-behaviour) shows its own words and takes only those.
TEST_F(PowerSupplyFaceTest, TheSecondBatteryOffersItsOwnWords) {
  using Behaviour = PowerSupplyOptions::Behaviour;
  start({.percent = 50}, {.secondBehaviour = Behaviour::kInhibit, .secondBattery = true});
  EXPECT_EQ(read("BAT0/charge_behaviour"), "[auto] inhibit-charge force-discharge\n");
  EXPECT_EQ(read("BAT1/charge_behaviour"), "[auto] inhibit-charge\n");
  write("BAT1/charge_behaviour", "force-discharge\n");
  pass(1);
  EXPECT_EQ(read("BAT1/charge_behaviour"), "[auto] inhibit-charge\n") << "not one it offers";
  EXPECT_TRUE(machine_->inputEnabled());
  write("BAT1/charge_behaviour", "inhibit-charge\n");
  pass(1);
  EXPECT_EQ(read("BAT1/charge_behaviour"), "auto [inhibit-charge]\n");
  write("BAT0/charge_behaviour", "force-discharge\n");
  pass(1);
  EXPECT_EQ(read("BAT0/charge_behaviour"), "auto inhibit-charge [force-discharge]\n");
  EXPECT_FALSE(machine_->inputEnabled());

  face_.reset();
  start({.percent = 50}, {.secondBehaviour = Behaviour::kNone, .secondBattery = true});
  EXPECT_EQ(read("BAT1/charge_behaviour"), "<missing>");
  EXPECT_EQ(read("BAT1/charge_control_end_threshold"), "100\n") << "its thresholds stay";
}

// Each family shows what its driver adds to the battery: charge_behaviour
// with its words or none, the thresholds it has, its charge_types and its
// extension; and every one of them leaves with the driver and comes back
// with it.
TEST_F(PowerSupplyFaceTest, EachFamilyShowsWhatItsDriverAdds) {
  using Behaviour = PowerSupplyOptions::Behaviour;
  const char* missing = "<missing>";
  struct Case {
    const char* what;
    PowerSupplyOptions tree;
    const char* behaviour;  // charge_behaviour, or missing
    bool start, end;
    const char* types;  // charge_types, or missing
    const char* extensions;
  };
  const Case cases[] = {
      {"thinkpad", {}, "[auto] inhibit-charge force-discharge\n", true, true, missing, ""},
      {"thinkpad, inhibit only",
       {.thresholdDriver = ThresholdDriver::kThinkpadInhibit},
       "[auto] inhibit-charge\n",
       true,
       true,
       missing,
       ""},
      {"thinkpad, thresholds only",
       {.thresholdDriver = ThresholdDriver::kThinkpadThresholds},
       missing,
       true,
       true,
       missing,
       ""},
      {"oxpec",
       {.thresholdDriver = ThresholdDriver::kOxpec},
       "[auto] inhibit-charge inhibit-charge-awake\n",
       false,
       true,
       missing,
       ""},
      {"system76",
       {.thresholdDriver = ThresholdDriver::kSystem76},
       missing,
       true,
       true,
       missing,
       ""},
      {"huawei", {.thresholdDriver = ThresholdDriver::kHuawei}, missing, true, true, missing, ""},
      {"msi", {.thresholdDriver = ThresholdDriver::kMsi}, missing, true, true, missing, ""},
      {"toshiba",
       {.thresholdDriver = ThresholdDriver::kToshiba},
       missing,
       false,
       true,
       missing,
       ""},
      {"fujitsu",
       {.thresholdDriver = ThresholdDriver::kFujitsu},
       missing,
       false,
       true,
       missing,
       ""},
      {"samsung-galaxybook",
       {.thresholdDriver = ThresholdDriver::kGalaxybook},
       missing,
       false,
       true,
       missing,
       ""},
      {"oxpec, the awake inhibit alone",
       {.behaviour = Behaviour::kAwakeOnly, .thresholdDriver = ThresholdDriver::kOxpec},
       "[auto] inhibit-charge-awake\n",
       false,
       true,
       missing,
       ""},
      {"asus, the driver alone",
       {.behaviour = Behaviour::kNone, .thresholdDriver = ThresholdDriver::kAsus},
       missing,
       false,
       true,
       missing,
       ""},
      {"ideapad",
       {.thresholdDriver = ThresholdDriver::kIdeapad},
       missing,
       false,
       false,
       "Fast [Standard] Long_Life\n",
       "ideapad_laptop"},
      {"samsung",
       {.thresholdDriver = ThresholdDriver::kSamsung},
       missing,
       false,
       false,
       "[Standard] Long_Life\n",
       ""},
      {"legion",
       {.readback = Readback::kCache, .thresholdDriver = ThresholdDriver::kLegion},
       "[auto] force-discharge\n",
       false,
       false,
       "[Standard] Long_Life\n",
       ""},
      {"dell",
       {.thresholdDriver = ThresholdDriver::kDell},
       "[auto] inhibit-charge force-discharge\n",
       true,
       true,
       "[Standard] Fast Trickle Adaptive Custom\n",
       ""},
  };
  const std::string start = "BAT0/charge_control_start_threshold";
  const std::string end = "BAT0/charge_control_end_threshold";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    face_.reset();
    start_(c.tree);
    EXPECT_EQ(read("BAT0/charge_behaviour"), c.behaviour);
    EXPECT_EQ(read(start) != missing, c.start);
    EXPECT_EQ(read(end) != missing, c.end);
    EXPECT_EQ(read("BAT0/charge_types"), c.types);
    EXPECT_EQ(extensionsOf("BAT0"), c.extensions);
    // A driver unloaded takes all of it away, loaded again brings it back.
    EXPECT_EQ(face_->command("hook", false), std::optional<std::string>(""));
    for (const std::string& name :
         {std::string("BAT0/charge_behaviour"), start, end, std::string("BAT0/charge_types")}) {
      EXPECT_EQ(read(name), missing) << name;
    }
    EXPECT_EQ(face_->command("hook", true), std::optional<std::string>(""));
    EXPECT_EQ(read("BAT0/charge_behaviour"), c.behaviour);
    EXPECT_EQ(read(start) != missing, c.start);
    EXPECT_EQ(read(end) != missing, c.end);
    EXPECT_EQ(read("BAT0/charge_types"), c.types);
  }
}

// An inhibit written holds the battery at rest while the charger runs the
// machine (no current, "Not charging", the charger online, the input on);
// unplugged, the battery carries the load as ever. With two batteries the
// firmware charges the one not inhibited.
TEST_F(PowerSupplyFaceTest, AnInhibitRestsTheBatteryOnTheCharger) {
  struct Case {
    const char* what;
    PowerSupplyOptions tree;
    bool plugged;
    std::vector<std::pair<std::string, std::string>> written;  // file, word
    const char* shown;                                         // BAT0/charge_behaviour
    const char* status;                                        // BAT0/status
    bool inhibited;                                            // the model's charge
  };
  const PowerSupplyOptions inhibitOnly{.thresholdDriver = ThresholdDriver::kThinkpadInhibit};
  const PowerSupplyOptions oxpec{.thresholdDriver = ThresholdDriver::kOxpec};
  const PowerSupplyOptions two{.secondBattery = true};
  const Case cases[] = {
      {"inhibit-charge, on the charger",
       inhibitOnly,
       true,
       {{"BAT0/charge_behaviour", "inhibit-charge\n"}},
       "auto [inhibit-charge]\n",
       "Not charging\n",
       true},
      {"inhibit-charge, unplugged",
       inhibitOnly,
       false,
       {{"BAT0/charge_behaviour", "inhibit-charge\n"}},
       "auto [inhibit-charge]\n",
       "Discharging\n",
       true},
      {"inhibit-charge, then auto",
       inhibitOnly,
       true,
       {{"BAT0/charge_behaviour", "inhibit-charge\n"}, {"BAT0/charge_behaviour", "auto\n"}},
       "[auto] inhibit-charge\n",
       "Charging\n",
       false},
      {"inhibit-charge-awake, on the charger",
       oxpec,
       true,
       {{"BAT0/charge_behaviour", "inhibit-charge-awake\n"}},
       "auto inhibit-charge [inhibit-charge-awake]\n",
       "Not charging\n",
       true},
      {"a thinkpad with both",
       {},
       true,
       {{"BAT0/charge_behaviour", "inhibit-charge\n"}},
       "auto [inhibit-charge] force-discharge\n",
       "Not charging\n",
       true},
      {"two batteries, BAT0 inhibited: BAT1 charges",
       two,
       true,
       {{"BAT0/charge_behaviour", "inhibit-charge\n"}},
       "auto [inhibit-charge] force-discharge\n",
       "Not charging\n",
       false},
      {"two batteries, BAT0 inhibited, BAT1 at its own end",
       two,
       true,
       {{"BAT1/charge_control_start_threshold", "40\n"},
        {"BAT1/charge_control_end_threshold", "50\n"},
        {"BAT0/charge_behaviour", "inhibit-charge\n"}},
       "auto [inhibit-charge] force-discharge\n",
       "Not charging\n",
       true},
      {"two batteries, both inhibited",
       two,
       true,
       {{"BAT0/charge_behaviour", "inhibit-charge\n"},
        {"BAT1/charge_behaviour", "inhibit-charge\n"}},
       "auto [inhibit-charge] force-discharge\n",
       "Not charging\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    face_.reset();
    start({.percent = 50, .speed = 100, .plugged = c.plugged}, c.tree);
    for (const auto& [name, word] : c.written) write(name, word);
    pass(1);
    const double before = machine_->state()["percent"].get<double>();
    pass(5);
    const double after = machine_->state()["percent"].get<double>();
    EXPECT_EQ(read("BAT0/charge_behaviour"), c.shown);
    EXPECT_EQ(read("BAT0/status"), c.status);
    EXPECT_EQ(read("AC/online"), c.plugged ? "1\n" : "0\n");
    EXPECT_TRUE(machine_->inputEnabled()) << "an inhibit is not the switch";
    EXPECT_EQ(machine_->state()["chargeInhibited"].get<bool>(), c.inhibited);
    if (c.inhibited && c.plugged) {
      EXPECT_EQ(read("BAT0/current_now"), "0\n");
      EXPECT_DOUBLE_EQ(after, before) << "the battery rests";
    } else if (!c.plugged) {
      EXPECT_LT(after, before);
    } else {
      EXPECT_GT(after, before);
    }
    if (c.tree.secondBattery && !c.inhibited) {
      EXPECT_EQ(read("BAT1/status"), "Charging\n");
    }
  }
}

// charge_types as the driver takes them (one it offers, anything else goes
// back), and the limit the firmware holds under the limiting type: the
// charge stops there, and charges on under any other.
TEST_F(PowerSupplyFaceTest, ChargeTypesHoldTheFirmwaresFixedLimit) {
  struct Case {
    const char* what;
    ThresholdDriver driver;
    const char* written;
    const char* shown;
    std::optional<int> end;  // the model's, after the write
    const char* status;      // at 70 %, on the charger
  };
  const Case cases[] = {
      {"ideapad: conservation", ThresholdDriver::kIdeapad, "Long_Life\n",
       "Fast Standard [Long_Life]\n", 60, "Not charging\n"},
      {"ideapad: rapid charge", ThresholdDriver::kIdeapad, "Fast\n", "[Fast] Standard Long_Life\n",
       std::nullopt, "Charging\n"},
      {"ideapad: a type it does not offer", ThresholdDriver::kIdeapad, "Custom\n",
       "Fast [Standard] Long_Life\n", std::nullopt, "Charging\n"},
      {"ideapad: a word", ThresholdDriver::kIdeapad, "conservation\n",
       "Fast [Standard] Long_Life\n", std::nullopt, "Charging\n"},
      {"samsung: the battery life extender", ThresholdDriver::kSamsung, "Long_Life\n",
       "Standard [Long_Life]\n", 80, "Charging\n"},
      {"legion: conservation", ThresholdDriver::kLegion, "Long_Life\n", "Standard [Long_Life]\n",
       60, "Not charging\n"},
      {"legion: back to standard", ThresholdDriver::kLegion, "Standard\n", "[Standard] Long_Life\n",
       std::nullopt, "Charging\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    face_.reset();
    start({.percent = 70}, {.thresholdDriver = c.driver});
    struct stat st;
    ASSERT_EQ(::stat(file("BAT0/charge_types").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    write("BAT0/charge_types", c.written);
    pass(1);
    EXPECT_EQ(read("BAT0/charge_types"), c.shown);
    EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{std::nullopt, c.end}));
    EXPECT_EQ(read("BAT0/status"), c.status);
    EXPECT_EQ(read("BAT0/charge_control_end_threshold"), "<missing>") << "the limit is not shown";
  }
  // The type active at start holds from the start.
  face_.reset();
  start({.percent = 90}, {.thresholdDriver = ThresholdDriver::kSamsung, .chargeType = "Long_Life"});
  EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{std::nullopt, 80}));
}

// Two batteries of half the capacity each: the firmware drains BAT1 first
// and charges BAT0 first; each shows its own charge and energy, so that
// their energy adds up to the model's; each holds its own thresholds (the
// model their mean); BAT1 taken out leaves BAT0 as the pack, put back it
// returns with the charge it had.
TEST_F(PowerSupplyFaceTest, TwoBatteriesDrainOneAfterTheOther) {
  start({.percent = 80, .speed = 100, .plugged = false}, {.secondBattery = true});
  auto percentOf = [&](const char* b) { return std::stol(read(std::string(b) + "/capacity")); };
  auto energyOf = [&](const char* b) { return std::stol(read(std::string(b) + "/energy_now")); };
  EXPECT_EQ(read("BAT0/energy_full"), "20000000\n");
  EXPECT_EQ(read("BAT1/energy_full"), "20000000\n");
  EXPECT_EQ(energyOf("BAT0"), 16000000);

  pass(10);  // 11 W for 1000 s: about 3 Wh
  EXPECT_EQ(percentOf("BAT0"), 80) << "the internal battery waits";
  EXPECT_LT(percentOf("BAT1"), 70);
  EXPECT_EQ(read("BAT1/status"), "Discharging\n");
  EXPECT_EQ(read("BAT0/status"), "Not charging\n");
  EXPECT_EQ(read("BAT0/current_now"), "0\n");
  const double combined = machine_->state()["percent"].get<double>();
  EXPECT_NEAR(energyOf("BAT0") + energyOf("BAT1"), combined / 100 * 40e6, 2);

  machine_->plug();
  pass(1);  // the lag, then charging
  const long bat1 = percentOf("BAT1");
  pass(1);
  EXPECT_GT(percentOf("BAT0"), 80) << "the internal battery charges first";
  EXPECT_EQ(percentOf("BAT1"), bat1);
  EXPECT_EQ(read("BAT0/status"), "Charging\n");

  // Each battery's own thresholds; the model holds their mean.
  write("BAT1/charge_control_start_threshold", "70\n");
  write("BAT1/charge_control_end_threshold", "80\n");
  EXPECT_EQ(read("BAT1/charge_control_end_threshold"), "80\n");
  EXPECT_EQ(read("BAT0/charge_control_end_threshold"), "100\n");
  EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{83, 90}));

  // BAT1 out of its bay, and back.
  const long bat0 = percentOf("BAT0");
  const long out = percentOf("BAT1");
  EXPECT_EQ(face_->command("second-battery-bay", false), std::optional<std::string>(""));
  EXPECT_FALSE(fs::exists(file("BAT1")));
  EXPECT_EQ(face_->supplies(), (std::vector<std::string>{"AC", "BAT0"}));
  EXPECT_DOUBLE_EQ(machine_->state()["capacityWh"].get<double>(), 20);
  EXPECT_NEAR(machine_->state()["percent"].get<double>(), bat0, 0.5);
  EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{95, 100})) << "BAT0's alone";
  machine_->unplug();
  pass(1);
  EXPECT_LT(percentOf("BAT0"), bat0 + 1) << "BAT0 alone carries the load";
  EXPECT_EQ(face_->command("second-battery-bay", true), std::optional<std::string>(""));
  EXPECT_EQ(percentOf("BAT1"), out) << "back with the charge it had";
  EXPECT_EQ(read("BAT1/charge_behaviour"), "[auto] inhibit-charge force-discharge\n");
  EXPECT_EQ(read("BAT1/charge_control_end_threshold"), "80\n") << "the EC kept its own";
  EXPECT_DOUBLE_EQ(machine_->state()["capacityWh"].get<double>(), 40);
  write("BAT1/charge_behaviour", "force-discharge\n");
  EXPECT_FALSE(machine_->inputEnabled()) << "watched again";
  EXPECT_EQ(face_->command("second-battery-bay", false), std::optional<std::string>(""));
  EXPECT_TRUE(machine_->inputEnabled()) << "a switch leaves with its battery";

  face_.reset();
  start({}, {});
  EXPECT_EQ(face_->command("second-battery-bay", false),
            std::optional<std::string>("this machine has no second battery"));
}

// A threshold written is taken into the model and shown from it, or turned
// down: the file goes back and the model keeps what it held.
TEST_F(PowerSupplyFaceTest, ThresholdWrites) {
  struct Case {
    const char* what;
    PowerSupplyOptions tree;  // the firmware's thresholds before the write in it
    const char* attribute;
    const char* written;
    FirmwareThresholds after;  // in the model, and shown
  };
  const char* startFile = "charge_control_start_threshold";
  const char* endFile = "charge_control_end_threshold";
  const PowerSupplyOptions held = {.thresholdStart = 40, .thresholdEnd = 90};
  auto with = [&](auto change) {
    PowerSupplyOptions tree = held;
    change(tree);
    return tree;
  };
  const PowerSupplyOptions anyOrder = with([](auto& t) { t.thresholdAnyOrder = true; });
  auto driver = [&](ThresholdDriver d) { return with([d](auto& t) { t.thresholdDriver = d; }); };
  const PowerSupplyOptions toshiba = driver(ThresholdDriver::kToshiba);  // holds end 100
  const PowerSupplyOptions lg = with([](auto& t) {
    t.thresholdDriver = ThresholdDriver::kLg;
    t.thresholdEnd = 100;
  });
  const PowerSupplyOptions dell = with([](auto& t) {  // holds 50/90, applied under Custom
    t.thresholdDriver = ThresholdDriver::kDell;
    t.chargeType = "Custom";
  });
  const PowerSupplyOptions dellHigh = with([](auto& t) {
    t.thresholdDriver = ThresholdDriver::kDell;
    t.chargeType = "Custom";
    t.thresholdStart = 70;
  });
  const PowerSupplyOptions msi = driver(ThresholdDriver::kMsi);        // holds 80/90
  const PowerSupplyOptions macsmc = driver(ThresholdDriver::kMacsmc);  // holds 75/80
  const PowerSupplyOptions refuses = with([](auto& t) { t.thresholdRefuse = true; });
  const PowerSupplyOptions endOnly = with([](auto& t) { t.thresholds = Thresholds::kEnd; });
  const Case cases[] = {
      {"end", held, endFile, "80\n", {40, 80}},
      {"start", held, startFile, "60\n", {60, 90}},
      {"without a newline", held, endFile, "80", {40, 80}},
      {"blanks around it", held, endFile, " 80 \n", {40, 80}},
      {"start 0", held, startFile, "0\n", {0, 90}},
      {"end 100", held, endFile, "100\n", {40, 100}},
      // Order, as thinkpad_acpi: start may not pass above end; equal is taken.
      {"start at end", held, startFile, "90\n", {90, 90}},
      {"start above end", held, startFile, "91\n", {40, 90}},
      {"end at start", held, endFile, "40\n", {40, 40}},
      {"end below start", held, endFile, "30\n", {40, 90}},
      {"end below start, any order", anyOrder, endFile, "30\n", {40, 30}},
      // What each driver makes of a value.
      {"toshiba: 80 below 90", toshiba, endFile, "89\n", {std::nullopt, 80}},
      {"toshiba: 80 for any low value", toshiba, endFile, "60\n", {std::nullopt, 80}},
      {"toshiba: 100 from 90", toshiba, endFile, "90\n", {std::nullopt, 100}},
      {"toshiba: 0 refused", toshiba, endFile, "0\n", {std::nullopt, 100}},
      {"lg: 80 taken", lg, endFile, "80\n", {std::nullopt, 80}},
      {"lg: anything else refused", lg, endFile, "85\n", {std::nullopt, 100}},
      {"dell: a start kept", dell, startFile, "60\n", {60, 90}},
      {"dell: a start clamped to 50", dell, startFile, "30\n", {50, 90}},
      {"dell: a start moved 5 below the end", dell, startFile, "88\n", {85, 90}},
      {"dell: an end kept", dell, endFile, "70\n", {50, 70}},
      {"dell: an end clamped to 55", dell, endFile, "52\n", {50, 55}},
      {"dell: an end moved 5 above the start", dellHigh, endFile, "72\n", {70, 75}},
      {"msi: a start moves the end", msi, startFile, "60\n", {60, 70}},
      {"msi: an end moves the start", msi, endFile, "75\n", {65, 75}},
      {"msi: a start above 90 refused", msi, startFile, "95\n", {80, 90}},
      {"msi: an end below 10 refused", msi, endFile, "5\n", {80, 90}},
      {"macsmc: a start taken and ignored", macsmc, startFile, "41\n", {75, 80}},
      {"macsmc: an end of 95 or less is 80", macsmc, endFile, "60\n", {75, 80}},
      {"macsmc: an end above 95 is none, the start 100", macsmc, endFile, "96\n", {100, 100}},
      {"refused", refuses, endFile, "80\n", {40, 90}},
      {"refused start", refuses, startFile, "60\n", {40, 90}},
      {"end only", endOnly, endFile, "80\n", {std::nullopt, 80}},
      // Anything but one integer in range.
      {"a word", held, endFile, "eighty\n", {40, 90}},
      {"a fraction", held, endFile, "80.5\n", {40, 90}},
      {"a sign", held, endFile, "+80\n", {40, 90}},
      {"negative", held, startFile, "-1\n", {40, 90}},
      {"hexadecimal", held, endFile, "0x50\n", {40, 90}},
      {"two numbers", held, endFile, "80 90\n", {40, 90}},
      {"nothing", held, endFile, "", {40, 90}},
      {"end 0", held, endFile, "0\n", {40, 90}},
      {"end above 100", held, endFile, "101\n", {40, 90}},
      {"start 100", held, startFile, "100\n", {40, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    face_.reset();
    start({.percent = 50}, c.tree);
    FirmwareThresholds before = machine_->thresholds();
    std::string battery = c.tree.secondBattery ? "BAT1/" : "BAT0/";
    struct stat st;
    ASSERT_EQ(::stat(file(battery + c.attribute).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    write(battery + c.attribute, c.written);
    EXPECT_EQ(machine_->thresholds(), c.after);
    pass(1);
    for (const char* b : {"BAT0/", "BAT1/"}) {
      if (std::string(b) == "BAT1/" && !c.tree.secondBattery) continue;
      EXPECT_EQ(read(b + std::string(startFile)),
                c.after.start ? std::to_string(*c.after.start) + "\n" : "<missing>");
      EXPECT_EQ(read(b + std::string(endFile)), std::to_string(*c.after.end) + "\n");
    }
    nlohmann::json history = machine_->history();
    std::vector<nlohmann::json> writes;
    for (const auto& e : history["events"]) {
      if (e["event"] == "thresholds" && e["by"] == "sysfs") writes.push_back(e);
    }
    EXPECT_EQ(writes.size(), c.after == before ? 0u : 1u);
  }
}

// dell-laptop keeps its custom thresholds whatever the charge type and
// applies them only under Custom; asus-wmi writes 100 to the end at every
// battery add and shows its cache.
TEST_F(PowerSupplyFaceTest, DellThresholdsHoldOnlyUnderCustomAndAsusResetsAtEveryAdd) {
  start({.percent = 50},
        {.thresholdStart = 40, .thresholdEnd = 90, .thresholdDriver = ThresholdDriver::kDell});
  EXPECT_EQ(read("BAT0/charge_types"), "[Standard] Fast Trickle Adaptive Custom\n");
  EXPECT_EQ(read("BAT0/charge_control_start_threshold"), "50\n");
  EXPECT_EQ(machine_->thresholds(), FirmwareThresholds{}) << "Standard: no limit";
  write("BAT0/charge_control_end_threshold", "80\n");
  EXPECT_EQ(machine_->thresholds(), FirmwareThresholds{}) << "kept, not applied";
  pass(1);
  EXPECT_EQ(read("BAT0/charge_control_end_threshold"), "80\n");
  write("BAT0/charge_types", "Custom\n");
  EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{50, 80}));
  pass(1);
  EXPECT_EQ(read("BAT0/charge_types"), "Standard Fast Trickle Adaptive [Custom]\n");
  write("BAT0/charge_types", "Express\n");
  pass(1);
  EXPECT_EQ(read("BAT0/charge_types"), "Standard Fast Trickle Adaptive [Custom]\n")
      << "a type not offered goes back";
  write("BAT0/charge_types", "Standard\n");
  EXPECT_EQ(machine_->thresholds(), FirmwareThresholds{});

  face_.reset();
  start({.percent = 50}, {.thresholdEnd = 80, .thresholdDriver = ThresholdDriver::kAsus});
  EXPECT_EQ(read("BAT0/charge_control_start_threshold"), "<missing>");
  EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{std::nullopt, 100})) << "the add's write";
  write("BAT0/charge_control_end_threshold", "60\n");
  EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{std::nullopt, 60}));
  ASSERT_EQ(face_->command("hook", false), std::optional<std::string>(""));
  ASSERT_EQ(face_->command("hook", true), std::optional<std::string>(""));
  EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{std::nullopt, 100}));
  EXPECT_EQ(read("BAT0/charge_control_end_threshold"), "100\n");
}

// A slow controller lets the first writes of each attribute pass untaken.
TEST_F(PowerSupplyFaceTest, ASlowControllerTakesAValueOnlyAfterItsFirstWrites) {
  start({.percent = 50}, {.thresholdStart = 40, .thresholdEnd = 90, .slowWrites = 2});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    write("BAT0/charge_behaviour", "force-discharge\n");
    EXPECT_EQ(machine_->inputEnabled(), attempt < 3);
    EXPECT_EQ(read("BAT0/charge_behaviour"), attempt < 3
                                                 ? "[auto] inhibit-charge force-discharge\n"
                                                 : "auto inhibit-charge [force-discharge]\n");
    write("BAT0/charge_control_end_threshold", "80\n");
    EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{40, attempt < 3 ? 90 : 80}));
  }
  // Once past, every write is taken at once.
  write("BAT0/charge_behaviour", "auto\n");
  EXPECT_TRUE(machine_->inputEnabled());
  write("BAT0/charge_control_start_threshold", "50\n");
  EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{40, 80})) << "each attribute is slow";
  write("BAT0/charge_control_start_threshold", "50\n");
  write("BAT0/charge_control_start_threshold", "50\n");
  EXPECT_EQ(machine_->thresholds(), (FirmwareThresholds{50, 80}));
}

TEST_F(PowerSupplyFaceTest, ForceDischargeRunsFromTheBatteryWithTheChargerOnline) {
  start({.percent = 50});
  writeFile(file("BAT0/charge_behaviour"), "force-discharge\n");
  face_->readable();
  pass(1);
  EXPECT_EQ(read("BAT0/status"), "Discharging\n");
  EXPECT_EQ(read("AC/online"), "1\n");
  EXPECT_LT(number(read("BAT0/current_now")), 0);
  EXPECT_EQ(read("BAT0/charge_behaviour"), "auto inhibit-charge [force-discharge]\n");
}

// A ChromeOS EC's sustainer above its end threshold, with the input on and
// charge_behaviour at auto: the battery carries the load down to the end
// while the charger stays online, then the charger carries it again. Any
// other firmware only stops charging there.
TEST_F(PowerSupplyFaceTest, ASustainerBleedsTheChargeDownToItsEndWithTheInputOn) {
  const PowerSupplyOptions sustainer = {
      .thresholdStart = 70, .thresholdEnd = 80, .thresholdDriver = ThresholdDriver::kSustainer};
  start({.percent = 85, .firmwareBleeds = true}, sustainer);
  pass(1);
  EXPECT_EQ(read("BAT0/status"), "Discharging\n");
  EXPECT_LT(number(read("BAT0/current_now")), 0);
  EXPECT_EQ(read("AC/online"), "1\n");
  EXPECT_EQ(read("BAT0/charge_behaviour"), "[auto] inhibit-charge force-discharge\n");
  EXPECT_TRUE(machine_->inputEnabled());

  // 5 % of 40 Wh at 11 W: about 11 minutes down to the end, where it stays.
  pass(900);
  EXPECT_EQ(read("BAT0/capacity"), "80\n");
  EXPECT_EQ(read("BAT0/status"), "Not charging\n");
  pass(900);
  EXPECT_EQ(read("BAT0/capacity"), "80\n");
  EXPECT_EQ(read("BAT0/status"), "Not charging\n");

  face_.reset();
  start({.percent = 85}, {.thresholdStart = 70, .thresholdEnd = 80});
  pass(900);
  EXPECT_EQ(read("BAT0/capacity"), "85\n");
  EXPECT_EQ(read("BAT0/status"), "Not charging\n");
}

TEST_F(PowerSupplyFaceTest, AnyOtherAttributeWrittenGoesBack) {
  start({.percent = 50});
  write("BAT0/capacity", "5\n");
  EXPECT_EQ(read("BAT0/capacity"), "50\n");
  write("BAT0/status", "Full\n");
  EXPECT_EQ(read("BAT0/status"), "Charging\n");
}

// A value that did not change is not replaced: a process writing to
// charge_behaviour at that moment would write into a file that is no longer
// there, and its switch would be lost.
TEST_F(PowerSupplyFaceTest, LeavesUnchangedFilesAlone) {
  start({.percent = 50});
  struct stat before, after;
  ASSERT_EQ(::stat(file("BAT0/charge_behaviour").c_str(), &before), 0);
  machine_->setPercent(51);
  pass(PowerSupplyFace::kRenderSeconds);
  ASSERT_EQ(read("BAT0/capacity"), "51\n");
  ASSERT_EQ(::stat(file("BAT0/charge_behaviour").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Nothing of the face's own writing is left beside the values.
  for (const auto& entry : fs::directory_iterator(file("BAT0"))) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

TEST_F(PowerSupplyFaceTest, ReplacesALeftTreeAndRemovesItsOwnAtTheEnd) {
  fs::create_directories(file("BAT0"));
  writeFile(file("BAT0/current_now"), "-1000\n");
  fs::create_directories(file(".devices/PNP0C0A:00/left"));
  start({}, {.flow = Flow::kPower});
  EXPECT_EQ(read("BAT0/current_now"), "<missing>");
  EXPECT_FALSE(fs::exists(file(".devices/PNP0C0A:00/left")));
  face_.reset();
  EXPECT_TRUE(fs::is_empty(tmpfs_.path()));
}

TEST(PowerSupplyRoot, OnlyATmpfsIsWrittenInto) {
  support::TempDir disk("varnelle-face");
  std::vector<std::string> roots = {"/proc"};
  if (!checkTmpfs(disk.path()).empty()) roots.push_back(disk.path());
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    Machine machine;
    PowerSupplyFace face(machine, {.root = root});
    EXPECT_NE(face.open().find(root + " is not a tmpfs"), std::string::npos);
    EXPECT_EQ(machine.state()["powerClients"], 0);
  }
  EXPECT_TRUE(fs::is_empty(disk.path()));
  EXPECT_NE(checkTmpfs(disk.path() + "/absent"), "");
}

// ---- Sleep through logind --------------------------------------------------------

// A child process, killed and reaped however the test ends; its standard
// output on a pipe, or to /dev/null (and its standard error too when quiet).
class Child {
 public:
  enum Output { kDiscarded, kPiped, kQuiet };
  explicit Child(std::vector<std::string> args, Output output = kDiscarded) {
    bool piped = output == kPiped;
    int pipe[2] = {-1, -1};
    if (piped && ::pipe2(pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = piped ? pipe[1] : ::open("/dev/null", O_WRONLY);
      ::dup2(out, STDOUT_FILENO);
      if (output == kQuiet) ::dup2(out, STDERR_FILENO);  // the bus's notes on its limits
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (piped) {
      ::close(pipe[1]);
      output_ = pipe[0];
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // The first line it prints.
  std::string line() {
    std::string text;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

// A system bus of the test's own with python3-dbusmock's logind on it,
// named by DBUS_SYSTEM_BUS_ADDRESS while it lives.
class PrivateBus {
 public:
  PrivateBus() : dir_("varnelle-bus") {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      skip_ = "dbus-daemon is missing (make setup)";
      return;
    }
    if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
      skip_ = "python3-dbusmock is missing (make setup)";
      return;
    }
    std::ofstream(dir_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << dir_.file("bus")
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    address_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address());
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir_.file("bus.conf"),
                                 "--nofork"},
        Child::kQuiet);
    if (!eventually([&] { return ::access(dir_.file("bus").c_str(), F_OK) == 0; })) return;
    logind_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock",
                                                               "--system", "--template", "logind"});
    LogindBus probe;
    up_ = eventually([&] { return probe.reachable().empty(); }, 30);
  }
  ~PrivateBus() {
    logind_.reset();
    bus_.reset();
  }
  const std::string& skip() const { return skip_; }
  bool up() const { return up_; }
  std::string address() const { return "unix:path=" + dir_.file("bus"); }
  pid_t daemon() const { return bus_->pid(); }
  pid_t logind() const { return logind_->pid(); }

 private:
  support::TempDir dir_;
  std::string skip_;
  std::unique_ptr<ScopedEnv> address_;
  std::unique_ptr<Child> bus_, logind_;
  bool up_ = false;
};

// The test's own connection, as a helper's: a delay lock, and the
// PrepareForSleep signals it saw.
class LogindClient {
 public:
  LogindClient() {
    if (sd_bus_open_system(&bus_) < 0) return;
    sd_bus_match_signal(
        bus_, nullptr, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "PrepareForSleep",
        [](sd_bus_message* m, void* self, sd_bus_error*) {
          int start = 0;
          if (sd_bus_message_read(m, "b", &start) > 0) {
            static_cast<LogindClient*>(self)->seen_.push_back(start != 0);
          }
          return 0;
        },
        this);
  }
  ~LogindClient() {
    if (lock_ >= 0) ::close(lock_);
    sd_bus_flush_close_unref(bus_);
  }
  // Takes a "sleep" "delay" inhibitor; false when logind refused it.
  bool inhibit() {
    sd_bus_message* reply = nullptr;
    int fd = -1;
    int r = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", nullptr, &reply, "ssss",
                               "sleep", "varnelle-test", "switching the input on", "delay");
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) > 0) lock_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    return lock_ >= 0;
  }
  void release() {
    ::close(lock_);
    lock_ = -1;
  }
  // Whether PrepareForSleep(`start`) arrives within a few seconds.
  bool sees(bool start) {
    return eventually([&] {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      return std::find(seen_.begin(), seen_.end(), start) != seen_.end();
    });
  }

 private:
  sd_bus* bus_ = nullptr;
  int lock_ = -1;
  std::vector<bool> seen_;
};

bool noSleepLocks() {
  LogindBus bus;
  return eventually([&] {
    auto holders = bus.sleepDelays();
    return holders && holders->empty();
  });
}

class FaceSleepTest : public PowerSupplyFaceTest {
 protected:
  void SetUp() override {
    PowerSupplyFaceTest::SetUp();
    if (IsSkipped()) return;
    bus_ = std::make_unique<PrivateBus>();
    if (!bus_->skip().empty()) GTEST_SKIP() << bus_->skip();
    ASSERT_TRUE(bus_->up()) << "the logind stand-in did not come up";
  }
  void TearDown() override {
    face_.reset();
    bus_.reset();
  }

  // The "sleep" events of the model's history.
  std::vector<nlohmann::json> sleeps() const {
    std::vector<nlohmann::json> found;
    nlohmann::json history = machine_->history();
    for (const auto& e : history["events"]) {
      if (e["event"] == "sleep") found.push_back(e);
    }
    return found;
  }

  // A process that lives on the bus and does nothing else, up.
  std::unique_ptr<Child> busPeer() {
    auto peer = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-c",
                                 "import dbus, sys, time\n"
                                 "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                                 "print('up', flush=True)\n"
                                 "time.sleep(60)\n",
                                 bus_->address()},
        Child::kPiped);
    EXPECT_EQ(peer->line(), "up");
    return peer;
  }

  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(FaceSleepTest, SleepWaitsForTheDelayLocksAndTakesTheLastSwitch) {
  start({.percent = 50, .inputEnabled = false});
  LogindClient helper;
  ASSERT_TRUE(helper.inhibit());
  machine_->announceSleep();
  pass(0);
  EXPECT_TRUE(helper.sees(true));
  for (int i = 0; i < 5; ++i) {
    pass(PowerSupplyFace::kInhibitorPollSeconds);
    EXPECT_FALSE(machine_->asleep()) << "asleep while a delay lock is held";
  }
  // As the helper does it: the input back on, then the lock let go.
  writeFile(file("BAT0/charge_behaviour"), "auto\n");
  helper.release();
  ASSERT_TRUE(noSleepLocks());
  pass(PowerSupplyFace::kInhibitorPollSeconds);
  ASSERT_TRUE(machine_->asleep());
  ASSERT_EQ(sleeps().size(), 1u);
  EXPECT_EQ(sleeps()[0]["inputEnabled"], true) << "the switch made before the lock went is lost";
  EXPECT_EQ(sleeps()[0]["acknowledged"], true);

  machine_->announceWake();
  EXPECT_TRUE(helper.sees(false));
  EXPECT_FALSE(machine_->asleep());
}

TEST_F(FaceSleepTest, AHeldLockHoldsTheSleepThirtySecondsAtMost) {
  start();
  LogindClient helper;
  ASSERT_TRUE(helper.inhibit());
  machine_->announceSleep();
  pass(0);
  pass(29);
  machine_->pumpSleep();
  EXPECT_FALSE(machine_->asleep());
  pass(2);
  machine_->pumpSleep();
  ASSERT_TRUE(machine_->asleep());
  EXPECT_EQ(machine_->state()["lastSleep"]["missing"], nlohmann::json::array({"logind"}));
}

TEST_F(FaceSleepTest, SleepersAreTheProcessesOnTheBus) {
  start();
  std::unique_ptr<Child> peer = busPeer();
  LogindClient own;  // this process's own connection
  std::set<pid_t> sleepers = face_->sleepers();
  EXPECT_TRUE(sleepers.count(peer->pid()));
  EXPECT_FALSE(sleepers.count(::getpid()));
  EXPECT_FALSE(sleepers.count(bus_->logind()));
  EXPECT_FALSE(sleepers.count(bus_->daemon()));
}

// ---- Served ----------------------------------------------------------------------

nlohmann::json control(const std::string& path, const nlohmann::json& request) {
  return test::controlOn(support::connectTo(path), request);
}

// The machine served with its Linux face, on a socket in a directory of the
// test's own.
class Served {
 public:
  Served(const std::string& root, MachineOptions machine = {}, PowerSupplyOptions tree = {})
      : machine_(machine), face_(machine_, rooted(tree, root)) {
    error_ = face_.open();
    if (!error_.empty()) return;
    server_ = std::make_unique<Server>(machine_, dir_.file("linux.sock"));
    server_->show(face_);
    error_ = server_->listen();
    if (error_.empty()) thread_ = std::thread([this] { server_->run(); });
  }
  ~Served() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  const std::string& error() const { return error_; }
  std::string path() const { return dir_.file("linux.sock"); }
  static PowerSupplyOptions rooted(PowerSupplyOptions tree, const std::string& root) {
    tree.root = root;
    return tree;
  }
  Machine& machine() { return machine_; }

 private:
  support::TempDir dir_;
  Machine machine_;
  PowerSupplyFace face_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string error_;
};

TEST_F(PowerSupplyFaceTest, ServedTakesControlRequestsOnlyAndNoSleepWithoutLogind) {
  ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + file("no-bus"));
  Served served(tmpfs_.path());
  ASSERT_EQ(served.error(), "");
  EXPECT_EQ(control(served.path(), {{"command", "percent"}, {"value", 33}})["ok"], true);
  EXPECT_EQ(read("BAT0/capacity"), "33\n") << "a control request is shown at once";
  // No Mac here: an SMC request ends the connection.
  int fd = support::connectTo(served.path());
  ASSERT_GE(fd, 0);
  std::string reply;
  EXPECT_FALSE(pf::wire::sendFrame(
                   fd, pf::wire::Writer().u8(pf::wire::kService).text("AppleSMC").payload()) &&
               pf::wire::receiveFrame(fd, &reply));
  ::close(fd);
  nlohmann::json sleep = control(served.path(), {{"command", "sleep"}, {"seconds", 1}});
  EXPECT_EQ(sleep["ok"], false);
  EXPECT_NE(sleep.value("error", "").find("cannot announce the sleep: no logind"),
            std::string::npos)
      << sleep;
  EXPECT_FALSE(served.machine().asleep());
}

TEST_F(FaceSleepTest, ServedSleepStopsTheProcessesOnTheBusUntilTheWake) {
  std::unique_ptr<Child> peer = busPeer();
  LogindClient helper;
  Served served(tmpfs_.path());
  ASSERT_EQ(served.error(), "");
  // A control client that has connected and not said anything yet: stopped,
  // it would hold its command up for the whole sleep.
  Child quiet({"/usr/bin/python3", "-c",
               "import socket, sys, time\n"
               "s = socket.socket(socket.AF_UNIX)\n"
               "s.connect(sys.argv[1])\n"
               "print('up', flush=True)\n"
               "time.sleep(60)\n",
               served.path()},
              Child::kPiped);
  ASSERT_EQ(quiet.line(), "up");
  auto sleep = std::async(std::launch::async, [&] {
    return control(served.path(), {{"command", "sleep"}, {"seconds", 1}});
  });
  EXPECT_TRUE(eventually([&] { return processState(peer->pid()) == 'T'; }));
  EXPECT_NE(processState(quiet.pid()), 'T');
  nlohmann::json reply = sleep.get();
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"]["inputEnabledAtSleep"], true) << reply;
  EXPECT_NE(processState(peer->pid()), 'T') << "still stopped after the wake";
  EXPECT_TRUE(helper.sees(true));
  EXPECT_TRUE(helper.sees(false));
}

// The firmware's thresholds hold while the machine sleeps: a sleep of hours
// that begins at 40 % on the charger ends at the end threshold, where without
// thresholds it ends full.
TEST_F(FaceSleepTest, ALongSleepOnTheChargerEndsAtTheEndThreshold) {
  struct Case {
    const char* what;
    PowerSupplyOptions tree;
    const char* capacity;
    const char* status;
    double percentAtWake;
  };
  const Case cases[] = {
      {"start 41, end 80",
       {.thresholdStart = 41, .thresholdEnd = 80},
       "80\n",
       "Not charging\n",
       80},
      {"no thresholds", {.thresholds = Thresholds::kNone}, "100\n", "Full\n", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served served(tmpfs_.path(), {.percent = 40}, c.tree);
    ASSERT_EQ(served.error(), "");
    nlohmann::json reply = control(
        served.path(), {{"command", "sleep"}, {"seconds", 0.5}, {"modelSeconds", 6 * 3600}});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_NEAR(reply["result"]["percentAtSleep"].get<double>(), 40, 0.5) << reply;
    EXPECT_EQ(reply["result"]["percentAtWake"].get<double>(), c.percentAtWake) << reply;
    // The hours pass for the charge only: the machine's clock stays with the
    // processes' (whose lease and heartbeat are judged against it).
    EXPECT_LT(reply["result"]["wokeAt"].get<double>() - reply["result"]["asleepAt"].get<double>(),
              60);
    EXPECT_TRUE(eventually([&] { return read("BAT0/capacity") == c.capacity; }))
        << read("BAT0/capacity");
    EXPECT_EQ(read("BAT0/status"), c.status);
  }
}

}  // namespace
}  // namespace sim
