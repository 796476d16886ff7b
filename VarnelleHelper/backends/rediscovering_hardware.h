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
// absence() is the one place that looks: while the machine is open it checks
// that the battery's switch is still there and still writable from here; when
// it is gone (or was never found) it runs the rule again. Every other call
// goes to the machine found, or throws the absence's text. An error from the
// machine itself is passed on unchanged: absence() decides afterwards
// whether the battery went away under it.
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

#include "hardware.h"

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
  std::optional<ChargeThresholds> thresholds() override;
  ChargeThresholds setThresholds(const ChargeThresholds& wanted) override;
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
  // The directory `supply` names under the root, its link followed;
  // nothing when there is none.
  std::optional<Identity> directory(const std::string& supply) const;

  Open open_;
  std::string root_;
  Writable writable_;
  // Every supply's directory as it stood at the start.
  std::map<std::string, Identity> atStart_;
  std::unique_ptr<Hardware> machine_;
  std::string name_;
  std::optional<Absence> absent_;
};

}  // namespace varnelle
