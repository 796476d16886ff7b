// PowerSupplyHardware: a Linux laptop's way to the charger input, through
// the kernel's power-supply class, over one or more batteries (a ThinkPad's
// BAT0 and BAT1). A battery's `charge_behaviour` switches the input:
// "force-discharge" (the machine runs from its battery while the charger
// stays attached) is the input off, "auto" the input on (thinkpad_acpi,
// cros_charge-control, lenovo-wmi-other, macsmc-power); "inhibit-charge" or
// "inhibit-charge-awake" inhibits charging (thinkpad_acpi, cros_charge-control,
// oxpec, ayaneo-ec). What each battery offers (capabilities.h) decides which
// calls reach it: the switch goes to every battery that has it, the inhibit
// likewise, the thresholds and charge types to every battery that has them.
//
// discoverBattery() (discovery.h) finds the system batteries that offer any
// control; backends/ decides with it whether this machine is the one to
// control.
// Every call reads the attributes afresh, as SmcHardware reads its keys,
// except what cannot change while a battery is registered: its capabilities
// are read again only when its control attributes, their providers or the
// values they offer change (capabilityKey(): a directory listing, links, and
// the charge_behaviour and charge_types that a reading reads anyway).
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

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware.h"
#include "powersupply/attributes.h"
#include "powersupply/capabilities.h"
#include "powersupply/charge_behaviour.h"
#include "powersupply/discovery.h"

namespace varnelle {

class PowerSupplyHardware final : public Hardware {
 public:
  // Controls `batteries` (names discoverBattery() gave, at least one) under
  // `attributes`; every 0.05 s wait for a value to settle goes through
  // `settle` (hardware.h; unset, a plain sleep). A wait cut short is
  // followed by the same read it waited for, so a switch cut short still
  // reads back.
  PowerSupplyHardware(std::unique_ptr<Attributes> attributes, std::vector<std::string> batteries,
                      SettleWait settle = {});
  PowerSupplyHardware(std::unique_ptr<Attributes> attributes, std::string battery,
                      SettleWait settle = {});

