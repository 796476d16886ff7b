// PowerSupplyHardware: a Linux laptop's way to the charger input, through
// the kernel's power-supply class. The battery's `charge_behaviour` switches
// the input: "force-discharge" (the machine runs from its battery while the
// charger stays attached) is the input off, "auto" the input on. Found in
// thinkpad_acpi, cros_charge-control and macsmc-power.
//
// discoverBattery() (discovery.h) finds the one system battery that offers
// the switch; backends/ decides with it whether this machine is the one to
// control.
// Every call reads the attributes afresh, as SmcHardware reads its keys.
// Drivers that keep the value only in a cache (cros_charge-control,
// lenovo-wmi-other) answer the read-back with what was written, even when
// the firmware refused it, so there a read-back settles nothing: a write
// that erred is written again, a restore always writes auto, and the
// controller's power-flow check is the real proof that the input followed.
//
// The firmware's own thresholds are the battery's
// charge_control_start_threshold and charge_control_end_threshold, where
// the driver offers them (thinkpad_acpi both; many only the end; some snap
// a value, to 80 or 100 say). They hold whatever runs or doesn't, so they
// are what keeps the charge in bounds while nothing of ours is running.
//
// Whatever a driver or a device wrote (a value, a supply's name, a
// driver's name) goes into a message or the machine's name through
// text::quoted() (driver_text.h), cut short and with anything but printable
// ASCII escaped as \xNN: it reaches the log and the user's terminal, where a
// control sequence must never arrive. Every number an attribute holds is
// read by text::integer().
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attributes.h"
#include "charge_behaviour.h"
#include "discovery.h"
#include "hardware.h"

namespace varnelle {

class PowerSupplyHardware final : public Hardware {
 public:
  // Controls `battery` (a name discoverBattery() gave) under `attributes`;
  // every 0.05 s wait for a value to settle goes through `settle`
  // (hardware.h; unset, a plain sleep). A wait cut short is followed by the
  // same read it waited for, so a switch cut short still reads back.
  PowerSupplyHardware(std::unique_ptr<Attributes> attributes, std::string battery,
                      SettleWait settle = {});

  // "auto" is on, "force-discharge" off; anything else throws
  // "Unrecognized adapter control value TEXT"; an unreadable attribute
  // "No supported adapter control key". The kernel has no negotiating
  // state, so nothing is waited for.
  bool adapter() override;
  // Up to 3 attempts, writing only when the switch shows otherwise (the
  // daemon asks every step; restoreInput() below writes on every time). A
  // write the driver refuses throws "Adapter write/readback failed: ERRNO" at once. A write
  // answered with EIO, EBUSY, EAGAIN or ETIMEDOUT (a slow controller, a
  // ChromeOS EC's refusal) is written again 0.05 s later, whatever the
  // attribute shows: cros_charge-control and lenovo-wmi-other take the value
  // into their cache before the firmware is asked, so only a write that
  // returns 0 settles it. One that returned 0 is read back; a value that
  // does not read back is written again likewise. After the third attempt
  // it throws the same text with the last errno, or with -4, the SMC path's
  // read-back mismatch.
  void setAdapter(bool enabled) override;
  // Its own battery switched on with auto written even where it shows
  // auto: a driver's cache may show auto while the firmware discharges
  // (lenovo-wmi-other's after the driver loaded again, devm_kzalloc in
  // lwmi_other_probe). Then every other
  // system battery that offers the switch and shows auto or force-discharge
  // (otherSwitches(), discovery.h), the same way: each battery has its own
  // switch (thinkpad_acpi's charge_behaviour_store() sets FORCE_DISCHARGE
  // for the one battery written). So auto is written to each of them on
  // every call: a cache that shows auto proves nothing (a lenovo-wmi-other
  // reload leaves every battery's cache showing auto). Only a switch that showed force-discharge is
  // returned as switched back; one that showed auto is returned only when its write failed.
  // Peripherals' batteries, and a battery that inhibits charging, are left alone.
  std::vector<SwitchedBack> restoreInput() override;
  // percent from capacity; physical: a Mains supply, or a USB one, online;
  // charging: status Charging; currentMA from current_now (µA), or from
  // power_now / voltage_now, negative whenever the status is Discharging
  // (the ACPI battery driver gives a magnitude without sign);
  // externalUsable: a charger online and the battery not Discharging;
  // inputMW: absent, the kernel does not measure it.
  Reading read() override;
  // "Linux power supply BAT0 (cros-charge-control)": machineName()
  // (discovery.h), who provides the switch.
  std::string machine() const override;
  // The family table (families.h) for the providers() of this battery,
  // read afresh.
  bool firmwareBleedsTo(int64_t end) const override;

