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
// Called on the thread that created it, like any Hardware.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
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
  // reach to switch on.
  std::vector<SwitchedBack> restoreInput() override;
  // The machine's name as it was when found; while none has been found,
  // "no battery found yet".
  std::string machine() const override;
  std::optional<ChargeThresholds> thresholds() override;
  ChargeThresholds setThresholds(const ChargeThresholds& wanted) override;
  // The machine's own; false while absent.
  bool firmwareBleedsTo(int64_t end) const override;

 private:
  Hardware& present();
  // Checks the open machine's switch: the absence when only a fresh start
  // could write it; the machine let go when the switch is gone; else
  // nothing.
  std::optional<Absence> check();

  Open open_;
  std::string root_;
  Writable writable_;
  std::unique_ptr<Hardware> machine_;
  std::string name_;
  std::optional<Absence> absent_;
};

}  // namespace varnelle