  // False when any battery that offers the switch (or, where none does, the
  // first battery) shows force-discharge; auto, inhibit-charge and
  // inhibit-charge-awake are the input on. Any other value throws
  // "Unrecognized adapter control value TEXT"; an unreadable attribute
  // "No supported adapter control key". The kernel has no negotiating
  // state, so nothing is waited for.
  bool adapter() override;
  // On every battery that offers the switch: up to 3 attempts, writing only
  // when the switch shows otherwise (the daemon asks every step; an inhibit
  // shown counts as otherwise for on: on is auto, normal charging;
  // restoreInput() below writes on every time). A write the driver refuses
  // throws "Adapter write/readback failed: ERRNO" at once. A write
  // answered with EIO, EBUSY, EAGAIN or ETIMEDOUT (a slow controller, a
  // ChromeOS EC's refusal) is written again 0.05 s later, whatever the
  // attribute shows: cros_charge-control and lenovo-wmi-other take the value
  // into their cache before the firmware is asked, so only a write that
  // returns 0 settles it. One that returned 0 is read back; a value that
  // does not read back is written again likewise. After the third attempt
  // it throws the same text with the last errno, or with -4, the SMC path's
  // read-back mismatch. Where several batteries have the switch, a failure
  // is prefixed with the battery's name ("BAT1: Adapter ..."); none that
  // has it throws "This battery offers no input switch (force-discharge)".
  void setAdapter(bool enabled) override;
  // Writes the inhibit each battery offers (inhibit-charge, else
  // inhibit-charge-awake) or auto, on every battery that offers one, with
  // the rules of setAdapter(): "Charge inhibit write/readback failed: ERRNO";
  // none that offers one throws "This battery offers no charge inhibit".
  void setInhibit(bool inhibited) override;
  // Every battery of its own first, then every other system battery that
  // offers the switch or an inhibit and shows one of the kernel's four
  // values (otherSwitches(), discovery.h): auto written to each, even where
  // it shows auto, since a driver's cache may show auto while the firmware
  // discharges (lenovo-wmi-other's after the driver loaded again,
  // devm_kzalloc in lwmi_other_probe), and each battery has its own switch
  // (thinkpad_acpi's charge_behaviour_store() sets the value for the one
  // battery written). An inhibit left on is written over exactly like
  // force-discharge: the battery never charges, and once unplugged the
  // machine drains it. Only a switch that showed force-discharge or an
  // inhibit is returned as switched back (the first battery of its own as
  // `own`); one that showed auto is returned only when its write failed.
  // Every name returned goes through text::quoted(). A battery of its own
  // without charge_behaviour (thresholds only) has nothing to write, and
  // peripherals' batteries are left alone.
  std::vector<SwitchedBack> restoreInput() override;
  // One reading over every battery, combined as the desktop shows it
  // (UPower's display device, up_daemon_update_display_battery): percent
  // from capacity for one battery; for several, 100 × the sum of
  // energy_now over the sum of energy_full where every battery gives both,
  // else the same of charge_now and charge_full, else the mean of their
  // capacities. physical: a Mains supply, or a USB one, online;
  // charging: any battery Charging; currentMA: the sum of each battery's
  // current_now (µA), or power_now / voltage_now, negative whenever its
  // status is Discharging (the ACPI battery driver gives a magnitude without
  // sign); externalUsable: a charger online and no battery Discharging;
  // adapterEnabled: no battery shows force-discharge; inhibited: where a
  // battery offers an inhibit, whether one shows it; inputMW: absent, the
  // kernel does not measure it.
  Reading read() override;
  // "Linux power supply BAT0 (cros-charge-control)": machineName()
  // (discovery.h), who provides the controls.
  std::string machine() const override;
  // The common part of what its batteries offer (commonCapabilities(),
  // capabilities.h), each battery looked at once (capabilityKey(), its
  // controls read again only where that changed); the other calls go by
  // this look. Throws ControlError "BAT1 is gone" when a battery's
  // directory no longer stands.
  Capabilities capabilities() override;
  // noControlText() (discovery.h) over each battery of its own that offers
  // nothing (describeNoControl(), capabilities.h), where its batteries
  // offer no control in common; empty otherwise. Throws as capabilities().
  std::string uncontrolled() override;
  // One row each, in name order: its quoted name, capacity (absent when
  // unreadable) and capabilities.
  std::vector<BatteryRow> batteries() override;
  // The active charge type of the first battery that offers charge_types;
  // nullopt where none does. Throws "Unreadable charge_types: ...".
  std::optional<std::string> chargeType() override;
  // Writes `type` once on each battery that offers charge_types and shows
  // another type active; a refusal is never retried (dell_battery_set_mode
  // asks the firmware at each write): "Charge type refused: charge_types
  // Long_Life: Invalid argument". A type none offers throws "Not a charge
  // type this battery offers: TYPE".
  void setChargeType(const std::string& type) override;
  // The family table (families.h) for the providers() of its batteries,
  // read afresh.
  bool firmwareBleedsTo(int64_t end) const override;

  // Each threshold attribute the first battery with thresholds has, as one
  // integer 0..100 (blanks around it allowed); nullopt when none has either.
  // One that exists but
  // cannot be read, or holds anything else, throws "Unreadable charge
  // threshold charge_control_end_threshold: ERRNO" (or the value, cut short
  // and with anything unprintable escaped: a driver's text goes no further
  // into a message than that). Where the battery has charge_types
  // (dell-laptop) the type in brackets is the chargeType; where Custom is not
  // among them the thresholds are left out, since they never hold. A
  // charge_types that is not plain words with exactly one in brackets throws
  // "Unreadable charge_types: ..." likewise.
  std::optional<ChargeThresholds> thresholds() override;
  // On each battery with thresholds, in name order; returns what the first
  // one then holds. A value outside 0..100 throws "Charge threshold outside 0…100:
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
  // Where two or more of its batteries have thresholds: each one's, read as
  // thresholds() reads the first's, in name order (a battery gone is left
  // out); else empty. thinkpad_acpi keeps a pair per battery
  // (tpacpi_battery_store, by the battery's id), so each has its own.
  std::vector<BatteryThresholds> thresholdsEach() override;
  // setThresholds() on `battery` alone; "BAT1 offers no charge thresholds
  // now" (the name quoted) where it is none of its batteries or has none.
  ChargeThresholds setThresholdsOf(const std::string& battery,
                                   const ChargeThresholds& wanted) override;

