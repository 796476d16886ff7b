// FakeHardware: a Hardware whose machine is a handful of plain fields, for
// the tests of what sits above the hardware layer (the controller, the
// request service, the guards). A test sets what the battery shows, whether
// the input power is measured (the Mac) or not (a Linux power supply), how
// the driver reads the switch back (the firmware's own state, or a cache
// that shows what was written while the firmware follows later or never),
// and which calls fail; it reads back what was asked of the machine. No
// model, no platform, no simulator behind it.
//
// Every mode runs on it: `caps` says what the battery offers (the input
// switch alone by default, as the Mac), a charge inhibit rests the battery
// while the charger runs the machine, charge types are a word each, and
// `rows` lists several batteries where the test means a laptop with two.
//
// Test-only (vn_fake_hardware): never linked by a production target.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hardware/hardware.h"
#include "policy/clock.h"
#include "tests/support/manual_clock.h"

namespace support {

// How the driver answers a read of the switch after a write.
enum class ReadBack {
  firmware,  // what the firmware does (SMC keys, thinkpad_acpi)
  cache,     // what was written, kept by the driver (cros_charge-control);
             // the firmware follows `firmwareFollowsAfter` seconds later
  ignored,   // a cache as above, while the firmware ignores every write
};

// A call a FakeHardware can be told to fail, and how.
enum class FakeFailure {
  readFails,         // read() throws, as a battery service that is gone
  writeFails,        // setAdapter() throws before anything is written (EIO)
  inhibitFails,      // setInhibit() throws before anything is written
  capabilitiesFail,  // capabilities() throws, as a driver caught unloading
};

class FakeHardware final : public varnelle::Hardware {
 public:
  // Readings are stamped by `clock`, and a cache's firmware follows by it.
  explicit FakeHardware(const varnelle::Clock& clock) : clock_(clock) {}

  // ---- The machine, as the test sets it ----
  int64_t percent = 70;
  bool charger = true;  // connected and usable
  // Whether the charger's input power is measured: the Mac's SMC does, a
  // Linux power supply does not (Reading::inputMW absent).
  bool measuresInput = true;
  // What the firmware does with the input: on charges, off discharges.
  bool input = true;
  int64_t chargingMA = 1500;
  int64_t dischargingMA = -900;
  ReadBack readBack = ReadBack::firmware;
  double firmwareFollowsAfter = 0;
  // Present: there is no battery to control (absence()).
  std::optional<varnelle::Absence> absent;
  std::string name = "fake machine";
  // Why it offers nothing, as uncontrolled() says (the discovery's words);
  // empty by default.
  std::string noControl;
  // The firmware's charge thresholds; absent: the battery offers none. A
  // write takes as asked.
  std::optional<varnelle::ChargeThresholds> firmwareThresholds;
  // The other batteries' own thresholds, by name, beside the first's
  // (`firmwareThresholds`, of `firstBattery`): setThresholds() writes every
  // battery the same, as a Linux laptop of several batteries does;
  // setThresholdsOf() one alone. A battery taken out of the map is gone.
  std::map<std::string, varnelle::ChargeThresholds> otherThresholds;
  std::string firstBattery = "BAT0";
  // Whether the firmware bleeds the charge down to the end it holds
  // (firmwareBleedsTo), for any end below 100.
  bool firmwareBleeds = false;
  // Called first at every setAdapter: a battery that goes away in the
  // middle of a switch, a clock that moves on by the time a slow driver takes.
  std::function<void()> duringWrite;
  // Applied to each reading last, for what the fields above do not say.
  std::function<void(varnelle::Reading&)> shape;
  // What the battery offers (capabilities()); the Mac's input switch alone
  // unless the test says otherwise.
  varnelle::Capabilities caps = [] {
    varnelle::Capabilities mac;
    mac.inputSwitch = true;
    return mac;
  }();
  // The charge inhibit as the firmware holds it: with the charger online
  // the battery rests (no current, not charging), the charger runs the
  // machine. Readings carry it where `caps` offers an inhibit.
  bool inhibited = false;
  // The charge type active, where `caps.chargeTypes` offers any; a type in
  // `refusedTypes` is refused as the driver would (EINVAL).
  std::string chargeTypeActive;
  std::vector<std::string> refusedTypes;
  // A write of one of `ignoredTypes` returns 0 and leaves the type as it is
  // (a driver or firmware that turns it down without an errno).
  std::vector<std::string> ignoredTypes;
  // The batteries listed (batteries()); empty: the one battery alone.
  std::vector<varnelle::BatteryRow> rows;

  // The next `times` calls of `what` fail.
  void fail(FakeFailure what, int times = 1);

  // ---- What was asked of it ----
  int writes = 0;            // setAdapter calls that reached the driver
  int failedWrites = 0;      // setAdapter calls that failed
  int inhibitWrites = 0;     // setInhibit calls that changed the inhibit
  int chargeTypeWrites = 0;  // setChargeType calls that reached the driver

  // ---- Hardware ----
  bool adapter() override;
  void setAdapter(bool enabled) override;
  varnelle::Reading read() override;
  // While absent there is nothing to switch.
  std::vector<varnelle::SwitchedBack> restoreInput() override;
  std::optional<varnelle::Absence> absence() override { return absent; }
  std::string machine() const override { return name; }
  std::optional<varnelle::ChargeThresholds> thresholds() override;
  varnelle::ChargeThresholds setThresholds(const varnelle::ChargeThresholds& wanted) override;
  std::vector<varnelle::BatteryThresholds> thresholdsEach() override;
  varnelle::ChargeThresholds setThresholdsOf(const std::string& battery,
                                             const varnelle::ChargeThresholds& wanted) override;
  bool firmwareBleedsTo(int64_t end) const override { return firmwareBleeds && end < 100; }
  varnelle::Capabilities capabilities() override;
  std::string uncontrolled() override { return noControl; }
  std::vector<varnelle::BatteryRow> batteries() override;
  void setInhibit(bool inhibit) override;
  std::optional<std::string> chargeType() override;
  void setChargeType(const std::string& type) override;

  // What the driver shows for the switch now.
  bool shown() const;

 private:
  void settle();
  void throwIfAbsent() const;

  const varnelle::Clock& clock_;
  int readFailures_ = 0;
  int writeFailures_ = 0;
  int inhibitFailures_ = 0;
  int capabilityFailures_ = 0;
  std::optional<bool> cached_;
  std::optional<std::pair<bool, double>> pending_;  // the value, and when it takes
};

}  // namespace support
