#include "controller/charge_type_keeper.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "controller/backstop.h"
#include "files/files.h"
#include "policy/charge_type.h"

namespace varnelle {

void ChargeTypeKeeper::forget() noexcept {
  asked_.reset();
  seen_.reset();
  putBackTried_ = false;
}

void ChargeTypeKeeper::follow(Hardware& hw, const Settings& settings,
                              const std::string& limiting) noexcept {
  try {
    std::optional<std::string> now = hw.chargeType();
    active = now;
    if (!now) {
      text = "no charge types on this battery";
      return;
    }
    const KeptThresholds kept = keptThresholds(store_);
    if (kept.state == KeptThresholds::State::unusable) {
      seen_ = now;
      text = "charge type " + *now + " — nothing changed: " + kept.problem;
      return;
    }
    std::optional<std::string> keptType;
    if (kept.state == KeptThresholds::State::kept && !kept.thresholds.chargeType.empty())
      keptType = kept.thresholds.chargeType;
    const ChargeTypeStep step =
        chargeTypeStep({settings.enabled, limiting, keptType, *now, asked_, seen_});
    if (step.write) {
      if (step.keepFirst) {
        // Beside whatever thresholds are kept already, never over them.
        ChargeThresholds record =
            kept.state == KeptThresholds::State::kept ? kept.thresholds : ChargeThresholds{};
        record.chargeType = *now;
        write(KeptOriginals{record, kept.others, kept.battery}, store_.thresholdsURL);
      }
      asked_ = step.wanted;
      refusal.clear();
      try {
        hw.setChargeType(*step.wanted);
      } catch (const ControlError& error) {
        refusal = error.message();
      }
      now = hw.chargeType();
      active = now;
      if (!now) throw ControlError("the battery no longer offers charge types");
      // A write that returned 0 and changed nothing is a refusal all the
      // same (the firmware would not select it).
      if (refusal.empty() && *now != *step.wanted) refusal = "it still shows " + *now;
    } else if (step.wanted != asked_) {
      // A new wish that needs no write (automation off with the type found
      // holding): the last write was for another, and the next wish for
      // that one is written once again.
      asked_.reset();
    }
    if (settings.enabled) putBackTried_ = false;
    if (!putBackTried_ &&
        (step.forgetKept || (!settings.enabled && keptType && *now == *keptType))) {
      // Once: thresholds the driver will not take back stay kept for
      // `--restore-firmware` or a person, not written every step.
      putBackTried_ = true;
      const bool thresholdsKept = kept.thresholds.start || kept.thresholds.end;
      const std::string why = thresholdsKept ? restoreThresholds(hw, store_) : "";
      if (!thresholdsKept && ::unlink(store_.thresholdsURL.c_str()) != 0 && errno != ENOENT)
        log("Cannot remove " + store_.thresholdsURL + ": " + std::strerror(errno));
      if (!why.empty()) refusal = why;
    }
    seen_ = now;
    if (settings.enabled && !limiting.empty() && *now == limiting) {
      text = "charge type " + *now + " (the firmware's own limit)";
    } else if (settings.enabled) {
      text = "charge type " + *now;
    } else {
      text = "automation off — charge type " + *now;
    }
    if (!refusal.empty() && step.wanted && *now != *step.wanted)
      text += " — the driver refused " + *step.wanted + ": " + refusal;
    if (step.write) log("Firmware charge type: " + text);
  } catch (const std::exception& error) {
    active.reset();
    text = "charge type unknown — " + describe(error);
  }
}

}  // namespace varnelle
