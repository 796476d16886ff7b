#include "controller.h"

#include <utility>

#include "files.h"
#include "restore.h"

namespace varnelle {
namespace {

// Power-flow thresholds: what the second reading of a step must show for the
// requested adapter state to count as real.
constexpr int64_t kInputProvesOnMW = 1000;     // on: more than this
constexpr int64_t kInputAllowedOffMW = 500;    // off: less than this
constexpr int64_t kDischargeRequiredMA = -50;  // off: less than this
constexpr double kLongestMismatch = 15.0;      // fail only when exceeded
constexpr int64_t kGainingChargeMA = 100;      // "charging" above this

// Where the input power is not measured (a Linux power supply) the rest
// still proves it: on, no charger or a battery that is not discharging; off,
// a charger online and the battery discharging at more than 50 mA.
//
// At or above an end threshold that the firmware bleeds down to
// (`bleedsTo`, Hardware::firmwareBleedsTo: the families whose source shows
// it, a ChromeOS EC's charge sustainer and Apple firmware's CHLS limit), the
// battery is the firmware's to bleed with the input on, the charger online
// and charge_behaviour at auto. There a discharging battery is no sign of
// an input left off; below that end it is again, so an input that really
// stayed off is still caught once the charge falls under it. Any other
// firmware's thresholds change nothing here: a ThinkPad that discharges at
// its end threshold with the input on has the input off.
bool powerFlowMatches(bool requestedOn, const Reading& reading, std::optional<int64_t> bleedsTo) {
  if (requestedOn) {
    const bool firmwareBleeds = bleedsTo && reading.percent >= *bleedsTo;
    return !reading.physical ||
           ((reading.externalUsable || firmwareBleeds) && reading.inputAbove(kInputProvesOnMW));
  }
  return reading.physical && !reading.externalUsable && reading.currentMA < kDischargeRequiredMA &&
         reading.inputBelow(kInputAllowedOffMW);
}

std::string chooseMessage(const WatchdogDecision& decision, const Cycle& cycle,
                          const Reading& reading, bool verified, bool sleepNotices) {
  if (decision.waiting) return kWaitingMessage;
  if (cycle.error) return kUnavailablePrefix + *cycle.error;
  if (!sleepNotices) return kNoSleepNoticesMessage;
  if (cycle.sleeping) return kSuspendedMessage;
  if (!verified) return kVerifyingMessage;
  if (!cycle.settings.enabled) return kAutomationOffMessage;
  if (!reading.physical) return kDisconnectedMessage;
  if (!decision.adapterEnabled) {
    return "Running on battery — charger connected. Waiting until " +
           std::to_string(cycle.settings.lower) + "%";
  }
  if (reading.currentMA <= kGainingChargeMA) return kNotGainingMessage;
  return "Charging to " + std::to_string(cycle.settings.upper) + "%";
}

}  // namespace

Controller::Controller(Hardware& hardware, StateStore states, const Clock& time)
    : hw(hardware),
      store(std::move(states)),
      clock(time),
      machine(hw.machine()),
      watchdogGate(clock.now()) {
  // A state.json in a directory that someone else can write could say
  // anything, so it is not read; the first tick records why. Nor is it
  // written over: it may well hold the user's settings, for when the
  // directory is mended.
  if (std::optional<std::string> unsafe = store.unsafe()) {
    stateHeld = *unsafe;
  } else {
    StateStore::CycleRead found = store.readCycle();
    cycle = found.cycle.value_or(Cycle());
    stateHeld = std::move(found.refusal);
  }
  cycle.wake();
  status = makeStatus(cycle, std::nullopt, kStartingMessage);
  if (!restore(hw)) throw ControlError(kStartupRestoreError);
}

void Controller::save() {
  if (std::optional<std::string> unsafe = store.unsafe()) throw ControlError(*unsafe);
  if (stateHeld) throw ControlError(*stateHeld);
  store.save(cycle);
}

void Controller::adoptState() {
  StateStore::CycleRead found = store.readCycle();
  if (found.refusal) {
    stateHeld = std::move(found.refusal);
    return;
  }
  stateHeld.reset();
  if (!found.cycle) return;  // nothing to take up: the cycle in memory goes on
  // What the user set before the directory went wrong, as at a start: the
  // cycle resumes as after a wake.
  cycle = *found.cycle;
  cycle.wake();
  watchdogGate.resumed(clock.now());
  backstop.forget();
  log("State directory safe: cycle read from " + store.stateURL);
}

void Controller::tick() noexcept {
  try {
    step();
  } catch (const std::exception& error) {
    failed(error);
  } catch (...) {
    failed(ControlError("Unexpected failure"));
  }
}

void Controller::failed(const std::exception& error) noexcept {
  // A battery that went away mid-step (its driver unloaded, or registered
  // it again) fails whatever call came next; that is no fault of the cycle.
  std::optional<Absence> absent;
  try {
    absent = hw.absence();
  } catch (...) {
  }
  if (!absent) {
    recover(error);
    return;
  }
  try {
    awaitBattery(*absent);
  } catch (const std::exception& again) {
    recover(again);
  } catch (...) {
    recover(ControlError("Unexpected failure"));
  }
}

void Controller::awaitBattery(const Absence& absent) {
  const bool first = !batteryAbsent;
  batteryAbsent = absent.why;
  batteryReach = absent.reach;
  mismatchSince.reset();
  firmwareHoldSince.reset();
  if (first) {
    machine = hw.machine();
    // The watchdog restores at once when the battery is back, whoever sees
    // it first.
    store.writeLease(0.0);
  }
  std::string message = kAwaitingBatteryPrefix + absent.why;
  status = makeStatus(cycle, std::nullopt, message);
  stepStatus = true;
  if (message != lastMessage) {
    log(message);
    lastMessage = std::move(message);
  }
}

void Controller::batteryFound() {
  batteryAbsent.reset();
  batteryReach = Reach::wait;
  machine = hw.machine();
  log("Battery found: " + machine);
  // The switch may have been left off while out of reach (a driver that
  // went away during force-discharge keeps it in the firmware): on at once.
  // A switch that refuses is logged there, and the step's own switch below
  // fails with the driver's error.
  restore(hw);
  // As after a wake: the cycle goes on only once the watchdog shows it is
  // alive with the battery back, and the firmware's thresholds are read
  // afresh (a driver that loaded again may have reset them: asus-wmi
  // writes 100 to the end at every battery add), and what was reset is put
  // back and said.
  watchdogGate.resumed(clock.now());
  backstop.returned();
  seenAdapter_.reset();
}

void Controller::step() {
  // Before anything of the directory is read: in a directory that someone
  // else can write, a fresh heartbeat proves nothing (anyone could have
  // written it), so the cycle must never get as far as switching the input
  // off. Checked every step, since the owner or mode can change at any time.
  if (std::optional<std::string> unsafe = store.unsafe()) throw ControlError(*unsafe);
  if (stateHeld) adoptState();

  if (std::optional<Absence> absent = hw.absence()) {
    awaitBattery(*absent);
    return;
  }
  if (batteryAbsent) batteryFound();

  const Cycle snapshot = cycle;

  // The reading first and the clock last, so the time the reading took never
  // makes the heartbeat look younger than it is.
  const WatchdogSample sample =
      WatchdogSample::capture([this] { return hw.read(); }, [this] { return store.heartbeat(); },
                              [this] { return clock.now(); });

  WatchdogDecision decision;
  try {
    decision = watchdogGate.decide(cycle, sample.reading, sample.now, sample.heartbeat);
  } catch (const ControlError&) {
    log("Watchdog heartbeat rejected: age=" + formatSeconds(sample.now - sample.heartbeat) +
        "s, observedAt=" + formatSeconds(sample.now) +
        ", heartbeat=" + formatSeconds(sample.heartbeat));
    throw;
  }

  // Without the sleep notices a sleep could find the input off: the cycle
  // goes on following the charge, the input stays on until they are back.
  if (!sleepNotices) decision.adapterEnabled = true;

  if (encoder.encode(snapshot) != encoder.encode(cycle)) save();

  // A lease of 0 is always stale, so while the cycle is suspended the
  // recovery watchdog keeps the adapter input on for us.
  store.writeLease(cycle.sleeping ? 0.0 : sample.now);

  // Every step, whatever the adapter's state: setAdapter writes only when the
  // state differs, and this re-asserts what the watchdog may have changed.
  hw.setAdapter(decision.adapterEnabled);

  const Reading reading = hw.read();
  noteAdapter(sample.reading);
  noteAdapter(reading);
  // The family is asked only where it could matter: at or above the end
  // the firmware holds.
  std::optional<int64_t> bleedsTo;
  if (const std::optional<int64_t> end = backstop.held ? backstop.held->end : std::nullopt;
      end && reading.percent >= *end && hw.firmwareBleedsTo(*end)) {
    bleedsTo = end;
  }
  const bool verified = powerFlowMatches(decision.adapterEnabled, reading, bleedsTo);
  if (verified) {
    mismatchSince.reset();
  } else {
    if (!mismatchSince) mismatchSince = sample.now;
    if (sample.now - *mismatchSince > kLongestMismatch) throw ControlError(kMismatchError);
  }

  // After the switch, so that a slow driver never delays the input.
  backstop.follow(hw, cycle.settings);
  followFirmware(reading, verified, sample.now);

  std::string message = chooseMessage(decision, cycle, reading, verified, sleepNotices);
  status = makeStatus(cycle, reading, message);
  stepStatus = true;
  if (message != lastMessage) {
    log(message);
    lastMessage = std::move(message);
  }
}

void Controller::noteAdapter(const Reading& reading) {
  if (seenAdapter_ && *seenAdapter_ != reading.adapterEnabled) inputSwitched = reading.time;
  seenAdapter_ = reading.adapterEnabled;
}

// The firmware begins charging only below its start threshold. A charging
// phase that begins above it (at start-up, after a new cycle or a
// reconnection) would wait for ever for a charge that never comes, with the
// battery held where it is. After kFirmwareHoldSeconds of that the cycle
// discharges to the lower limit first, where the firmware and the cycle
// agree again. A start the firmware ignores (it only mirrors the end) says
// nothing of where the firmware charges, and is left out.
void Controller::followFirmware(const Reading& reading, bool verified, double now) {
  const std::optional<ChargeThresholds>& held = backstop.held;
  const bool declines = cycle.settings.enabled && !cycle.error && !cycle.sleeping &&
                        cycle.phase == Phase::charging && held && held->start &&
                        !backstop.startIgnored && *held->start > 0 &&
                        reading.percent >= *held->start && reading.percent > cycle.settings.lower &&
                        reading.physical && reading.adapterEnabled && !reading.charging && verified;
  if (!declines) {
    firmwareHoldSince.reset();
    return;
  }
  if (!firmwareHoldSince) firmwareHoldSince = now;
  if (now - *firmwareHoldSince < kFirmwareHoldSeconds) return;
  firmwareHoldSince.reset();
  cycle.phase = Phase::battery;
  save();
  log("Firmware holds the charge at " + std::to_string(reading.percent) +
      "% and charges only below " + std::to_string(*held->start) + "% — discharging to " +
      std::to_string(cycle.settings.lower) + "% first");
}

Status Controller::makeStatus(const Cycle& shown, std::optional<Reading> reading,
                              std::string message) const {
  Status value{shown, std::move(reading), std::move(message), clock.now(), machine};
  value.firmware = backstop.held;
  value.backstop = backstop.text;
  value.inputSwitched = inputSwitched;
  return value;
}

void Controller::recover(const std::exception& error) noexcept {
  const std::string text = describe(error);
  const auto* control = dynamic_cast<const ControlError*>(&error);
  cycle.fail(text, control != nullptr ? control->code() : ErrorCode::failure);
  mismatchSince.reset();
  const bool restored = restore(hw);
  const Cycle failed = cycle;
  std::optional<Reading> reading;
  try {
    reading = hw.read();
  } catch (...) {
    // The status simply carries no reading.
  }
  if (reading) noteAdapter(*reading);
  status = makeStatus(failed, reading, recoveryMessage(Recovery{text, restored}));
  stepStatus = false;
  try {
    save();
  } catch (...) {
    // The error is already in memory and in the status; a state directory
    // that cannot be written must not stop the fail-safe.
  }
  log(status.message);
}

void Controller::handle(const Request& request) noexcept {
  try {
    switch (request.kind()) {
      case Action::status:
        // The tick below is the whole of it.
        break;
      case Action::configure:
        if (!request.settings) throw ControlError("Missing settings");
        cycle.configure(*request.settings);
        save();
        break;
      case Action::newCycle:
        cycle.newCycle();
        save();
        break;
      case Action::off:
        cycle.settings.enabled = false;
        cycle.clearError();
        try {
          hw.setAdapter(true);
        } catch (const ControlError&) {
          // With no battery there is nothing to switch; the choice is kept.
          if (!hw.absence()) throw;
        }
        save();
        break;
      case Action::control:
      case Action::unknown:
        throw ControlError("Unknown request");
    }
  } catch (const std::exception& error) {
    failed(error);
    return;
  } catch (...) {
    failed(ControlError("Unexpected failure"));
    return;
  }
  tick();
}

void Controller::sleep(bool sleeping, double retryBound) noexcept {
  if (sleeping) {
    cycle.sleep();
    // A driver that fails for a moment gets the time the system gives before
    // it sleeps; a failure is logged there.
    restoreBeforeSleep(hw, retryBound, retryTime);
    try {
      store.writeLease(0.0);
    } catch (...) {
      // The lease only grows older, which the watchdog treats the same way.
    }
  } else {
    cycle.wake();
    // Heartbeats written before the wake no longer count: the watchdog slept
    // too and must show it is alive again.
    watchdogGate.resumed(clock.now());
    // Firmware may have dropped its thresholds over the sleep.
    backstop.forget();
  }
  mismatchSince.reset();
  try {
    save();
  } catch (const std::exception& error) {
    recover(error);
  } catch (...) {
    recover(ControlError("Unexpected failure"));
  }
  log(sleeping ? "Sleep: adapter restored; cycle suspended" : "Wake: reconciling saved phase");
  tick();
}

}  // namespace varnelle
