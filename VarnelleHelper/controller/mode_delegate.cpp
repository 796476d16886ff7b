#include "controller/mode_delegate.h"

#include "controller/controller.h"
#include "policy/firmware_band.h"
#include "policy/hold.h"
#include "policy/json.h"
#include "policy/power_flow.h"

namespace varnelle {

WatchdogDecision ModeDelegate::decide(Cycle& cycle, const WatchdogGate& gate,
                                      const WatchdogSample& sample) const {
  (void)gate;
  // Nothing is switched: no watchdog to wait for, and an error that was
  // only the gate's (from a switching mode before) holds nothing back.
  if (cycle.failedWith(ErrorCode::watchdogUnavailable)) cycle.clearError();
  (void)cycle.evaluate(sample.reading, sample.now);
  return WatchdogDecision{true, false};
}

bool ModeDelegate::verified(bool on, const Reading& reading,
                            std::optional<int64_t> bleedsTo) const {
  return powerFlowMatches(mode(), on, reading, bleedsTo);
}

namespace {

// The modes that switch something the guards undo: band and hold. The
// cycle runs under the watchdog gate, and a charging phase the firmware
// will not follow is undone.
class SwitchingMode : public ModeDelegate {
 public:
  using ModeDelegate::ModeDelegate;

  bool switches() const override { return true; }

  WatchdogDecision decide(Cycle& cycle, const WatchdogGate& gate,
                          const WatchdogSample& sample) const override {
    try {
      return gate.decide(cycle, sample.reading, sample.now, sample.heartbeat);
    } catch (const ControlError&) {
      log("Watchdog heartbeat rejected: age=" + formatSeconds(sample.now - sample.heartbeat) +
          "s, observedAt=" + formatSeconds(sample.now) +
          ", heartbeat=" + formatSeconds(sample.heartbeat));
      throw;
    }
  }

  void follow(Cycle& cycle, const Reading& reading, bool verified, double now,
              const std::function<void()>& save) override {
    tools_.backstop.follow(tools_.hw, cycle.settings);
    followFirmware(cycle, reading, verified, now, save);
  }

  void reset() override { firmwareHoldSince_.reset(); }

 protected:
  // What the cycle does instead, in the log line of followFirmware.
  virtual std::string instead(const Cycle& cycle) const = 0;

 private:
  // The firmware begins charging only below its start threshold. A charging
  // phase that begins above it (at start-up, after a new cycle or a
  // reconnection) would wait for ever for a charge that never comes, with
  // the battery held where it is. After kFirmwareHoldSeconds of that the
  // cycle goes to its battery phase, where the firmware and the cycle agree
  // again. A start the firmware ignores (it only mirrors the end) says
  // nothing of where the firmware charges, and is left out.
  void followFirmware(Cycle& cycle, const Reading& reading, bool verified, double now,
                      const std::function<void()>& save) {
    const Backstop& backstop = tools_.backstop;
    const std::optional<ChargeThresholds>& held = backstop.held;
    const bool declines = cycle.settings.enabled && !cycle.error && !cycle.sleeping &&
                          cycle.phase == Phase::charging && held && held->start &&
                          !backstop.startIgnored && *held->start > 0 &&
                          reading.percent >= *held->start &&
                          reading.percent > cycle.settings.lower && reading.physical &&
                          reading.adapterEnabled && !reading.charging && verified;
    if (!declines) {
      firmwareHoldSince_.reset();
      return;
    }
    if (!firmwareHoldSince_) firmwareHoldSince_ = now;
    if (now - *firmwareHoldSince_ < kFirmwareHoldSeconds) return;
    firmwareHoldSince_.reset();
    cycle.phase = Phase::battery;
    save();
    log("Firmware holds the charge at " + std::to_string(reading.percent) +
        "% and charges only below " + std::to_string(*held->start) + "% — " + instead(cycle));
  }

  std::optional<double> firmwareHoldSince_;
};

class BandMode final : public SwitchingMode {
 public:
  using SwitchingMode::SwitchingMode;
  ControlMode mode() const override { return ControlMode::band; }
  std::string control() const override { return kControlSwitch; }
  void apply(bool on) override { tools_.hw.setAdapter(on); }
  std::string message(const Cycle& cycle, const Reading& reading, bool on) const override {
    if (!on) {
      return "Running on battery — charger connected. Waiting until " +
             std::to_string(cycle.settings.lower) + "%";
    }
    if (reading.currentMA <= kGainingChargeMA) return kNotGainingMessage;
    return "Charging to " + std::to_string(cycle.settings.upper) + "%";
  }

