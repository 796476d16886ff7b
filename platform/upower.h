// UPower's charge threshold on a Linux laptop: from version 1.90 upowerd
// writes its own charge_control_start_threshold and _end_threshold (75 and
// 80) at every start while its feature is on, and 0 and 100 when it is
// turned off, and never reads them back. The battery's device on the system
// bus (org.freedesktop.UPower.Device) says whether the feature is on
// (ChargeThresholdEnabled). The backstop asks here so that it never fights
// UPower over the firmware's thresholds.
//
// One question, on the caller's thread, over a connection of its own that
// is closed before the answer returns; the system bus is the one sd-bus
// finds (DBUS_SYSTEM_BUS_ADDRESS, or the standard socket).
#pragma once

#include <cstdint>
#include <optional>

// What UPower says of the system battery's charge threshold. Its own
// ChargeStartThreshold and ChargeEndThreshold are not taken: they are what
// UPower means to write (unset, they read as 4294967295), not what the
// firmware holds, which the driver's files tell.
struct UPowerChargeThreshold {
  bool enabled = false;
  bool operator==(const UPowerChargeThreshold&) const = default;
};

// One question's outcome. Only a bus with nobody owning UPower's name is
// "absent"; a UPower that is there and slow or failing is "no answer", which
// says nothing either way: the caller keeps what it knew before.
struct UPowerAnswer {
  enum class Outcome {
    absent,    // no system bus, or no owner of org.freedesktop.UPower on it
    noAnswer,  // UPower is there but did not answer in time, or failed
    answered,  // `battery` holds its answer
  };
  Outcome outcome = Outcome::noAnswer;
  // answered: the system battery's threshold (a battery that feeds the
  // machine: Type 2, PowerSupply true; the first such with the feature on,
  // if any), or nullopt when UPower lists no system battery.
  std::optional<UPowerChargeThreshold> battery;
  bool operator==(const UPowerAnswer&) const = default;
};

// How long one question may take in all: it is asked inside the daemon's
// one-second control step.
inline constexpr double kUPowerTimeoutSeconds = 0.25;

// Asks the bus whether UPower is there (NameHasOwner, which the bus answers
// itself), then UPower, within `timeoutSeconds` in all. Never throws.
UPowerAnswer upowerChargeThreshold(double timeoutSeconds = kUPowerTimeoutSeconds) noexcept;
