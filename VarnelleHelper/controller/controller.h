// Controller: the daemon's one stateful object. It owns the Hardware through
// which the adapter is switched and telemetry is read, the persisted charge
// Cycle, the Status that every client reply carries, the power-flow mismatch
// timer, the last message that went to the log and the WatchdogGate that holds
// the cycle back until the recovery watchdog is alive.
//
// The daemon builds exactly one and drives it from its main run loop: the
// one-second timer calls tick(), the request service calls handle() (or
// recover() for a line that is not a request) and reads `status`, the power
// notification callback calls sleep(). Every entry point runs on that one
// thread, to completion, so nothing here is locked.
//
// Guarantees: apart from the constructor and save(), no operation throws;
// every failure ends in recover(), which records the error in the cycle and
// switches the adapter input back on. Only `cycle` is ever written to disk
// (state.json); everything else starts afresh with each process.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "backstop.h"
#include "clock.h"
#include "cycle.h"
#include "gate.h"
#include "hardware.h"
#include "json.h"
#include "sleep_restore.h"
#include "state_store.h"

namespace varnelle {

class Controller {
 public:
  // Starts the watchdog gate's grace window now, loads the cycle from
  // `store` (the default cycle, silently, when state.json is missing or
  // unreadable in any way, or when the state directory is not safe:
  // StateStore::unsafe), wakes it and switches the adapter input on. A
  // state.json not read because the directory was unsafe or the file was
  // not the process's own is read by the first step that finds both
  // mended, and its cycle taken up as after a wake; until then it is never
  // written (save()). Throws
  // ControlError "Startup restore failed" when the input cannot be switched
  // on. Writes nothing and logs nothing itself. `hw` and `clock` must
  // outlive the controller: the daemon passes the machine it opened
  // (backends.h), the state directory and systemClock(); tests their own.
  Controller(Hardware& hw, StateStore store, const Clock& clock);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Writes `cycle` to state.json atomically. Throws the encoding or file
  // error; the in-memory cycle is unchanged either way. Writes nothing, and
  // throws why, while state.json is not the controller's to replace: the
  // state directory is not safe now, or was not when the cycle was loaded
  // (its state.json was never read), or state.json is there but was not
  // this process's to read (`stateHeld`). What it holds is the user's
  // settings for all the controller knows; it survives byte for byte.
  void save();

  // One control step: check the state directory, sample, gate, save when the
  // cycle's bytes changed, lease, switch, re-read, check the power flow,
  // rebuild `status`, log the message when it changed. Any error ends in
  // recover(); a state directory that is not safe is such an error, so the
  // input stays on and the status says why.
  void tick() noexcept;

  // The fail-safe: records the error's description in the cycle, switches
  // the adapter input on, builds a status saying so, saves (ignoring a failed
  // save) and logs the message, every time.
  void recover(const std::exception& error) noexcept;

  // Carries out one client request (its Action: status, configure,
  // newCycle, off) followed by a tick; a failing or unknown one goes to
  // recover() instead.
  void handle(const Request& request) noexcept;

  // True before the system sleeps: suspend the cycle and leave the adapter on
  // and in the recovery watchdog's care, retrying the switch for up to
  // `retryBound` seconds while it fails (restoreBeforeSleep). False after it
  // powered on: resume and restart the gate's grace window. Both save, log
  // and tick.
  void sleep(bool sleeping, double retryBound = kFixedSleepRetryBound) noexcept;

