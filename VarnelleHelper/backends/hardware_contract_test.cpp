// What every Hardware promises, whatever machine stands behind it, checked
// case by case against each implementation: the Mac's SMC over the
// in-process machine model, and a Linux laptop's power-supply class over an
// attribute tree of the test's own, held directly and through the
// RediscoveringHardware that follows it; and against the FakeHardware that the
// controller's tests stand on, so that what they show holds for a real
// machine. A machine added later joins the table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backends/rediscovering_hardware.h"
#include "hardware/hardware.h"
#include "hardware/restore.h"
#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "mac/smc_hardware.h"
#include "powersupply/attributes.h"
#include "powersupply/power_supply_hardware.h"
#include "tests/support/capture.h"
#include "tests/support/fake_hardware.h"
#include "tests/support/model_machine.h"
#include "tests/support/temp_dir.h"

namespace varnelle {
namespace {

// One machine under test, and its switch as the machine itself shows it.
struct Subject {
  virtual ~Subject() = default;
  virtual Hardware& hw() = 0;
  virtual bool inputOn() const = 0;
  // Whether the machine's firmware keeps charge thresholds of its own.
  virtual bool keepsThresholds() const = 0;
  // Forgets the switch's writes so far; written() says whether one came
  // since.
  virtual void markUnwritten() = 0;
  virtual bool written() const = 0;
  // Whether a restore writes on even where the switch shows on: a kernel
  // driver's cache may show auto while the firmware discharges
  // (lenovo-wmi-other's after a reload), so the power-supply backend's
  // restore always writes auto. The SMC's key is the firmware's own and is
  // read first.
  virtual bool writesEverySwitchOn() const { return false; }
};

// The simulated Mac, in this process, its clock standing still.
struct OnTheModel final : Subject {
  support::StillMachine machine;
  pf::ScopedTransport installed{machine};
  std::unique_ptr<Hardware> smc = openSmcHardware();

  Hardware& hw() override { return *smc; }
  bool inputOn() const override { return machine.inputEnabled(); }
  bool keepsThresholds() const override { return false; }
  void markUnwritten() override { writesSeen = machine.adapterWrites(); }
  bool written() const override { return machine.adapterWrites() != writesSeen; }
  uint64_t writesSeen = 0;
};

// A ThinkPad's tree as the kernel shows it: a charger online, BAT0 with
// charge_behaviour and both thresholds, each supply linked to its device.
// A written word stays as written, as in any fake tree. `followed`: through
// the RediscoveringHardware that the daemon and the watchdog hold.
struct OnAnAttributeTree final : Subject {
  support::TempDir dir{"varnelle-contract"};
  std::unique_ptr<Hardware> battery;

  explicit OnAnAttributeTree(bool followed = false) {
    supply("AC", {{"type", "Mains"}, {"online", "1"}});
    supply("BAT0", {{"type", "Battery"},
                    {"status", "Charging"},
                    {"capacity", "64"},
                    {"current_now", "1500000"},
                    {"voltage_now", "12000000"},
                    {"charge_behaviour", "[auto] inhibit-charge force-discharge"},
                    {"charge_control_start_threshold", "95"},
                    {"charge_control_end_threshold", "100"}});
    const std::string root = dir.path();
    const auto open = [root]() -> std::unique_ptr<Hardware> {
      return std::make_unique<PowerSupplyHardware>(std::make_unique<SysfsAttributes>(root), "BAT0");
    };
    battery = followed ? std::make_unique<RediscoveringHardware>(open, root) : open();
  }
  void supply(const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& attributes) {
    ::mkdir(dir.file(name).c_str(), 0755);
    ::mkdir(dir.file(".devices").c_str(), 0755);
    ::mkdir(dir.file(".devices/" + name).c_str(), 0755);
    EXPECT_EQ(::symlink(("../.devices/" + name).c_str(), dir.file(name + "/device").c_str()), 0);
    for (const auto& [attribute, value] : attributes) {
      std::ofstream(dir.file(name + "/" + attribute)) << value << "\n";
    }
  }

  Hardware& hw() override { return *battery; }
  std::string behaviour() const {
    std::ifstream in(dir.file("BAT0/charge_behaviour"));
    std::ostringstream text;
    text << in.rdbuf();
    std::string value = text.str();
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  bool inputOn() const override {
    return activeBehaviour(behaviour()) == std::optional<std::string>("auto");
  }
  bool keepsThresholds() const override { return true; }
  // The kernel's form lists every word with the active one in brackets; a
  // word written stays bare in this tree.
  void markUnwritten() override {
    const char* listed = inputOn() ? "[auto] inhibit-charge force-discharge"
                                   : "auto inhibit-charge [force-discharge]";
    std::ofstream(dir.file("BAT0/charge_behaviour")) << listed << "\n";
  }
  bool written() const override { return behaviour().find('[') == std::string::npos; }
  bool writesEverySwitchOn() const override { return true; }
};

// The tests' fake, as it starts: plugged in, charging, thresholds kept.
struct OnTheFake final : Subject {
  support::ManualClock clock;
  support::FakeHardware fake{clock};
  int writesSeen = 0;

