// UPower's charge threshold on a Linux laptop: from version 1.90 upowerd
// writes its own charge_control_start_threshold and _end_threshold (75 and
// 80) at every start while its feature is on, and 0 and 100 when it is
// turned off, and never reads them back. The battery's device on the system
// bus (org.freedesktop.UPower.Device) says whether the feature is on
// (ChargeThresholdEnabled) and, where offered, the values it writes
// (ChargeStartThreshold, ChargeEndThreshold). The backstop asks here so that
// it never fights UPower over the firmware's thresholds.
//
// One question, on the caller's thread, over a connection of its own that
// is closed before the answer returns; the system bus is the one sd-bus
// finds (DBUS_SYSTEM_BUS_ADDRESS, or the standard socket).
#pragma once

#include <cstdint>
#include <optional>

// What UPower says of the system battery's charge threshold.
struct UPowerChargeThreshold {
  bool enabled = false;
  std::optional<int64_t> start;  // ChargeStartThreshold, where offered
  std::optional<int64_t> end;    // ChargeEndThreshold, where offered
};

// How long one question may take in all: it is asked inside the daemon's
// one-second control step.
inline constexpr double kUPowerTimeoutSeconds = 0.25;

// Asks UPower, within `timeoutSeconds` in all. nullopt when there is no
// system bus, no UPower on it, no answer in time, or no system battery among
// its devices (a battery that feeds the machine: Type 2, PowerSupply true);
// otherwise that battery's threshold (the first such battery with the
// feature on, if any). Never throws.
std::optional<UPowerChargeThreshold> upowerChargeThreshold(
    double timeoutSeconds = kUPowerTimeoutSeconds) noexcept;
