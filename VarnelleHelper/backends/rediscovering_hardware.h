// RediscoveringHardware: the machine a long-running helper (the daemon, the
// recovery watchdog) follows while its battery comes and goes. On a Linux
// laptop the battery's switch belongs to a driver hook (thinkpad_acpi adds
// charge_behaviour to a battery the ACPI battery driver registered): the
// attributes appear only when the hook's module loads, and vanish when the
// battery is registered again (the ACPI battery driver does that when the
// firmware changes the battery's units, or on removal) or the module is
// unloaded. The helper must find it again instead of giving up.
//
// It follows kernel batteries alone: another machine the rule picks later
// (the simulated Mac, whose socket appeared) is an absence that asks for a
// fresh start, since its sleep notices are not logind's.
//
// absence() is the one place that looks, and the one place where a change of
// the machine is detected. While the machine is open it checks, cheaply
// (a listing of the supplies and each battery's capabilityKey(), no driver
// asked), whether anything changed: a supply came or went (a battery that
// appears later is found by the same rule as one there at the start), one of
// its batteries went away, or what its batteries offer changed (a driver
// loaded or unloaded, a firmware update: capabilities()). Any of these runs
// the rule again:
//   - what the machine offers changed: a fresh discovery, the input on first
//     (restore() over the machine found now, or, where there is none, the
//     one before), with one line: "Linux power supply BAT0 (battery) offers
//     other controls now; found afresh, the input switched on first";
//   - it offers the same over fewer batteries (a second battery that went
//     away mid-cycle): the rest stays held as it is, with one line: "BAT1
//     went away; BAT0 stays held" (the rows, batteries(), list the rest);
//   - its batteries are there but offer no control any more (a driver
//     unloaded): the machine found afresh as above, now with empty
//     capabilities() and uncontrolled() saying why ("This battery offers
//     no control Varnelle can use: ..."); a driver that loads later and
//     adds a control is again "other controls now";
//   - no battery any more: the absence, Reach::wait, with the rule's text
//     ("No system battery in /sys/class/power_supply").
// It then checks that each battery's control attribute
// (PowerSupplyHardware::controlAttribute) is still there and still
// writable from here; when one is gone the rule runs again at once. Every
// other call goes to the machine found, or throws the absence's text. An
// error from the machine itself is passed on unchanged: absence() decides
// afterwards whether the battery went away under it.
//
// A switch that is there but read-only (EROFS: a sandbox's read-only mount)
// is told apart by the battery's directory. The directories of the power
// supplies that stood when this object was made (at the process's start, as
// its sandbox was made) are remembered: the same directory read-only means
// the sandbox did not grant it, which no fresh start mends (Reach::grant,
// "BAT9 is not writable in this sandbox: add it to ReadWritePaths with a
// drop-in, see README"); any other was registered since (a battery
// registered again, or for the first time by a driver that loaded late) and
// a fresh start reaches it if its name is granted (Reach::freshStart, "BAT0
// was registered after this process started and cannot be written from
// here"). A battery that registers in the moment between the sandbox's
// making and this object's is taken for one that stood: the units then stop
// with the first text, and a restart by hand mends it.
//
// Called on the thread that created it, like any Hardware.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hardware/hardware.h"

namespace varnelle {

class RediscoveringHardware final : public Hardware {
 public:
  // Opens a machine by the rule: throws ControlError saying why there is
  // none to control now.
  using Open = std::function<std::unique_ptr<Hardware>()>;
  // 0 when `path` (a switch's attribute) can be written from this process,
  // else the errno access(2) gives for it.
  using Writable = std::function<int(const std::string& path)>;

  // Tries `open` at once; a failure leaves the machine absent, with its
  // text, to be looked for again at the next absence().
  RediscoveringHardware(Open open, std::string powerSupplyRoot, Writable writable = {});

  std::optional<Absence> absence() override;
  bool adapter() override;
  void setAdapter(bool enabled) override;
  Reading read() override;
  // The machine's own, or nothing while absent: there is no switch within
  // reach to switch on. A switch found out of reach (read-only) that shows
  // on is left alone, since no write can reach it.
  std::vector<SwitchedBack> restoreInput() override;
  // The machine's name as it was when found; while none has been found,
  // "no battery found yet".
  std::string machine() const override;
  // The machine's own, or what absence() says while absent; capabilities()
  // and batteries() give nothing (no control, no rows) while absent.
  Capabilities capabilities() override;
  std::string uncontrolled() override;
  std::vector<BatteryRow> batteries() override;
  void setInhibit(bool inhibited) override;
  std::optional<std::string> chargeType() override;
  void setChargeType(const std::string& type) override;
  std::optional<ChargeThresholds> thresholds() override;
  ChargeThresholds setThresholds(const ChargeThresholds& wanted) override;
  std::vector<BatteryThresholds> thresholdsEach() override;
  ChargeThresholds setThresholdsOf(const std::string& battery,
                                   const ChargeThresholds& wanted) override;
  // The machine's own; false while absent.
  bool firmwareBleedsTo(int64_t end) const override;

 private:
  // A directory by its file system and inode.
  using Identity = std::pair<uint64_t, uint64_t>;

  Hardware& present();
  // Checks the open machine's switch: the absence when it cannot be written
  // from here (Reach::grant or Reach::freshStart); the machine let go when
  // the switch is gone; else nothing.
  std::optional<Absence> check();
  // Whether a supply came or went, or what the open machine offers changed
  // (or one of its batteries is gone) since it was taken.
  bool changed();
  // The directory `supply` names under the root, its link followed;
  // nothing when there is none.
  std::optional<Identity> directory(const std::string& supply) const;
  // The supplies' names under the root, in name order.
  std::vector<std::string> supplies() const;
  // Takes what open_() gives as the machine (or its failure), against the
  // one before (`before`, may be null): the fresh discovery and the lines
  // told above.
  void adopt(std::unique_ptr<Hardware> before);

  Open open_;
  std::string root_;
  Writable writable_;
  // Every supply's directory as it stood at the start.
  std::map<std::string, Identity> atStart_;
  std::unique_ptr<Hardware> machine_;
  // What the machine offered, its batteries and the supplies listed, when
  // it was taken.
  Capabilities offered_;
  std::vector<std::string> batteries_;
  std::vector<std::string> listed_;
  std::string name_;
  std::optional<Absence> absent_;
};

}  // namespace varnelle
