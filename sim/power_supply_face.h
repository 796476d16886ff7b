// The simulated machine as a Linux laptop shows it: the kernel's
// power-supply attribute tree under one root (`varnelle-sim serve --face
// linux` renders it under /sys/class/power_supply, a tmpfs inside a test's
// private mount namespace; unit tests use a directory of their own), and
// sleep announced by systemd-logind. The helper's Linux backend reads and
// switches this tree as it would a real one; nothing in it knows a
// simulator.
//
// The tree, one value and a "\n" per file:
//   BAT0/type Battery; status Charging | Discharging | Not charging | Full;
//   capacity 0..100; voltage_now µV; current_now µA (signed, negative while
//   discharging) or power_now µW; energy_full and energy_now µWh;
//   charge_behaviour, the offered values with
//   the active one in brackets ("[auto] inhibit-charge force-discharge");
//   device, a symbolic link to the battery's parent device (PNP0C0A:00,
//   in the root's hidden ".devices", as the kernel links every supply's
//   parent, device_add_class_symlinks; AC's and a peripheral's too), whose
//   driver link names the ACPI battery driver, "battery"; extensions/, one
//   link named after each driver that extends the battery through the
//   power-supply core
//   (power_supply_sysfs_add_extension: cros-charge-control for the cached
//   families and the sustainer, ideapad_laptop for ideapad; none for
//   thinkpad_acpi, which adds its
//   attributes to the battery itself, tpacpi_battery_add);
//   charge_control_start_threshold 0..99 and charge_control_end_threshold
//   1..100, the firmware's thresholds in percent; charge_types, the types
//   offered with the active one in brackets; each only where the family
//   has it.
//   AC/type Mains; online 1 | 0.
// The values follow the model: the charge, the battery's current and its
// voltage (11.0 V empty to 12.6 V full), whether the charger is plugged in.
// Writing "force-discharge" to charge_behaviour switches the model's input
// off (the battery carries the load while the charger stays online: status
// Discharging, AC online 1) and "auto" switches it on; the file is then
// rewritten in bracket form. With two batteries each one's charge_behaviour
// is its own, as thinkpad_acpi keeps one per battery (its
// charge_behaviour_store() sets FORCE_DISCHARGE for that battery alone): the
// input is on only while both hold auto, and a change made to the model
// itself (`varnelle-sim input off`) shows force-discharge on both. A word
// the driver does not take (any other word, a refused one) is turned down:
// the file goes back to what it held and the model does not change.
// "inhibit-charge" (and "inhibit-charge-awake" where offered) holds the
// model's charge: plugged in, the charger runs the machine and the battery
// rests (current 0, status Not charging, the input still on); unplugged it
// discharges as ever; the awake-only one the firmware lifts while the
// machine sleeps (the battery charges asleep). With two batteries the
// charge is held only while both hold an inhibit: the firmware charges the
// other. A driver with a cache (--readback cache,
// ignored, bare) keeps any word it offers, refused by the firmware or not:
// the file shows the cache, the model what the firmware did.
//
// The thresholds are the model's firmware thresholds (power_model.h): the
// charge stops at end and charges again only below start, awake or asleep,
// whatever charge_behaviour says. They hold the values the firmware came up
// with (95 and 100 unless the options say otherwise, as the driver would
// hold them). A write of one integer in the driver's range (blanks around it
// allowed) is applied to the model as the driver makes of it, and the file
// then shows the model; anything else, and a value the driver turns down,
// goes back as with charge_behaviour.
//
// Driver families (the serve options in brackets):
//   - the battery's flow (--flow): current_now signed (default), its
//     unsigned magnitude as the ACPI battery driver shows it ("unsigned"),
//     or power_now alone, a magnitude, with no current_now ("power");
//   - values the driver refuses (--refuse WORD);
//   - what charge_behaviour reads back after a write (--readback): the
//     model's state in bracket form (default); the driver's own cache in
//     bracket form ("cache", as cros_charge-control keeps it: the cache takes
//     the value before the firmware is asked, so a value the firmware turns
//     down still reads back as taken, cros_chctl_psy_ext_set_prop); the same
//     cache while the firmware ignores every write ("ignored"): then only the
//     power flow tells the truth; or the bare word written, as older
//     kernels' power-supply core showed a driver's cached value ("bare");
//   - no force-discharge at all: "[auto] inhibit-charge"
//     (--no-force-discharge);
//   - an extra peripheral battery with scope Device (--peripheral-battery),
//     a second system battery (--second-battery): BAT0 and BAT1, half the
//     model's capacity each, each with its own charge, energy_now and
//     energy_full, charge_behaviour and thresholds (the model holds the
//     mean of the two batteries' thresholds: BAT0 charges to its end, then
//     BAT1 to its own). The firmware drains BAT1 first and charges BAT0
//     first, as a Power Bridge ThinkPad's controller does (a battery
//     switched to force-discharge drains before either); the battery it
//     charges or drains carries the current, the other rests. BAT1's
//     charge_behaviour may offer less than BAT0's
//     (--second-charge-behaviour), as a battery of other controls.
//     `varnelle-sim second-battery refuse` has BAT1's driver turn every
//     write down, as one whose controller refuses, until `... take`;
//     `... remove` takes BAT1 out of its bay (its directory goes, BAT0 is
//     the pack), `... add` puts it back with the charge it had; and a
//     USB-C supply (type USB) in place of Mains (--usb-supply);
//   - where the battery's driver shows (--layout): on its parent device
//     (default), or, with "platform", as the ACPI battery shows it once it
//     is a platform driver: the parent (its ACPI device) has no driver, and
//     the platform device linked from it as physical_node has the driver,
//     "acpi-battery" unless --driver says (acpi_battery_probe;
//     acpi_bind_one's physical_node link);
//   - the battery's driver (--driver, by default "battery") and the
//     extensions linked in extensions/ (--extension, repeatable; by default
//     the family's), or no extensions/ at all, as kernels before it show
//     every hook (--no-extensions);
//   - which thresholds exist (--thresholds both | end | none), and what the
//     firmware holds at start (--threshold-start, --threshold-end, the end
//     snapped as a write would be; none at all with "none");
//   - the order of the thresholds: a write that would leave start above end
//     is turned down (start = end is taken), as thinkpad_acpi does against
//     the values it holds (tpacpi_battery_store), unless any order is taken
//     (--threshold-any-order);
//   - the laptop's driver family (--family, or --threshold-driver; the
//     table in linux_face/families.h): what charge_behaviour offers
//     (--charge-behaviour stands in for it), which thresholds there are
//     and what the driver makes of one written, its charge_types:
//       thinkpad  "auto inhibit-charge force-discharge"; start 0..99, end
//                 1..100, kept as written (default);
//       thinkpad-inhibit  "auto inhibit-charge" (an EC with BICG but not
//                 BDSG, tpacpi_battery_probe); the same thresholds;
//       thinkpad-thresholds  no charge_behaviour; the same thresholds;
//       oxpec     "auto inhibit-charge inhibit-charge-awake"; the end
//                 0..100 (oxp_psy_ext_set_prop);
//       system76, huawei  no charge_behaviour; start and end 0..100, kept
//                 as written (huawei_wmi_battery_set);
//       fujitsu   no charge_behaviour; the end alone, 50..100;
//       samsung-galaxybook  no charge_behaviour; the end alone, 1..100;
//       toshiba   no charge_behaviour; the end alone, 1..100, kept as 80
//                 below 90 and as 100 from 90 (toshiba_acpi
//                 charge_control_end_threshold_store);
//       lg        no charge_behaviour; the end alone, 80 or 100, anything
//                 else turned down (lg-laptop
//                 charge_control_end_threshold_store);
//       dell      start 50..95 and end 55..100, clamped, and moved silently
//                 to keep end at least 5 above start: a start written moves
//                 below the end held, an end above the start held
//                 (dell_battery_set_custom_charge_start/_end). Its
//                 charge_types lists "Standard Fast Trickle Adaptive
//                 Custom" with the active one in brackets
//                 (charge_types_show), "Standard" at start unless
//                 --charge-type says; a type written is taken when offered
//                 (charge_types_store), anything else goes back. The
//                 thresholds are kept whatever the type and reach the model
//                 only while Custom is active; under any other type the
//                 model charges with no limit;
//       asus      the end alone, 0..100, kept as written; every battery
//                 add (the hook attached again) writes 100 to it, in the
//                 model and in the driver's cache the file shows
//                 (asus_wmi_battery_add, charge_control_end_threshold_show),
//                 whatever the options said;
//       msi       no charge_behaviour; one byte for both: start is always
//                 end - 10, a start written (0..90) moves the end, an end
//                 (10..100) the start (msi-ec
//                 charge_control_threshold_store/_show);
//       macsmc    Apple silicon (macsmc-power in the Asahi tree, CHWA
//                 firmware): a start written is taken and ignored, the
//                 start reads end - 5, or 100 while the end is 100
//                 (macsmc_battery_get_property); an end of 95 or less
//                 becomes 80, above it 100 (macsmc_battery_set_property);
//       sustainer a ChromeOS EC's charge sustainer through
//                 cros_charge-control: start and end 0..100, kept as
//                 written (cros_chctl_psy_ext_set_threshold); above the end
//                 with the input on, the EC discharges the battery down to
//                 it (status Discharging, the charger online,
//                 charge_behaviour still auto), then holds it (Not
//                 charging). The serve command sets the model's
//                 firmwareBleeds for it (machine.h);
//       ideapad   no charge_behaviour, no thresholds; charge_types "Fast
//                 Standard Long_Life" through the power-supply core
//                 (ideapad_psy_ext_set_prop), its extension
//                 ideapad_laptop; under Long_Life (conservation mode) the
//                 firmware holds the charge at 60 %;
//       samsung   charge_types "Standard Long_Life", the battery life
//                 extender holding the charge at 80 %;
//       legion    lenovo-wmi-other: "auto force-discharge" read back from
//                 its cache (--readback cache unless told), charge_types
//                 "Standard Long_Life", Long_Life holding 60 %.
//     dell, asus and macsmc show a ThinkPad's charge_behaviour beside
//     their thresholds (a switch of another driver's);
//     --charge-behaviour none shows the driver alone. A limit a charge type
//     holds is the firmware's and shows in no file;
//   - a driver that turns down every threshold write (--threshold-refuse);
//   - a slow embedded controller (--slow-writes N): the first N writes to
//     charge_behaviour, and to each threshold, are not taken (the file goes
//     back), as a controller that has not acted yet. A real driver also
//     answers such a write with EIO (thinkpad_acpi's
//     tpacpi_battery_set_validate), which a file on a tmpfs cannot: a
//     process here sees only the value not taken. A driver whose write
//     returns an errno while its cache shows the value taken is
//     varnelle-sim-driver (fuse_attributes.cpp), a FUSE layer mounted in
//     front of this tree, which is then rendered elsewhere (--root) and
//     stands for the firmware.
//
// Files are replaced whole (written beside, then renamed), so a reader
// never sees half a value, and only when their value changes, so a write
// to charge_behaviour is never lost under a rename. The tree follows the
// model every kRenderSeconds and at once after each change. Writes are seen
// through inotify (IN_CLOSE_WRITE) on each battery's directory; every
// battery's writable attributes act on the one pack.
//
// Sleep: the face is the model's one power client, standing for logind. When
// the model announces a sleep it emits PrepareForSleep(true) and lets the
// sleep go on only once no "sleep" "delay" inhibitor remains (the model
// gives up after 30 s as with any client); the wake emits
// PrepareForSleep(false). A sleep stops the processes connected to the
// system bus (sleepers()).
//
// The root must be a tmpfs: the face refuses to write into anything else,
// so it can never touch a real machine's sysfs.
//
// Where each job is: the start, end and sleep in power_supply_face.cpp;
// the charge_behaviour words in linux_face/behaviour_words.h; the driver
// families in linux_face/families.h (one table entry and a small function
// each); the tree rendered, and the two packs shared, in
// linux_face/tree_render.cpp; the writes taken in
// linux_face/tree_writes.cpp; their shared state in
// linux_face/face_state.h.
//
// One thread: the server's, or a test's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/face.h"
#include "sim/logind_bus.h"
#include "sim/machine.h"

