// UPower's charge threshold on a Linux laptop: from version 1.90 upowerd
// writes its own charge_control_start_threshold and _end_threshold (75 and
// 80) at every start while its feature is on, and 0 and 100 when it is
// turned off, and never reads them back. The battery's device on the system
// bus (org.freedesktop.UPower.Device) says whether the feature is on
// (ChargeThresholdEnabled). The backstop asks here so that it never fights
// UPower over the firmware's thresholds.
//
// UPowerFollower keeps one connection for the process's life and follows
// UPower's signals on it, so that a question whose answer has not changed
// costs no message at all; upowerChargeThreshold() asks once over a
// connection of its own. Both on the caller's thread; the system bus is the
// one sd-bus finds (DBUS_SYSTEM_BUS_ADDRESS, or the standard socket).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

// UPower followed over one long-lived connection. The connection is opened
// at the first ask() (and again after it broke); the signals it receives
// wait in its socket until the next ask(), which reads them first, so the
// process is never woken for them. UPower's answer is kept until a signal
// says it may have changed:
//   - NameOwnerChanged for org.freedesktop.UPower, from the bus itself
//     (sender org.freedesktop.DBus, a name no client can own): UPower's new
//     owner, or none (then "absent" without asking anyone);
//   - PropertiesChanged of an org.freedesktop.UPower.Device that changes or
//     invalidates Type, PowerSupply or ChargeThresholdEnabled, and UPower's
//     DeviceAdded and DeviceRemoved: asked again at the next ask(); a
//     change of charge alone (UPower's most frequent signal) keeps it.
// A signal counts only when its sender is the unique name that owns
// UPower's name now (GetNameOwner, then NameOwnerChanged) and it was
// broadcast: a signal addressed to this connection alone, or from anyone
// else, is dropped. A well-known sender is not checked by sd-bus for us,
// and any peer may send a signal to one connection. The questions go to
// that unique name too.
class UPowerFollower {
 public:
  UPowerFollower();
  ~UPowerFollower();
  UPowerFollower(const UPowerFollower&) = delete;
  UPowerFollower& operator=(const UPowerFollower&) = delete;

  // The answer as upowerChargeThreshold() gives it, from what is known when
  // nothing changed since, else asked within `timeoutSeconds`. Only no
  // owner of UPower's name (or no system bus) is absent; a time-out is no
  // answer, and keeps nothing. Never throws.
  UPowerAnswer ask(double timeoutSeconds = kUPowerTimeoutSeconds) noexcept;
  // This connection's unique name on the bus ("" before the first ask):
  // tests send it signals of their own.
  std::string uniqueName() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One question over a connection of its own, closed before the answer
// returns: UPower's owner (GetNameOwner, which the bus answers itself), then
// UPower, within `timeoutSeconds` in all. Never throws.
UPowerAnswer upowerChargeThreshold(double timeoutSeconds = kUPowerTimeoutSeconds) noexcept;
