#include "controller/controller.h"

#include <algorithm>
#include <utility>

#include "controller/mode_delegate.h"
#include "files/files.h"
#include "hardware/restore.h"

namespace varnelle {
namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// The words a control request may carry, for one that carried none of them.
constexpr const char* kModeChoices = "choose auto, band, hold, thresholds or charge-type";

// How long the observed power flow may disagree with the request before the
// step fails: only when exceeded.
constexpr double kLongestMismatch = 15.0;

}  // namespace

Controller::Controller(Hardware& hardware, StateStore states, const Clock& time,
                       std::function<UPowerAnswer()> askUPower)
    : hw_(hardware),
      store_(std::move(states)),
      clock_(time),
      machine_(hw_.machine()),
      watchdogGate_(clock_.now()) {
  backstop_.askUPower = std::move(askUPower);
  // A state.json in a directory that someone else can write could say
  // anything, so it is not read; the first tick records why. Nor is it
  // written over: it may well hold the user's settings, for when the
  // directory is mended.
  if (std::optional<std::string> unsafe = store_.unsafe()) {
    stateHeld_ = *unsafe;
  } else {
    StateStore::CycleRead found = store_.readCycle();
    cycle_ = found.cycle.value_or(Cycle());
    stateHeld_ = std::move(found.refusal);
  }
  cycle_.wake();
  status_ = makeStatus(cycle_, std::nullopt, kStartingMessage);
  if (!restore(hw_)) throw ControlError(kStartupRestoreError);
}

Controller::~Controller() = default;

void Controller::save() {
  if (std::optional<std::string> unsafe = store_.unsafe()) throw ControlError(*unsafe);
  if (stateHeld_) throw ControlError(*stateHeld_);
  store_.save(cycle_);
}

void Controller::adoptState() {
  StateStore::CycleRead found = store_.readCycle();
  if (found.refusal) {
    stateHeld_ = std::move(found.refusal);
    return;
  }
  stateHeld_.reset();
  if (!found.cycle) return;  // nothing to take up: the cycle in memory goes on
  // What the user set before the directory went wrong, as at a start: the
  // cycle resumes as after a wake.
  cycle_ = *found.cycle;
  cycle_.wake();
  watchdogGate_.resumed(clock_.now());
  backstop_.forget();
  chargeType_.forget();
  log("State directory safe: cycle read from " + store_.stateURL);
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
    absent = hw_.absence();
  } catch (...) {
  }
  try {
    if (!absent) {
      // Or its controls went under it (a driver unloaded, leaving the
      // battery with nothing to control, or other controls): a fresh
      // discovery, no fault of the cycle either.
      if (!controlsChanged()) {
        recover(error);
        return;
      }
      if (!discover()) nothingToControl();
      return;
    }
    awaitBattery(*absent);
  } catch (const std::exception& again) {
    recover(again);
  } catch (...) {
    recover(ControlError("Unexpected failure"));
  }
}

void Controller::tell(std::string message) {
  if (message != lastMessage_) {
    log(message);
    lastMessage_ = std::move(message);
  }
}

void Controller::awaitBattery(const Absence& absent) {
  const bool first = !batteryAbsent_;
  batteryAbsent_ = absent.why;
  batteryReach_ = absent.reach;
  mismatchSince_.reset();
  if (mode_) mode_->reset();
  if (first) {
    machine_ = hw_.machine();
    // What the battery offers is asked afresh when it is back: the same
    // discovery as at the start.
    mode_.reset();
    caps_.reset();
    batteries_.clear();
    gone_.clear();
    // The watchdog restores at once when the battery is back, whoever sees
    // it first.
    store_.writeLease(0.0);
  }
  std::string message = kAwaitingBatteryPrefix + absent.why;
  status_ = makeStatus(cycle_, std::nullopt, message);
  stepStatus_ = true;
  tell(std::move(message));
}