  OnTheFake() { fake.firmwareThresholds = ChargeThresholds{95, 100}; }
  Hardware& hw() override { return fake; }
  bool inputOn() const override { return fake.input; }
  bool keepsThresholds() const override { return true; }
  void markUnwritten() override { writesSeen = fake.writes; }
  bool written() const override { return fake.writes != writesSeen; }
};

struct Machine {
  const char* name;
  std::function<std::unique_ptr<Subject>()> make;
};

const std::vector<Machine>& machines() {
  static const std::vector<Machine> all = {
      {"the Mac's SMC", [] { return std::make_unique<OnTheModel>(); }},
      {"a kernel battery", [] { return std::make_unique<OnAnAttributeTree>(); }},
      {"a kernel battery, followed",
       [] { return std::make_unique<OnAnAttributeTree>(/*followed=*/true); }},
      {"the tests' fake", [] { return std::make_unique<OnTheFake>(); }},
  };
  return all;
}

TEST(HardwareContract, TheSwitchGoesBothWaysAndSaysWhereItIs) {
  for (const Machine& m : machines()) {
    SCOPED_TRACE(m.name);
    const std::unique_ptr<Subject> s = m.make();
    Hardware& hw = s->hw();
    ASSERT_TRUE(hw.adapter());
    for (int time = 0; time < 2; ++time) {
      hw.setAdapter(false);
      EXPECT_FALSE(hw.adapter());
      EXPECT_FALSE(s->inputOn()) << "the machine itself shows it off";
      EXPECT_FALSE(hw.read().adapterEnabled);
    }
    hw.setAdapter(true);
    EXPECT_TRUE(hw.adapter());
    EXPECT_TRUE(s->inputOn());
    EXPECT_TRUE(hw.read().adapterEnabled);
  }
}

TEST(HardwareContract, RestoreLeavesTheInputOnEveryTime) {
  for (const Machine& m : machines()) {
    SCOPED_TRACE(m.name);
    const std::unique_ptr<Subject> s = m.make();
    s->hw().setAdapter(false);
    EXPECT_TRUE(restore(s->hw()));
    EXPECT_TRUE(s->inputOn());
    EXPECT_TRUE(restore(s->hw())) << "with nothing to switch, as every watchdog pass does";
    EXPECT_TRUE(s->inputOn());
  }
}

// A switch already where it is asked is left alone: the daemon asks every
// step, and may not wear the firmware or log a line for it. A restore with
// the input on writes only where what the switch shows may be a driver's
// cache (writesEverySwitchOn()), and logs nothing either way.
TEST(HardwareContract, ASwitchAlreadyWhereAskedIsWrittenOnlyByARestoreWhereItMayBeACache) {
  for (const Machine& m : machines()) {
    SCOPED_TRACE(m.name);
    const std::unique_ptr<Subject> s = m.make();
    Hardware& hw = s->hw();
    for (const bool on : {true, false}) {
      hw.setAdapter(on);
      s->markUnwritten();
      hw.setAdapter(on);
      EXPECT_FALSE(s->written()) << "asked " << (on ? "on" : "off") << " again";
      EXPECT_EQ(s->inputOn(), on);
    }
    hw.setAdapter(true);
    s->markUnwritten();
    support::Capture logs;
    EXPECT_TRUE(restore(hw));
    EXPECT_EQ(s->written(), s->writesEverySwitchOn()) << "a restore with the input on";
    EXPECT_TRUE(s->inputOn());
    EXPECT_TRUE(logs.messages().empty());
  }
}

TEST(HardwareContract, AReadingIsWholeAndTheMachineNamedAndPresent) {
  for (const Machine& m : machines()) {
    SCOPED_TRACE(m.name);
    const std::unique_ptr<Subject> s = m.make();
    Hardware& hw = s->hw();
    const Reading reading = hw.read();
    EXPECT_GE(reading.percent, 0);
    EXPECT_LE(reading.percent, 100);
    EXPECT_TRUE(reading.physical) << "the charger is plugged in";
    EXPECT_TRUE(reading.charging);
    EXPECT_TRUE(reading.externalUsable) << "the charger feeds the machine";
    EXPECT_TRUE(reading.adapterEnabled);
    EXPECT_GT(reading.currentMA, 0);
    EXPECT_FALSE(hw.machine().empty());
    EXPECT_EQ(hw.machine(), hw.machine());
    EXPECT_FALSE(hw.absence().has_value()) << "a machine opened is there";
  }
}

// Where the firmware keeps thresholds they are written and read back as the
// driver holds them; where it keeps none, none are offered and a write is
// refused, never pretended.
TEST(HardwareContract, ThresholdsAreOfferedAndKeptOrRefused) {
  for (const Machine& m : machines()) {
    SCOPED_TRACE(m.name);
    const std::unique_ptr<Subject> s = m.make();
    Hardware& hw = s->hw();
    const ChargeThresholds wanted{40, 80};
    if (!s->keepsThresholds()) {
      EXPECT_EQ(hw.thresholds(), std::nullopt);
      EXPECT_THROW(hw.setThresholds(wanted), ControlError);
      continue;
    }
    ASSERT_TRUE(hw.thresholds().has_value());
    EXPECT_EQ(hw.setThresholds(wanted), wanted);
    EXPECT_EQ(hw.thresholds(), std::optional<ChargeThresholds>(wanted));
  }
}

}  // namespace
}  // namespace varnelle
