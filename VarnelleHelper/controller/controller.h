// Controller: the daemon's one stateful object. It owns the Hardware through
// which the machine is controlled and telemetry is read, the persisted charge
// Cycle, the Status that every client reply carries, the power-flow mismatch
// timer, the last message that went to the log, the WatchdogGate that holds
// a switching mode back until the recovery watchdog is alive, the firmware's
// thresholds (Backstop) and charge type (ChargeTypeKeeper), and the mode in
// use (mode_delegate.h), chosen from what the battery offers.
//
// The daemon builds exactly one and drives it from its main run loop: the
// one-second timer calls tick(), the request service calls handle() (or
// recover() for a line that is not a request) and reads status(), the power
// notification callback calls sleep(). Every entry point runs on that one
// thread, to completion, so nothing here is locked. Tests reach the state
// through ControllerTestApi (tests/support/controller_test_api.h), a friend.
//
// The mode is chosen once per machine (chooseMode: the user's choice where
// the battery offers it, else the richest), at the first step that finds the
// battery, and again only when what the battery offers changes (a driver
// loaded or unloaded, a firmware update: a fresh discovery, with the input on
// and the inhibit off first) or the user chooses another (Action::control).
//
// Guarantees: apart from the constructor and save(), no operation throws;
// every failure ends in recover(), which records the error in the cycle and
// leaves the machine charging normally (input on, no inhibit). Only the cycle
// is ever written to disk (state.json, the chosen mode in its settings);
// everything else starts afresh with each process.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/backstop.h"
#include "controller/charge_type_keeper.h"
#include "files/state_store.h"
#include "hardware/hardware.h"
#include "hardware/sleep_restore.h"
#include "platform/upower.h"
#include "policy/clock.h"
#include "policy/cycle.h"
#include "policy/gate.h"
#include "policy/json.h"