  // The fields are the controller's state; the request service reads
  // `status`, tests read the rest. Only the operations above change them.
  Hardware& hw;
  // Where state.json, the lease and the heartbeat are.
  const StateStore store;
  // What every time the controller records or compares comes from.
  const Clock& clock;
  // What `hw` controls, asked again whenever its battery was found.
  std::string machine;
  Cycle cycle;
  Status status;
  // Whether `status` is a step's (a tick's, the waiting for a battery
  // included), not the start's or a recovery's: only a step's answers a
  // "status" asked soon after it (the request service).
  bool stepStatus = false;
  // When the observed power flow was first seen not to match the requested
  // adapter state; absent whenever the last check passed.
  std::optional<double> mismatchSince;
  std::string lastMessage;
  WatchdogGate watchdogGate;
  // The firmware's charge thresholds, kept at the limits while automation
  // is on (backstop.h).
  Backstop backstop{store, clock};
  // When a reading first showed the input switched the other way (by this
  // daemon, the watchdog or anyone); absent until one did.
  std::optional<double> inputSwitched;
  // Since when the firmware has declined to charge in the charging phase
  // (see tick()); absent whenever it has not.
  std::optional<double> firmwareHoldSince;
  // Whether the system's sleep notices reach the daemon. Without them a
  // sleep would come unannounced, so every step keeps the input on,
  // whatever the cycle decides, and the status says why. On a Linux laptop
  // logind may come up after the daemon or go away for a while; the daemon
  // sets this from its registration (true here, for a controller that is
  // not told).
  bool sleepNotices = true;
  // Why there is no battery to control right now (Hardware::absence), while
  // there is none: the cycle is kept as it was, not failed, and picks up
  // once the battery is found again.
  std::optional<std::string> batteryAbsent;
  // Set by a step that found the battery there but out of this process's
  // reach, to what would reach it (Absence): Reach::freshStart, and the
  // daemon ends to be started again by its service manager; Reach::grant,
  // and it ends for good. Reach::wait otherwise.
  Reach batteryReach = Reach::wait;
  // Why state.json must not be written: it was not read (the state
  // directory was not safe), or it is there and was refused; absent once it
  // was read, found missing, or found not to decode (the next save replaces
  // such a file, as a missing one).
  std::optional<std::string> stateHeld;
  // How sleep() times its retries; tests put a clock of their own here.
  RetryTime retryTime = realRetryTime();

 private:
  void step();
  // tick() and handle() after an error: a battery that went away is waited
  // for, anything else recovered from.
  void failed(const std::exception& error) noexcept;
  // The step while there is no battery: the status says why, the lease goes
  // stale (so the watchdog switches the input on the moment the battery is
  // back), and each change of reason is logged once.
  void awaitBattery(const Absence& absent);
  // The first step with the battery back: its switch on before anything
  // else, then the cycle resumes as after a wake.
  void batteryFound();
  // A held state.json read again once its directory is safe (see save()).
  void adoptState();
  // Notes when the input was seen switched.
  void noteAdapter(const Reading& reading);
  // The charging phase the firmware will not follow, undone (see step()).
  void followFirmware(const Reading& reading, bool verified, double now);
  Status makeStatus(const Cycle& shown, std::optional<Reading> reading, std::string message) const;

  std::optional<bool> seenAdapter_;
};

// The status messages a tick and a recovery build, for the request service's
// clients and the log.
inline constexpr const char* kStartingMessage = "Starting controller";
inline constexpr const char* kWaitingMessage =
    "Resuming after wake/startup — waiting for recovery watchdog; adapter enabled";
inline constexpr const char* kSuspendedMessage = "Cycle suspended during sleep — adapter enabled";
inline constexpr const char* kNoSleepNoticesMessage =
    "Waiting for sleep notices from logind — adapter enabled";
// Followed by why, in discovery's words.
inline constexpr const char* kAwaitingBatteryPrefix = "Waiting for a battery to control — ";
inline constexpr const char* kVerifyingMessage = "Verifying power flow…";
inline constexpr const char* kAutomationOffMessage = "Automation off — normal adapter operation";
inline constexpr const char* kDisconnectedMessage = "Charger disconnected";
inline constexpr const char* kNotGainingMessage =
    "Adapter supplying power — battery is not gaining charge";
inline constexpr const char* kMismatchError =
    "Observed power flow did not match requested adapter state";
inline constexpr const char* kStartupRestoreError = "Startup restore failed";
// How long the firmware may decline to charge in the charging phase before
// the cycle discharges to the lower limit first.
inline constexpr double kFirmwareHoldSeconds = 30.0;

}  // namespace varnelle