namespace sim {

struct PowerSupplyOptions {
  std::string root = "/sys/class/power_supply";
  enum class Flow { kSigned, kUnsigned, kPower } flow = Flow::kSigned;
  enum class Readback { kModel, kCache, kIgnored, kBare } readback = Readback::kModel;
  std::set<std::string> refused = {};  // charge_behaviour values the driver turns down
  bool forceDischarge = true;          // offered at all
  // What charge_behaviour offers, in the kernel's order (enum
  // power_supply_charge_behaviour: auto, inhibit-charge, force-discharge,
  // inhibit-charge-awake); kFamily: the family's own.
  enum class Behaviour {
    kFamily,
    kNone,          // no charge_behaviour at all
    kSwitch,        // auto force-discharge (lenovo-wmi-other)
    kInhibit,       // auto inhibit-charge (thinkpad_acpi with BICG, not BDSG)
    kInhibitAwake,  // auto inhibit-charge inhibit-charge-awake (oxpec)
    kAwakeOnly,     // auto inhibit-charge-awake: a firmware whose inhibit lasts awake alone
    kFull,          // auto inhibit-charge force-discharge (thinkpad_acpi with both)
  } behaviour = Behaviour::kFamily;
  // What BAT1's charge_behaviour offers (--second-charge-behaviour), where
  // it differs from BAT0's; kFamily: the same as BAT0's.
  Behaviour secondBehaviour = Behaviour::kFamily;
  bool peripheralBattery = false;
  bool secondBattery = false;
  bool usbSupply = false;
  std::string driver = "";  // the battery's own driver; "": "battery", the ACPI battery driver
  // The extensions linked in each battery's extensions/; nullopt: the
  // family's own.
  std::optional<std::vector<std::string>> extensions = std::nullopt;
  bool extensionsDirectory = true;  // false: a kernel without extensions/ (Debian 12's 6.1)
  // The ACPI battery as a platform driver (--layout platform): each
  // battery's parent, its ACPI device, has no driver; the platform device
  // linked from it as physical_node has `driver` (by default "acpi-battery").
  bool platformLayout = false;
  enum class Thresholds { kBoth, kEnd, kNone } thresholds = Thresholds::kBoth;
  int thresholdStart = 95;  // what the firmware holds at start
  int thresholdEnd = 100;
  bool thresholdAnyOrder = false;  // take a start above end
  // The driver family (--family; linux_face/families.h has the table).
  enum class ThresholdDriver {
    kThinkpad,
    kToshiba,
    kLg,
    kDell,
    kMsi,
    kMacsmc,
    kSustainer,
    kAsus,
    kThinkpadInhibit,
    kThinkpadThresholds,
    kOxpec,
    kSystem76,
    kHuawei,
    kFujitsu,
    kGalaxybook,
    kIdeapad,
    kSamsung,
    kLegion,
  } thresholdDriver = ThresholdDriver::kThinkpad;
  std::string chargeType = "Standard";            // the charge type active at start
  bool thresholdRefuse = false;                   // every threshold write turned down
  std::set<std::string> refusedChargeTypes = {};  // charge types the driver turns down
  int slowWrites = 0;                             // writes to each attribute not taken at first
};

// "" when `path` lies on a tmpfs, else why it may not be written into.
std::string checkTmpfs(const std::string& path);

class PowerSupplyFace : public Face {
 public:
  static constexpr double kRenderSeconds = 0.2;
  static constexpr double kInhibitorPollSeconds = 0.1;

