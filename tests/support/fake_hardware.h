// FakeHardware: a Hardware whose machine is a handful of plain fields, for
// the tests of what sits above the hardware layer (the controller, the
// request service, the guards). A test sets what the battery shows, whether
// the input power is measured (the Mac) or not (a Linux power supply), how
// the driver reads the switch back (the firmware's own state, or a cache
// that shows what was written while the firmware follows later or never),
// and which calls fail; it reads back what was asked of the machine. No
// model, no platform, no simulator behind it.
//
// Test-only (vn_fake_hardware): never linked by a production target.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "hardware.h"
#include "manual_clock.h"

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
  readFails,   // read() throws, as a battery service that is gone
  writeFails,  // setAdapter() throws before anything is written (EIO)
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
  // The firmware's charge thresholds; absent: the battery offers none. A
  // write takes as asked.
  std::optional<varnelle::ChargeThresholds> firmwareThresholds;
  // Whether the firmware bleeds the charge down to the end it holds
  // (firmwareBleedsTo), for any end below 100.
  bool firmwareBleeds = false;
  // Called first at every setAdapter: a battery that goes away in the
  // middle of a switch, a clock that moves on by the time a slow driver takes.
  std::function<void()> duringWrite;
  // Applied to each reading last, for what the fields above do not say.
  std::function<void(varnelle::Reading&)> shape;

  // The next `times` calls of `what` fail.
  void fail(FakeFailure what, int times = 1);

  // ---- What was asked of it ----
  int writes = 0;        // setAdapter calls that reached the driver
  int failedWrites = 0;  // setAdapter calls that failed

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
  bool firmwareBleedsTo(int64_t end) const override { return firmwareBleeds && end < 100; }

  // What the driver shows for the switch now.
  bool shown() const;

 private:
  void settle();
  void throwIfAbsent() const;

  const varnelle::Clock& clock_;
  int readFailures_ = 0;
  int writeFailures_ = 0;
  std::optional<bool> cached_;
  std::optional<std::pair<bool, double>> pending_;  // the value, and when it takes
};

}  // namespace support