void Controller::batteryFound() {
  batteryAbsent_.reset();
  batteryReach_ = Reach::wait;
  machine_ = hw_.machine();
  log("Battery found: " + machine_);
  // The switch may have been left off while out of reach (a driver that
  // went away during force-discharge keeps it in the firmware): on at once.
  // A switch that refuses is logged there, and the step's own switch below
  // fails with the driver's error.
  restore(hw_);
  // As after a wake: the cycle goes on only once the watchdog shows it is
  // alive with the battery back, and the firmware's thresholds are read
  // afresh (a driver that loaded again may have reset them: asus-wmi
  // writes 100 to the end at every battery add), and what was reset is put
  // back and said.
  watchdogGate_.resumed(clock_.now());
  backstop_.returned();
  chargeType_.forget();
  seenAdapter_.reset();
}

bool Controller::controlsChanged() {
  try {
    return caps_ && hw_.capabilities() != *caps_;
  } catch (const ControlError&) {
    return false;
  }
}

bool Controller::discover() {
  const Capabilities caps = hw_.capabilities();
  if (caps_ && caps != *caps_) {
    // A driver loaded or unloaded, a firmware update: a fresh discovery,
    // the machine charging normally before anything else.
    log("Battery controls changed: now " +
        (caps.any() ? joined(offeredWords(caps)) : std::string("none")));
    mode_.reset();
    restore(hw_);
    watchdogGate_.resumed(clock_.now());
    backstop_.returned();
    chargeType_.forget();
    seenAdapter_.reset();
    mismatchSince_.reset();
  }
  caps_ = caps;
  const std::optional<ControlMode> wanted = chooseMode(caps, cycle_.settings.mode);
  if (!wanted) {
    if (mode_ && mode_->switches()) restore(hw_);
    mode_.reset();
    return false;
  }
  if (!mode_ || mode_->mode() != *wanted) {
    // What the mode before left switched goes back on before the next one
    // acts.
    const bool before = mode_ != nullptr;
    if (before && mode_->switches()) restore(hw_);
    mode_ = makeModeDelegate(*wanted, caps, ModeTools{hw_, backstop_, chargeType_});
    mismatchSince_.reset();
    // A machine with the input switch runs the band as it always has, and
    // its log says nothing new; any other mode, and every change, is said.
    if (before || *wanted != ControlMode::band)
      log("Control: " + mode_->control() + " (" + std::string(modeWord(*wanted)) + ")");
  }
  return true;
}

void Controller::nothingToControl() {
  mismatchSince_.reset();
  if (!lastMessage_.starts_with(kNothingToControlMessage)) store_.writeLease(0.0);
  followBatteries();
  // A battery with nothing to control is no fault: the status shows its
  // charge where it can be read, and the daemon stays as it is.
  std::optional<Reading> reading;
  try {
    reading = hw_.read();
  } catch (const ControlError&) {
  }
  // With the discovery's words where the machine has them: which
  // batteries, and what each shows.
  std::string message = kNothingToControlMessage;
  try {
    if (std::string why = hw_.uncontrolled(); !why.empty()) message += ". " + why;
  } catch (const ControlError&) {
  }
  status_ = makeStatus(cycle_, reading, message);
  status_.nothingToControl = true;
  stepStatus_ = true;
  tell(std::move(message));
}

void Controller::followBatteries() {
  // The rows are for the status alone: a listing that fails keeps the last
  // one, and fails nothing.
  std::vector<BatteryRow> rows;
  try {
    rows = hw_.batteries();
  } catch (const ControlError&) {
    return;
  }
  auto listed = [](const std::vector<BatteryRow>& in, const std::string& name) {
    return std::any_of(in.begin(), in.end(),
                       [&name](const BatteryRow& row) { return row.name == name; });
  };
  // One of several that went while another stays: the others are held,
  // and the status says which went (the machine's log line, "BAT1 went
  // away; BAT0 stays held", is the backend's: said once, not twice). One
  // that is back is no longer gone.
  std::erase_if(gone_, [&](const std::string& name) { return listed(rows, name); });
  if (!rows.empty()) {
    for (const BatteryRow& was : batteries_) {
      if (!listed(rows, was.name) &&
          std::find(gone_.begin(), gone_.end(), was.name) == gone_.end()) {
        gone_.push_back(was.name);
      }
    }
  }
  batteries_ = std::move(rows);
}

