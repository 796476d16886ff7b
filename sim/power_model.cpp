#include "sim/power_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sim {
namespace {

constexpr double kLag = 0.5;
constexpr double kSleepWatts = 0.5;
constexpr size_t kHistoryLimit = 100000;

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

PowerModel::PowerModel(PowerSettings settings, std::function<double()> clock,
                       std::string switchName)
    : settings_(std::move(settings)), switchName_(std::move(switchName)) {
  if (!clock) {
    double wall = wallNow();
    double mono = monotonicNow();
    clock = [wall, mono] { return wall + (monotonicNow() - mono); };
  }
  clock_ = std::move(clock);
  if (!(settings_.speed > 0)) settings_.speed = 1;
  percent_ = std::clamp(settings_.percent, 0.0, 100.0);
  plugged_ = settings_.plugged;
  input_ = settings_.inputEnabled;
  flowing_ = flowWanted();
  t_ = now();
  start_ = t_;
}

double PowerModel::now() const {
  return clock_() + offset_;
}

void PowerModel::update() {
  double now = this->now();
  while (true) {
    bool switching = flowChangeAt_ && *flowChangeAt_ <= now;
    double end = switching ? std::max(t_, *flowChangeAt_) : now;
    if (end > t_) integrate(end - t_);
    t_ = std::max(t_, end);
    if (!switching) break;
    flowChangeAt_.reset();
    if (flowing_ != flowTarget_) {
      flowing_ = flowTarget_;
      recordFlow();
      firmwareCheck();
      if (plugged_ && onPathSwitch_) onPathSwitch_();
    }
  }
  firmwareCheck();
}

void PowerModel::advance(double seconds) {
  if (seconds > 0) offset_ += seconds;
  update();
}

void PowerModel::plug() {
  if (plugged_) return;
  plugged_ = true;
  record({{"t", t_}, {"event", "plug"}});
  retarget(false);
}

void PowerModel::unplug() {
  if (!plugged_) return;
  plugged_ = false;
  record({{"t", t_}, {"event", "unplug"}});
  retarget(true);
}

void PowerModel::setPercent(double percent) {
  percent_ = std::clamp(percent, 0.0, 100.0);
  firmwareCheck();
}

void PowerModel::setInput(bool enabled, const std::string& by) {
  if (input_ != enabled) {
    record({{"t", t_},
            {"event", enabled ? "input-on" : "input-off"},
            {"inputEnabled", enabled},
            {"key", switchName_},
            {"by", by}});
  }
  input_ = enabled;
  retarget(false);
}

void PowerModel::setInputStuckOn(bool stuck) {
  inputStuckOn_ = stuck;
  retarget(false);
}

void PowerModel::setThresholdsIgnored(bool ignored) {
  thresholdsIgnored_ = ignored;
  firmwareCheck();
}

void PowerModel::setAsleep(bool asleep) {
  asleep_ = asleep;
  firmwareCheck();
}

void PowerModel::setThresholds(FirmwareThresholds thresholds, const std::string& by) {
  if (thresholds == thresholds_) return;
  thresholds_ = thresholds;
  auto value = [](const std::optional<int>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
  };
  record({{"t", t_},
          {"event", "thresholds"},
          {"start", value(thresholds_.start)},
          {"end", value(thresholds_.end)},
          {"by", by}});
  firmwareCheck();
}

void PowerModel::setPack(double capacityWh, double percent) {
  settings_.capacityWh = capacityWh;
  setPercent(percent);
}

void PowerModel::setChargeInhibit(ChargeInhibit inhibit, const std::string& by) {
  if (inhibit == inhibit_) return;
  inhibit_ = inhibit;
  const char* word = inhibit == ChargeInhibit::kAlways  ? "always"
                     : inhibit == ChargeInhibit::kAwake ? "awake"
                                                        : "none";
  record({{"t", t_}, {"event", "inhibit"}, {"inhibit", word}, {"by", by}});
}

bool PowerModel::inhibiting() const {
  return inhibit_ == ChargeInhibit::kAlways || (inhibit_ == ChargeInhibit::kAwake && !asleep_);
}

void PowerModel::onPathSwitch(std::function<void()> listener) {
  onPathSwitch_ = std::move(listener);
}

// ---- Physics ------------------------------------------------------------------

double PowerModel::volts() const {
  return 11.0 + 1.6 * std::clamp(percent_, 0.0, 100.0) / 100;
}

double PowerModel::load() const {
  return asleep_ ? kSleepWatts : settings_.loadWatts;
}

double PowerModel::batteryWatts() const {
  if (!flowing_) return -load();
  double available = settings_.chargerWatts - load();
  if (available <= 0) return available;
  if (firmwareStopped_ && bleeding()) return -load();
  if (percent_ >= 100 || firmwareStopped_ || inhibiting()) return 0;
  double taper = percent_ < 80 ? 1 : std::max(0.05, (100 - percent_) / 20);
  return available * taper;
}

double PowerModel::inputWatts() const {
  if (!flowing_) return 0;
  // A bleeding battery carries the load itself.
  return std::clamp(load() + batteryWatts(), 0.0, settings_.chargerWatts);
}

double PowerModel::currentAmps() const {
  return batteryWatts() / volts();
}

bool PowerModel::charging() const {
  return flowing_ && batteryWatts() > 0;
}

void PowerModel::passCharge(double seconds) {
  update();
  if (!(seconds > 0)) return;
  const double at = t_;
  const uint64_t droppedBefore = droppedEvents_;
  const size_t sizeBefore = events_.size();
  integrate(seconds);
  t_ = at;
  // What the firmware did in the compressed span happened, as far as the
  // history can tell, at this one moment: the history stays in time order.
  const uint64_t dropped = droppedEvents_ - droppedBefore;
  for (size_t i = sizeBefore > dropped ? sizeBefore - dropped : 0; i < events_.size(); ++i) {
    events_[i]["t"] = at;
  }
  firmwareCheck();
}

// Moves the charge on by `seconds` of model time from t_, and t_ with it.
// A step that would carry the charge across a level where the firmware acts
// ends on that level, so the charge stops exactly at `end` and the firmware's
// events carry the moment of the crossing.
void PowerModel::integrate(double seconds) {
  double capacityJ = std::max(settings_.capacityWh, 0.001) * 3600;
  double until = t_ + seconds;
  int guard = 0;
  while (seconds > 0 && guard++ < 1000000) {
    firmwareCheck();
    double rate = batteryWatts() * settings_.speed / capacityJ * 100;  // % per second
    if (rate == 0) break;
    // Small steps where the taper bends the rate; the rate is constant below 80 %.
    double step = seconds;
    if (percent_ >= 79) step = std::min(seconds, 0.05 / std::abs(rate));
    std::optional<double> level;
    if (rate > 0 && thresholds_.end && !thresholdsIgnored_ && !firmwareStopped_ &&
        percent_ < *thresholds_.end) {
      level = *thresholds_.end;
    } else if (rate < 0 && firmwareStopped_ && bleeding()) {
      level = *thresholds_.end;
    } else if (rate < 0 && firmwareStopped_ && percent_ >= resumeBelow()) {
      level = resumeBelow();
    }
    bool lands = level && std::abs(*level - percent_) <= std::abs(rate) * step;
    if (lands) {
      step = (*level - percent_) / rate;
      percent_ = *level;
    } else {
      percent_ = std::clamp(percent_ + rate * step, 0.0, 100.0);
    }
    t_ += step;
    seconds -= step;
    // Falling onto start, the charge is below it from this moment on.
    if (lands && rate < 0) setFirmwareStopped(false);
  }
  t_ = until;
}

bool PowerModel::flowWanted() const {
  return plugged_ && (input_ || inputStuckOn_);
}

// After anything that changes where power should flow; `immediately` skips
// the lag (an unplugged charger gives nothing at once).
void PowerModel::retarget(bool immediately) {
  bool wanted = flowWanted();
  if (wanted == flowing_) {
    flowChangeAt_.reset();
    return;
  }
  if (immediately) {
    flowChangeAt_.reset();
    flowing_ = wanted;
    recordFlow();
    return;
  }
  if (!flowChangeAt_ || flowTarget_ != wanted) flowChangeAt_ = t_ + kLag;
  flowTarget_ = wanted;
}

// ---- Firmware thresholds --------------------------------------------------------

// The firmware discharges the battery while it stands above `end`.
bool PowerModel::bleeding() const {
  return settings_.firmwareBleeds && flowing_ && thresholds_.end && percent_ > *thresholds_.end;
}

// Power flows and the charger has watts to spare for the battery.
bool PowerModel::wouldCharge() const {
  return flowing_ && settings_.chargerWatts - load() > 0;
}

// The charge the firmware waits for before it charges again: start, unless
// there is none or it does not lie below end (then the charge must fall
// below end itself), so that a stop and a resume never chase each other.
double PowerModel::resumeBelow() const {
  int end = thresholds_.end.value_or(100);
  return thresholds_.start && *thresholds_.start < end ? *thresholds_.start : end;
}

void PowerModel::firmwareCheck() {
  if (!thresholds_.end || thresholdsIgnored_) {
    setFirmwareStopped(false);
  } else if (firmwareStopped_ && percent_ < resumeBelow()) {
    setFirmwareStopped(false);
  } else if (!firmwareStopped_ && percent_ >= *thresholds_.end && wouldCharge()) {
    setFirmwareStopped(true);
  }
}

void PowerModel::setFirmwareStopped(bool stopped) {
  if (stopped == firmwareStopped_) return;
  firmwareStopped_ = stopped;
  record(
      {{"t", t_}, {"event", stopped ? "firmware-stop" : "firmware-resume"}, {"percent", percent_}});
}

// ---- History ------------------------------------------------------------------

void PowerModel::recordFlow() {
  record({{"t", t_}, {"event", flowing_ ? "flow-on" : "flow-off"}});
}

void PowerModel::record(nlohmann::json event) {
  if (events_.size() >= kHistoryLimit) {
    events_.pop_front();
    ++droppedEvents_;
  }
  events_.push_back(std::move(event));
}

nlohmann::json PowerModel::history() const {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : events_) events.push_back(e);
  return {{"start", start_}, {"dropped", droppedEvents_}, {"events", events}};
}

}  // namespace sim