  // The first battery, and all of them.
  const std::string& battery() const { return batteries_.front(); }
  const std::vector<std::string>& batteryNames() const { return batteries_; }
  // Takes what `before` (the machine this one replaces) has read of the
  // batteries both control, so that a bare word shown right after a write
  // (a fake tree) is read as the values read before, as it would have been
  // there.
  void rememberFrom(const PowerSupplyHardware& before);
  // The batteries whose directory no longer stands, in order.
  std::vector<std::string> gone() const;
  // The attribute through which `battery` is controlled, the one a process
  // must be able to write: charge_behaviour where it offers the switch or an
  // inhibit, else the end threshold, else charge_types; empty for none.
  std::string controlAttribute(const std::string& battery) const;

 private:
  // What `battery` offered when capabilities() last looked (at the first
  // call, looked at now): the switch's, the inhibit's and the charge
  // types' calls go by it without reading the driver's words again.
  const Capabilities& capabilitiesOf(const std::string& battery) const;
  // What `battery` offers under `key` (capabilityKey(), just read): read
  // again only when the key differs from the last one seen.
  const Capabilities& lookAgain(const std::string& battery, CapabilityKey key) const;
  // The batteries whose capabilities satisfy `offers`.
  std::vector<std::string> batteriesWith(bool (*offers)(const Capabilities&)) const;
  // The active charge_behaviour of `battery`, one of the kernel's four
  // values; throws as adapter() does.
  std::string behaviourAt(const std::string& battery) const;
  // Leaves `battery` showing `word`; `always`: written even where it shows
  // it, unread here (restoreInput, which has read it already). `failure`
  // starts the error's text.
  // Whether `battery` is no longer listed in the class (a listing that
  // fails says nothing: not gone).
  bool gone(const std::string& battery) const;
  void setBehaviourAt(const std::string& battery, const std::string& word, bool always,
                      const char* failure);
  // setBehaviourAt on each of `batteries`, the word for each from `word`.
  void setBehaviourOn(const std::vector<std::string>& batteries,
                      const std::function<std::string(const std::string&)>& word,
                      const char* failure);
  // Writes `word` and, when the write returned 0, reads it back: 0, the
  // errno of the write or the read-back, or kNotTaken; `again` says whether
  // another attempt may yet take it.
  int writeBehaviour(const std::string& battery, const std::string& word, bool* again);
  // Whether a Mains or USB supply is online. Each supply's `type` is read
  // once, when it is first listed (it does not change while the supply is
  // registered), and forgotten when it is no longer listed; `online` is
  // read every time.
  bool chargerOnline() const;
  // One threshold attribute of `battery`: nullopt when it lacks it, else its
  // value; throws as thresholds() does.
  std::optional<int64_t> threshold(const std::string& battery, const char* attribute) const;
  // charge_types as offered: nullopt when the battery lacks it; throws as
  // thresholds() does.
  struct ChargeTypes {
    std::string active;
    bool custom = false;  // Custom is among them
  };
  std::optional<ChargeTypes> chargeTypes(const std::string& battery) const;
  void selectChargeType(const std::string& battery, const std::string& type);
  std::optional<ChargeThresholds> thresholdsAt(const std::string& battery);
  ChargeThresholds setThresholdsAt(const std::string& battery, const ChargeThresholds& wanted);

  // One kSettleWait through settle_.
  void settle() const;

  std::unique_ptr<Attributes> attributes_;
  std::vector<std::string> batteries_;
  SettleWait settle_;
  mutable std::map<std::string, std::string> types_;  // chargerOnline(): supply -> type
  struct Known {
    CapabilityKey key;
    Capabilities capabilities;
  };
  mutable std::map<std::string, Known> known_;  // capabilitiesOf(): battery -> last read
};

}  // namespace varnelle