namespace varnelle {

class ModeDelegate;
struct ControllerTestApi;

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
  // `askUPower` asks whether UPower keeps the firmware's thresholds itself
  // (Backstop::askUPower); unset, UPower is never asked.
  Controller(Hardware& hw, StateStore store, const Clock& clock,
             std::function<UPowerAnswer()> askUPower = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Writes the cycle to state.json atomically. Throws the encoding or file
  // error; the in-memory cycle is unchanged either way. Writes nothing, and
  // throws why, while state.json is not the controller's to replace: the
  // state directory is not safe now, or was not when the cycle was loaded
  // (its state.json was never read), or state.json is there but was not
  // this process's to read. What it holds is the user's settings for all
  // the controller knows; it survives byte for byte.
  void save();

  // One control step: check the state directory, find the battery and what
  // it offers, sample, decide (under the gate where the mode switches), save
  // when the cycle's bytes changed, lease, act, re-read, check the power
  // flow, follow the firmware, rebuild the status, log the message when it
  // changed. Any error ends in recover(); a state directory that is not safe
  // is such an error, so the input stays on and the status says why.
  void tick() noexcept;

  // The fail-safe: records the error's description in the cycle, leaves the
  // machine charging normally (restore: input on, no inhibit), builds a
  // status saying so, saves (ignoring a failed save) and logs the message,
  // every time.
  void recover(const std::exception& error) noexcept;

  // Carries out one client request (its Action: status, configure,
  // newCycle, off, control) followed by a tick; a failing or unknown one
  // goes to recover() instead. A configure without a mode keeps the mode
  // stored. A control the battery does not offer (or a word that names no
  // mode) is refused without recording an error or changing anything: the
  // status the reply carries says what the battery offers
  // (offersText, modes.h), and is no step's.
  void handle(const Request& request) noexcept;

  // True before the system sleeps: suspend the cycle and leave the machine
  // charging normally and in the recovery watchdog's care, retrying for up
  // to `retryBound` seconds while it fails (restoreBeforeSleep). False after
  // it powered on: resume and restart the gate's grace window. Both save,
  // log and tick.
  void sleep(bool sleeping, double retryBound = kFixedSleepRetryBound) noexcept;

  // What every client reply carries.
  const Status& status() const { return status_; }
  // Whether status() is a step's (a tick's, the waiting for a battery
  // included), not the start's, a recovery's or a refusal's: only a step's
  // answers a "status" asked soon after it (the request service).
  bool stepStatus() const { return stepStatus_; }
  // Set by a step that found the battery there but out of this process's
  // reach, to what would reach it (Absence): Reach::freshStart, and the
  // daemon ends to be started again by its service manager; Reach::grant,
  // and it ends for good. Reach::wait otherwise.
  Reach batteryReach() const { return batteryReach_; }
  // Why there is no battery to control right now (Hardware::absence), while
  // there is none: the cycle is kept as it was, not failed, and picks up
  // once the battery is found again.
  const std::optional<std::string>& batteryAbsent() const { return batteryAbsent_; }
  // Whether the system's sleep notices reach the daemon. Without them a
  // sleep would come unannounced, so every step of a switching mode keeps
  // the machine charging normally, whatever the cycle decides, and the
  // status says why. On a Linux laptop logind may come up after the daemon
  // or go away for a while; the daemon sets this from its registration
  // (true for a controller that is not told).
  void setSleepNotices(bool held) { sleepNotices_ = held; }

 private:
  friend struct ControllerTestApi;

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
  // What the battery offers, asked every step: the first answer and every
  // change choose the mode (a change as a fresh discovery, the machine
  // charging normally first); so does a choice of the user's. False: the
  // battery offers nothing to control (the step then only says so).
  bool discover();
  // Whether what the battery offers now differs from what the step took
  // (a step that failed because a driver unloaded under it); false where
  // nothing was taken yet or the question fails.
  bool controlsChanged();
  // The step while the battery offers nothing Varnelle can control.
  void nothingToControl();
  // The batteries' rows, and any that went away since the last step.
  void followBatteries();
  // A held state.json read again once its directory is safe (see save()).
  void adoptState();
  // Notes when the input was seen switched.
  void noteAdapter(const Reading& reading);
  // The step's message: the doubts common to every mode first, then the
  // mode's own.
  std::string chooseMessage(const WatchdogDecision& decision, const Reading& reading,
                            bool verified) const;
  // Action::control: "" once stored, else the refusal.
  std::string control(const std::string& word);
  Status makeStatus(const Cycle& shown, std::optional<Reading> reading, std::string message) const;
  // Says the step's message: logged when it changed.
  void tell(std::string message);

  Hardware& hw_;
  // Where state.json, the lease and the heartbeat are.
  const StateStore store_;
  // What every time the controller records or compares comes from.
  const Clock& clock_;
  // What `hw_` controls, asked again at every step that finds a battery.
  std::string machine_;
  Cycle cycle_;
  Status status_;
  bool stepStatus_ = false;
  // When the observed power flow was first seen not to match the requested
  // state; absent whenever the last check passed.
  std::optional<double> mismatchSince_;
  std::string lastMessage_;
  WatchdogGate watchdogGate_;
  // The firmware's charge thresholds, kept at the limits while automation
  // is on (backstop.h); the control itself in the thresholds mode.
  Backstop backstop_{store_, clock_};
  // The firmware's charge type in the charge-type mode.
  ChargeTypeKeeper chargeType_{store_};
  // When a reading first showed the input switched the other way (by this
  // daemon, the watchdog or anyone); absent until one did.
  std::optional<double> inputSwitched_;
  bool sleepNotices_ = true;
  std::optional<std::string> batteryAbsent_;
  Reach batteryReach_ = Reach::wait;
  // Why state.json must not be written: it was not read (the state
  // directory was not safe), or it is there and was refused; absent once it
  // was read, found missing, or found not to decode (the next save replaces
  // such a file, as a missing one).
  std::optional<std::string> stateHeld_;
  // How sleep() times its retries; tests put a clock of their own here.
  RetryTime retryTime_ = realRetryTime();
  std::optional<bool> seenAdapter_;
  // What the battery offered at the last step; absent until a step found it.
  std::optional<Capabilities> caps_;
  // The mode in use; absent while no battery was found or it offers nothing.
  std::unique_ptr<ModeDelegate> mode_;
  // The batteries listed at the last step, and those gone since, by name.
  std::vector<BatteryRow> batteries_;
  std::vector<std::string> gone_;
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

// The "Control" row, one per mode (the charge type's followed by the type).
inline constexpr const char* kControlSwitch = "the input switch (force-discharge)";
inline constexpr const char* kControlInhibit = "charge inhibit";
inline constexpr const char* kControlThresholds = "firmware thresholds";
inline constexpr const char* kControlChargeTypePrefix = "firmware charge type ";

// A battery that offers none of the controls; the status follows it with
// ". " and the machine's own words (Hardware::uncontrolled()) where it has
// them.
inline constexpr const char* kNothingToControlMessage =
    "Nothing to control — this battery offers no input switch, charge inhibit, charge "
    "thresholds or limiting charge type; charging normally";
// Action::control refused: followed by the offered modes' words, ", " between.
// Followed by the word asked, kUnknownModeMiddle and what is offered.
inline constexpr const char* kUnknownModePrefix = "Unknown control mode \"";
inline constexpr const char* kUnknownModeMiddle = "\" — ";

// Hold mode (the percentages follow each prefix, then " %").
inline constexpr const char* kHoldingAbovePrefix =
    "Holding — the charger runs the machine; unplug to come down to ";
inline constexpr const char* kHoldingPrefix = "Holding at ";
inline constexpr const char* kHoldingSuffix =
    " % — the charger runs the machine, the battery rests";

// Firmware-band mode.
inline constexpr const char* kThresholdsHoldPrefix = "Firmware thresholds hold the charge at ";
inline constexpr const char* kThresholdsEndPrefix = "Firmware thresholds stop charging at ";
inline constexpr const char* kThresholdsEndSuffix =
    " % — the firmware decides where charging resumes";
inline constexpr const char* kThresholdsAbovePrefix =
    "Above the firmware's end threshold — charging stopped; unplug to come down to ";
inline constexpr const char* kNotHoldingPrefix = "Firmware not holding — the charge is ";
inline constexpr const char* kNotHoldingMiddle = " %, past its end threshold of ";
inline constexpr const char* kThresholdsNotSetPrefix = "Firmware thresholds not at the limits — ";

// Charge-type mode (the type follows each prefix).
inline constexpr const char* kChargeTypeHoldsPrefix = "Firmware charge type ";
inline constexpr const char* kChargeTypeHoldsSuffix =
    " holds the charge at the firmware's own fixed limit — the limits cannot be set on this "
    "laptop";
inline constexpr const char* kChargeTypeNotSetPrefix = "Firmware charge type not selected — ";

// A battery of several that went away: " — BAT1 is gone; the limits hold on
// BAT0" after the step's message.
inline constexpr const char* kBatteryGonePrefix = " — ";
inline constexpr const char* kBatteryGoneMiddle = " is gone; the limits hold on ";

}  // namespace varnelle