  // Each threshold attribute the battery has, as one integer 0..100 (blanks
  // around it allowed); nullopt when it has neither. One that exists but
  // cannot be read, or holds anything else, throws "Unreadable charge
  // threshold charge_control_end_threshold: ERRNO" (or the value, cut short
  // and with anything unprintable escaped: a driver's text goes no further
  // into a message than that). Where the battery has charge_types
  // (dell-laptop) the type in brackets is the chargeType; where Custom is not
  // among them the thresholds are left out, since they never hold. A
  // charge_types that is not plain words with exactly one in brackets throws
  // "Unreadable charge_types: ..." likewise.
  std::optional<ChargeThresholds> thresholds() override;
  // A value outside 0..100 throws "Charge threshold outside 0…100:
  // charge_control_start_threshold 101" before anything is written. Then
  // writes, as "N\n", each threshold `wanted` names that the battery has and
  // that differs from what it holds (one it lacks is left out, no error):
  // the end first when the new start is not below the end held now, else
  // the start first, so start never passes above end, which thinkpad_acpi
  // refuses. A write a slow controller answers with EIO, EBUSY, EAGAIN or
  // ETIMEDOUT is written again 0.05 s later, up to 3 attempts, never
  // settled by what it reads: cros_chctl_psy_ext_set_threshold keeps the
  // value in its cache before the EC is asked. A refused write throws "Charge threshold refused:
  // charge_control_start_threshold 41: Invalid argument"; what was written
  // before it stays. A value that reads back as written is read
  // again 0.05 s later, since a driver may snap or turn it down a moment
  // after; the thresholds then held are returned. A chargeType `wanted`
  // names that differs from the one active is written after the thresholds,
  // once, as "Custom\n": a refusal throws "Charge type refused:
  // charge_types Custom: Invalid argument", the thresholds staying written.
  ChargeThresholds setThresholds(const ChargeThresholds& wanted) override;

  const std::string& battery() const { return battery_; }

 private:
  // adapter(), setAdapter() and the write at any battery under the root.
  bool adapterAt(const std::string& battery) const;
  // `always`: on is written even where the switch shows it, unread here
  // (restoreInput, which has read it already).
  void setAdapterAt(const std::string& battery, bool enabled, bool always);
  // Writes the word for `enabled` and, when the write returned 0, reads it
  // back: 0, the errno of the write or the read-back, or kNotTaken; `again`
  // says whether another attempt may yet take it.
  int writeAdapter(const std::string& battery, bool enabled, bool* again);
  // Whether a Mains or USB supply is online. Each supply's `type` is read
  // once, when it is first listed (it does not change while the supply is
  // registered), and forgotten when it is no longer listed; `online` is
  // read every time.
  bool chargerOnline() const;
  // One threshold attribute: nullopt when the battery lacks it, else its
  // value; throws as thresholds() does.
  std::optional<int64_t> threshold(const char* attribute) const;
  // charge_types as offered: nullopt when the battery lacks it; throws as
  // thresholds() does.
  struct ChargeTypes {
    std::string active;
    bool custom = false;  // Custom is among them
  };
  std::optional<ChargeTypes> chargeTypes() const;
  void selectChargeType(const std::string& type);

  // One kSettleWait through settle_.
  void settle() const;

  std::unique_ptr<Attributes> attributes_;
  std::string battery_;
  SettleWait settle_;
  mutable std::map<std::string, std::string> types_;  // chargerOnline(): supply -> type
};

}  // namespace varnelle