void Controller::step() {
  // Before anything of the directory is read: in a directory that someone
  // else can write, a fresh heartbeat proves nothing (anyone could have
  // written it), so the cycle must never get as far as switching the input
  // off. Checked every step, since the owner or mode can change at any time.
  if (std::optional<std::string> unsafe = store_.unsafe()) throw ControlError(*unsafe);
  if (stateHeld_) adoptState();

  if (std::optional<Absence> absent = hw_.absence()) {
    awaitBattery(*absent);
    return;
  }
  if (batteryAbsent_) batteryFound();
  // The machine may have been found again with no absence between (a
  // second battery gone or back, other controls): its name as it is now.
  machine_ = hw_.machine();
  if (!discover()) {
    nothingToControl();
    return;
  }

  const Cycle snapshot = cycle_;

  // The reading first and the clock last, so the time the reading took never
  // makes the heartbeat look younger than it is.
  const WatchdogSample sample =
      WatchdogSample::capture([this] { return hw_.read(); }, [this] { return store_.heartbeat(); },
                              [this] { return clock_.now(); });

  WatchdogDecision decision = mode_->decide(cycle_, watchdogGate_, sample);

  // Without the sleep notices a sleep could find the input off or the
  // charge inhibited: the cycle goes on following the charge, the machine
  // charges normally until they are back.
  if (!sleepNotices_ && mode_->switches()) decision.adapterEnabled = true;

  if (encoder.encode(snapshot) != encoder.encode(cycle_)) save();

  // A lease of 0 is always stale, so while the cycle is suspended the
  // recovery watchdog keeps the adapter input on for us.
  store_.writeLease(cycle_.sleeping ? 0.0 : sample.now);

  // Every step, whatever the state: the write happens only when the state
  // differs, and this re-asserts what the watchdog may have changed.
  mode_->apply(decision.adapterEnabled);

  const Reading reading = hw_.read();
  noteAdapter(sample.reading);
  noteAdapter(reading);
  // The family is asked only where it could matter: at or above the end
  // the firmware holds.
  std::optional<int64_t> bleedsTo;
  if (const std::optional<int64_t> end = backstop_.held ? backstop_.held->end : std::nullopt;
      end && reading.percent >= *end && hw_.firmwareBleedsTo(*end)) {
    bleedsTo = end;
  }
  const bool verified = mode_->verified(decision.adapterEnabled, reading, bleedsTo);
  if (verified) {
    mismatchSince_.reset();
  } else {
    if (!mismatchSince_) mismatchSince_ = sample.now;
    if (sample.now - *mismatchSince_ > kLongestMismatch) throw ControlError(kMismatchError);
  }

  // After the switch, so that a slow driver never delays it.
  mode_->follow(cycle_, reading, verified, sample.now, [this] { save(); });
  followBatteries();

  std::string message = chooseMessage(decision, reading, verified);
  status_ = makeStatus(cycle_, reading, message);
  stepStatus_ = true;
  tell(std::move(message));
}

std::string Controller::chooseMessage(const WatchdogDecision& decision, const Reading& reading,
                                      bool verified) const {
  std::string message;
  if (decision.waiting) {
    message = kWaitingMessage;
  } else if (cycle_.error) {
    message = kUnavailablePrefix + *cycle_.error;
  } else if (!sleepNotices_ && mode_->switches()) {
    message = kNoSleepNoticesMessage;
  } else if (cycle_.sleeping) {
    message = kSuspendedMessage;
  } else if (!verified) {
    message = kVerifyingMessage;
  } else if (!cycle_.settings.enabled) {
    message = kAutomationOffMessage;
  } else if (!reading.physical) {
    message = kDisconnectedMessage;
  } else {
    message = mode_->message(cycle_, reading, decision.adapterEnabled);
  }
  if (!gone_.empty()) {
    std::vector<std::string> held;
    for (const BatteryRow& row : batteries_) held.push_back(row.name);
    for (const std::string& name : gone_)
      message += kBatteryGonePrefix + name + kBatteryGoneMiddle + joined(held);
  }
  return message;
}

void Controller::noteAdapter(const Reading& reading) {
  if (seenAdapter_ && *seenAdapter_ != reading.adapterEnabled) inputSwitched_ = reading.time;
  seenAdapter_ = reading.adapterEnabled;
}

