#include "power_model.h"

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
      if (plugged_ && onPathSwitch_) onPathSwitch_();
    }
  }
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

void PowerModel::setAsleep(bool asleep) {
  asleep_ = asleep;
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
  if (percent_ >= 100) return 0;
  double taper = percent_ < 80 ? 1 : std::max(0.05, (100 - percent_) / 20);
  return available * taper;
}

double PowerModel::inputWatts() const {
  if (!flowing_) return 0;
  return std::min(settings_.chargerWatts, load() + std::max(0.0, batteryWatts()));
}

double PowerModel::currentAmps() const {
  return batteryWatts() / volts();
}

bool PowerModel::charging() const {
  return flowing_ && batteryWatts() > 0;
}

void PowerModel::integrate(double seconds) {
  double capacityJ = std::max(settings_.capacityWh, 0.001) * 3600;
  int guard = 0;
  while (seconds > 0 && guard++ < 1000000) {
    double rate = batteryWatts() * settings_.speed / capacityJ * 100;  // % per second
    if (rate == 0) break;
    // Small steps where the taper bends the rate; the rate is constant below 80 %.
    double step = seconds;
    if (percent_ >= 79) step = std::min(seconds, 0.05 / std::abs(rate));
    percent_ = std::clamp(percent_ + rate * step, 0.0, 100.0);
    seconds -= step;
  }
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