  // `clock` gives wall-clock seconds for the render timer (default: the
  // monotonic clock).
  PowerSupplyFace(Machine& machine, PowerSupplyOptions options, std::function<double()> clock = {});
  // Removes what open() made and leaves the model's power clients.
  ~PowerSupplyFace() override;
  PowerSupplyFace(const PowerSupplyFace&) = delete;
  PowerSupplyFace& operator=(const PowerSupplyFace&) = delete;

  // Checks the root, renders the tree and starts watching it. "" or why not;
  // nothing is written when the root is refused.
  std::string open();
  // Renders what changed. "" or why a file could not be written.
  std::string render();

  // The directory of every supply, by name ("BAT0", "AC", …).
  std::vector<std::string> supplies() const;

  // ---- Face -------------------------------------------------------------------
  int descriptor() const override;
  // Takes the writes made since the last call.
  void readable() override;
  double tick() override;
  void changed() override;
  std::string sleepRefused() override;
  std::set<pid_t> sleepers() override;
  // "hook" false: the driver hook's attributes (charge_behaviour, the
  // thresholds, charge_types) leave every battery, as when thinkpad_acpi is
  // unloaded; the model keeps whatever the input was, as the firmware does.
  // True: they come back, showing the model as it is (asus: the end reset
  // to 100, as at every battery add). "second-battery" false: BAT1's
  // driver turns every write down, true: takes them again.
  // "second-battery-bay" false: BAT1 leaves its bay (its directory goes),
  // true: it comes back, with the charge it had.
  std::optional<std::string> command(const std::string& name, bool setting) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