Status Controller::makeStatus(const Cycle& shown, std::optional<Reading> reading,
                              std::string message) const {
  Status value{shown, std::move(reading), std::move(message), clock_.now(), machine_};
  value.firmware = mode_ ? mode_->firmware() : backstop_.held;
  value.backstop = mode_ ? mode_->firmwareLine() : backstop_.text;
  value.inputSwitched = inputSwitched_;
  if (mode_) {
    value.mode = modeWord(mode_->mode());
    value.control = mode_->control();
  }
  if (caps_) value.offered = offeredWords(*caps_);
  value.batteries = batteries_;
  return value;
}

void Controller::recover(const std::exception& error) noexcept {
  const std::string text = describe(error);
  const auto* control = dynamic_cast<const ControlError*>(&error);
  cycle_.fail(text, control != nullptr ? control->code() : ErrorCode::failure);
  mismatchSince_.reset();
  const bool restored = restore(hw_);
  const Cycle failed = cycle_;
  std::optional<Reading> reading;
  try {
    reading = hw_.read();
  } catch (...) {
    // The status simply carries no reading.
  }
  if (reading) noteAdapter(*reading);
  status_ = makeStatus(failed, reading, recoveryMessage(Recovery{text, restored}));
  stepStatus_ = false;
  try {
    save();
  } catch (...) {
    // The error is already in memory and in the status; a state directory
    // that cannot be written must not stop the fail-safe.
  }
  log(status_.message);
}

std::string Controller::control(const std::string& word) {
  std::string offersOnly = caps_ ? offersText(offeredWords(*caps_)) : std::string(kModeChoices);
  std::optional<ControlMode> wanted;
  if (word != "auto") {
    wanted = modeFromWord(word);
    if (!wanted) return kUnknownModePrefix + word + kUnknownModeMiddle + offersOnly;
    if (caps_ && !offers(*caps_, *wanted)) return offersOnly;
  }
  // Taken up by the next step (discover): the mode before leaves the
  // machine charging normally first.
  cycle_.settings.mode = wanted;
  save();
  return "";
}

void Controller::handle(const Request& request) noexcept {
  std::string refused;
  try {
    switch (request.kind()) {
      case Action::status:
        // The tick below is the whole of it.
        break;
      case Action::configure: {
        if (!request.settings) throw ControlError("Missing settings");
        Settings next = *request.settings;
        if (!next.mode) next.mode = cycle_.settings.mode;
        cycle_.configure(next);
        save();
        break;
      }
      case Action::newCycle:
        cycle_.newCycle();
        save();
        break;
      case Action::off:
        cycle_.settings.enabled = false;
        cycle_.clearError();
        try {
          if (mode_ && mode_->switches()) {
            mode_->apply(true);
          } else if (!mode_) {
            hw_.setAdapter(true);
          }
        } catch (const ControlError&) {
          // With no battery there is nothing to switch; the choice is kept.
          if (!hw_.absence()) throw;
        }
        save();
        break;
      case Action::control:
        refused = control(request.mode.value_or(""));
        break;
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
  if (!refused.empty()) {
    // Nothing changed and nothing failed: the reply says what the battery
    // offers, and the next "status" runs a step of its own.
    log("Control refused: " + refused);
    status_.message = std::move(refused);
    stepStatus_ = false;
  }
}

void Controller::sleep(bool sleeping, double retryBound) noexcept {
  if (sleeping) {
    cycle_.sleep();
    // A driver that fails for a moment gets the time the system gives before
    // it sleeps; a failure is logged there. Auto goes over the inhibit too.
    restoreBeforeSleep(hw_, retryBound, retryTime_);
    try {
      store_.writeLease(0.0);
    } catch (...) {
      // The lease only grows older, which the watchdog treats the same way.
    }
  } else {
    cycle_.wake();
    // Heartbeats written before the wake no longer count: the watchdog slept
    // too and must show it is alive again.
    watchdogGate_.resumed(clock_.now());
    // Firmware may have dropped its thresholds or charge type over the sleep.
    backstop_.forget();
    chargeType_.forget();
  }
  mismatchSince_.reset();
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