 protected:
  std::string instead(const Cycle& cycle) const override {
    return "discharging to " + std::to_string(cycle.settings.lower) + "% first";
  }
};

class HoldMode final : public SwitchingMode {
 public:
  using SwitchingMode::SwitchingMode;
  ControlMode mode() const override { return ControlMode::hold; }
  std::string control() const override { return kControlInhibit; }
  // The input itself is never switched here: charging normally is the
  // inhibit lifted.
  void apply(bool on) override { tools_.hw.setInhibit(!on); }
  std::string message(const Cycle& cycle, const Reading& reading, bool on) const override {
    switch (holdView(cycle, reading, !on)) {
      case HoldView::holdingAbove:
        return kHoldingAbovePrefix + std::to_string(cycle.settings.upper) + " %";
      case HoldView::holding:
        return kHoldingPrefix + std::to_string(reading.percent) + kHoldingSuffix;
      case HoldView::notGaining:
        return kNotGainingMessage;
      case HoldView::charging:
        break;
    }
    return "Charging to " + std::to_string(cycle.settings.upper) + "%";
  }

 protected:
  std::string instead(const Cycle& cycle) const override {
    return "holding until it is at " + std::to_string(cycle.settings.lower) + "%";
  }
};

class ThresholdsMode final : public ModeDelegate {
 public:
  using ModeDelegate::ModeDelegate;
  ControlMode mode() const override { return ControlMode::thresholds; }
  std::string control() const override { return kControlThresholds; }
  bool switches() const override { return false; }
  void apply(bool on) override { (void)on; }
  // The thresholds are the control here: written from the limits, put back
  // after a wake, a return or someone else's change (backstop.h).
  void follow(Cycle& cycle, const Reading& reading, bool verified, double now,
              const std::function<void()>& save) override {
    (void)reading, (void)verified, (void)now, (void)save;
    tools_.backstop.follow(tools_.hw, cycle.settings);
  }
  std::string message(const Cycle& cycle, const Reading& reading, bool on) const override {
    (void)on;
    const std::optional<ChargeThresholds>& held = tools_.backstop.held;
    const std::string upper = std::to_string(cycle.settings.upper);
    switch (firmwareBandView(held, cycle.settings.upper, reading)) {
      case FirmwareBandView::notAtLimits:
        return kThresholdsNotSetPrefix + tools_.backstop.text;
      case FirmwareBandView::notHolding:
        return kNotHoldingPrefix + std::to_string(reading.percent) + kNotHoldingMiddle + upper +
               " %";
      case FirmwareBandView::above:
        return kThresholdsAbovePrefix + upper + " %";
      case FirmwareBandView::holding:
        break;
    }
    // With no start (end only, or a start the firmware ignores) it is the
    // firmware that decides where charging begins again.
    const bool start = caps_.thresholds == ThresholdKind::startAndEnd && held->start &&
                       *held->start > 0 && !tools_.backstop.startIgnored;
    if (!start) return kThresholdsEndPrefix + upper + kThresholdsEndSuffix;
    return kThresholdsHoldPrefix + std::to_string(*held->start - 1) + "–" + upper + " %";
  }
};

class ChargeTypeMode final : public ModeDelegate {
 public:
  using ModeDelegate::ModeDelegate;
  ControlMode mode() const override { return ControlMode::chargeType; }
  std::string control() const override { return kControlChargeTypePrefix + caps_.limitingType; }
  bool switches() const override { return false; }
  void apply(bool on) override { (void)on; }
  void follow(Cycle& cycle, const Reading& reading, bool verified, double now,
              const std::function<void()>& save) override {
    (void)reading, (void)verified, (void)now, (void)save;
    tools_.chargeType.follow(tools_.hw, cycle.settings, caps_.limitingType);
  }
  std::string message(const Cycle& cycle, const Reading& reading, bool on) const override {
    (void)cycle, (void)reading, (void)on;
    if (tools_.chargeType.active == caps_.limitingType)
      return kChargeTypeHoldsPrefix + caps_.limitingType + kChargeTypeHoldsSuffix;
    return kChargeTypeNotSetPrefix + tools_.chargeType.text;
  }
  std::optional<ChargeThresholds> firmware() const override { return std::nullopt; }
  std::string firmwareLine() const override { return tools_.chargeType.text; }
};

}  // namespace

std::unique_ptr<ModeDelegate> makeModeDelegate(ControlMode mode, const Capabilities& caps,
                                               ModeTools tools) {
  switch (mode) {
    case ControlMode::band:
      return std::make_unique<BandMode>(caps, tools);
    case ControlMode::hold:
      return std::make_unique<HoldMode>(caps, tools);
    case ControlMode::thresholds:
      return std::make_unique<ThresholdsMode>(caps, tools);
    case ControlMode::chargeType:
      return std::make_unique<ChargeTypeMode>(caps, tools);
  }
  return std::make_unique<BandMode>(caps, tools);
}

}  // namespace varnelle
