#include "controller/backstop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/files.h"
#include "files/state_store.h"
#include "policy/clock.h"

namespace varnelle {

KeptThresholds keptThresholds(const StateStore& store) {
  KeptThresholds kept;
  auto unusable = [&kept, &store](const std::string& why) {
    kept.state = KeptThresholds::State::unusable;
    kept.problem = "the originals kept in " + store.thresholdsURL + " cannot be used: it " + why;
    return kept;
  };
  const FileRead file = readOwnFile(store.thresholdsURL);
  if (file.outcome == FileRead::Outcome::missing) return kept;
  if (file.outcome == FileRead::Outcome::refused) return unusable(file.refusal);
  if (file.content.empty()) return unusable("is empty");
  KeptOriginals found;
  try {
    found = decode<KeptOriginals>(file.content);
  } catch (const std::exception& error) {
    return unusable("holds no charge thresholds (" + std::string(error.what()) + ")");
  }
  // The first battery's, then each other's under its name: one that is
  // not a kept pair makes the whole unusable.
  std::vector<std::pair<std::string, const ChargeThresholds*>> each{{"", &found.first}};
  for (const BatteryThresholds& other : found.others)
    each.emplace_back(" for " + other.battery, &other.thresholds);
  for (const auto& [whose, thresholds] : each) {
    // A charge type alone is the original of a battery that offers only
    // charge types (ChargeTypeKeeper).
    if (!thresholds->start && !thresholds->end && thresholds->chargeType.empty())
      return unusable("holds neither a start nor an end" + whose);
    if (thresholds->start && thresholds->end && *thresholds->start > *thresholds->end) {
      return unusable("holds start " + std::to_string(*thresholds->start) + " above end " +
                      std::to_string(*thresholds->end) + whose);
    }
  }
  kept.state = KeptThresholds::State::kept;
  kept.thresholds = found.first;
  kept.others = std::move(found.others);
  kept.battery = std::move(found.firstBattery);
  return kept;
}

namespace {

constexpr const char* kNoThresholds = "no firmware charge thresholds on this battery";
constexpr const char* kStartNotSettable = "the start threshold is not settable on this battery";
constexpr const char* kUPowerUnanswered =
    "UPower has not said whether it keeps the thresholds itself";
constexpr const char* kPutBackAtReturn = " at the battery's return; put back";
constexpr const char* kPutBackElsewhere = " under Varnelle; put back";

void forgetKept(const StateStore& store) {
  if (::unlink(store.thresholdsURL.c_str()) != 0 && errno != ENOENT) {
    log("Cannot remove " + store.thresholdsURL + ": " + std::strerror(errno));
  }
}

// "start 41, end 80, charge type Custom": what the battery has.
std::string band(const ChargeThresholds& value) {
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (value.start) add("start " + std::to_string(*value.start));
  if (value.end) add("end " + std::to_string(*value.end));
  if (!value.chargeType.empty()) add("charge type " + value.chargeType);
  return text;
}

// Each battery's thresholds as they stand (thresholdsEach(): the first is
// thresholds()'s), to be kept. Throws ControlError for a battery whose name
// the file could not hold, before anything is kept or written.
std::vector<BatteryThresholds> eachOf(Hardware& hw) {
  std::vector<BatteryThresholds> each = hw.thresholdsEach();
  for (const BatteryThresholds& other : each) {
    if (!isSupplyNameWord(other.battery)) {
      throw ControlError(
          "a battery whose name is not a plain supply name: its thresholds cannot be kept");
    }
  }
  return each;
}

// Every battery's kept originals, each by its name, where the first's is
// named; else the others' alone (the first's go back through
// setThresholds(), as they did before the others were kept).
std::vector<BatteryThresholds> namedKept(const KeptThresholds& kept) {
  std::vector<BatteryThresholds> each;
  if (!kept.battery.empty()) each.push_back({kept.battery, kept.thresholds});
  each.insert(each.end(), kept.others.begin(), kept.others.end());
  return each;
}

// Puts each named battery's kept originals back on it alone (the charge
// type kept with them after them, as setThresholds() does; one kept
// without a type leaves the type alone). "" when all went back; else, for
// each that did not, why: "BAT1 offers no charge thresholds now" for one
// that is gone. One that fails stops none of the others.
std::string putBackOthers(Hardware& hw, const std::vector<BatteryThresholds>& others) {
  std::string problems;
  for (const BatteryThresholds& other : others) {
    std::string why;
    try {
      ChargeThresholds held = hw.setThresholdsOf(other.battery, other.thresholds);
      if (other.thresholds.chargeType.empty()) held.chargeType.clear();
      if (held != other.thresholds) {
        why = other.battery + " holds " + band(held) + ", not the " + band(other.thresholds) +
              " found before";
      }
    } catch (const std::exception& error) {
      why = describe(error);
    }
    if (!why.empty()) problems += (problems.empty() ? "" : "; ") + why;
  }
  return problems;
}

// Why a file stays after the others' were put back in part.
std::string stays(const std::string& problems, const StateStore& store) {
  return problems + " — the originals stay kept in " + store.thresholdsURL +
         ", to be put back when it can be";
}

}  // namespace

ChargeThresholds thresholdsFor(const Settings& settings, const ChargeThresholds& now) {
  ChargeThresholds wanted;
  if (now.start) wanted.start = settings.lower + 1;
  if (now.end) wanted.end = settings.upper;
  // A one-percent band: start = end is taken by thinkpad_acpi
  // (tpacpi_battery_store) and by cros_charge-control, 6.12's
  // (cros_chctl_store_threshold) and mainline's
  // (cros_chctl_psy_ext_set_threshold) alike; start still stays below end,
  // as the band asks for a charge below the upper limit.
  if (wanted.start && wanted.end && *wanted.start >= *wanted.end) wanted.start = *wanted.end - 1;
  if (!now.chargeType.empty() && (wanted.start || wanted.end))
    wanted.chargeType = kCustomChargeType;
  return wanted;
}

std::string holdsText(const ChargeThresholds& held) {
  if (!held.chargeType.empty() && !held.start && !held.end) {
    return "the thresholds do not hold: the driver applies them only under the charge type " +
           std::string(kCustomChargeType) + ", which this battery does not offer (" +
           held.chargeType + " is active)";
  }
  if (!held.chargeType.empty() && held.chargeType != kCustomChargeType) {
    return "firmware holds no limit: the charge type is " + held.chargeType +
           ", and the thresholds hold only under " + kCustomChargeType;
  }
  const bool start = held.start && *held.start > 0;
  if (start && held.end) {
    return "firmware holds " + std::to_string(*held.start - 1) + "–" + std::to_string(*held.end) +
           " %";
  }
  if (held.end) return "firmware stops charging at " + std::to_string(*held.end) + " %";
  if (start) return "firmware charges below " + std::to_string(*held.start) + " %";
  return "firmware holds no limit";
}

bool startFollowsEnd(const ChargeThresholds& held) {
  if (!held.start || !held.end) return false;
  return *held.end < 100 ? *held.start == *held.end - 5 : *held.start == 100;
}

KeptThresholds Backstop::keptNow() {
  FileStamp stamp;
  struct stat info {};
  if (::lstat(store_.thresholdsURL.c_str(), &info) == 0) {
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = static_cast<uint64_t>(info.st_size);
    stamp.links = info.st_nlink;
    stamp.mode = info.st_mode;
    stamp.owner = info.st_uid;
    stamp.modified = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changed = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  } else if (errno != ENOENT) {
    keptStamp_.reset();  // not to be known by its stamp: read it, and say why
    return keptThresholds(store_);
  }
  const double at = clock_.now();
  if (keptStamp_ != stamp || at - keptReadAt_ >= kKeptRereadSeconds || at < keptReadAt_) {
    kept_ = keptThresholds(store_);
    keptStamp_ = stamp;
    keptReadAt_ = at;
  }
  return kept_;
}

void Backstop::tellOnce() {
  if (text != told_) log("Firmware charge thresholds: " + text);
  told_ = text;
}

void Backstop::forget() noexcept {
  othersAsked_.reset();
  asked_.reset();
  seen_.reset();
  upowerAskedAt_.reset();
}

void Backstop::returned() noexcept {
  forget();
  returned_ = true;
}

void Backstop::follow(Hardware& hw, const Settings& settings) noexcept {
  try {
    std::optional<ChargeThresholds> now = hw.thresholds();
    if (!now) {
      held.reset();
      startIgnored = false;
      upowerManages = false;
      text = kNoThresholds;
      return;
    }
    if (!now->start && !now->end) {
      // A choice of charge types without Custom: nothing here would hold.
      held = now;
      seen_ = now;
      startIgnored = false;
      text = holdsText(*now);
      return;
    }
    // Someone else changed the thresholds: UPower, perhaps, just started.
    const bool changedElsewhere = seen_ && *now != *seen_;
    if (askUPower) {
      const double at = clock_.now();
      const double every = upowerUnanswered_ ? kUPowerRetrySeconds : kUPowerAskSeconds;
      if (!upowerAskedAt_ || changedElsewhere || at - *upowerAskedAt_ >= every ||
          at < *upowerAskedAt_) {
        const UPowerAnswer answer = askUPower();
        upowerAskedAt_ = at;
        upowerUnanswered_ = answer.outcome == UPowerAnswer::Outcome::noAnswer;
        // A slow or failing UPower says nothing either way: the last answer
        // stands. A change nobody has explained waits for one.
        if (!upowerUnanswered_) {
          upower_ = answer;
          upowerPending_ = false;
        } else if (changedElsewhere) {
          upowerPending_ = true;
        }
      }
    }
    if (askUPower && (!upower_ || upowerPending_)) {
      // Whether UPower keeps the thresholds is not known: writing now could
      // put Varnelle's values over UPower's, and keep UPower's as the
      // originals.
      held = now;
      seen_ = now;
      upowerManages = false;
      startIgnored = false;
      text = holdsText(*now) + " — nothing changed: " + kUPowerUnanswered;
      if (!settings.enabled) text = "automation off — " + text;
      tellOnce();
      return;
    }
    upowerManages = upower_ && upower_->battery && upower_->battery->enabled;
    if (upowerManages) {
      // UPower writes its values at each start and never reads back: a
      // second writer would only fight it, and what it wrote is not what
      // the firmware held before Varnelle. What the status shows is what
      // the driver holds.
      held = now;
      seen_ = now;
      asked_.reset();
      startIgnored = false;
      text = "managed by UPower (" + std::to_string(now->start.value_or(0)) + "–" +
             std::to_string(now->end.value_or(100)) + " %)";
      tellOnce();
      return;
    }
    // Looked at every step, whatever is to be done (read again when its
    // stamp moved): a kept file gone bad is shown at once, not first when
    // the limits change.
    const KeptThresholds kept = keptNow();
    if (kept.state == KeptThresholds::State::unusable) {
      // Neither the limits nor the originals: with the originals lost, the
      // next change would keep Varnelle's own values in their place.
      held = now;
      seen_ = now;
      text = holdsText(*now) + " — nothing changed: " + kept.problem;
      if (!settings.enabled) text = "automation off — " + text;
      tellOnce();
      return;
    }
    told_.clear();
    if (!settings.enabled && kept.state == KeptThresholds::State::kept && !kept.battery.empty()) {
      putBackEach(hw, kept);
      return;
    }
    // With automation off the goal is what was found before, if anything
    // was changed at all.
    std::optional<ChargeThresholds> wanted;
    if (settings.enabled) {
      wanted = thresholdsFor(settings, *now);
    } else if (kept.state == KeptThresholds::State::kept) {
      wanted = kept.thresholds;
      // Kept before charge types were: the type is left as it is.
      if (wanted->chargeType.empty()) wanted->chargeType = now->chargeType;
    }
    bool wrote = false;
    if (wanted) {
      // Each wish is written once; again only when someone else changed the
      // thresholds since the last look, or since Varnelle's wish took (a
      // change seen while UPower's answer was awaited is one too).
      const bool madeOther = made_ && madeOf_ == wanted && *now != *made_;
      const bool mustWrite =
          *now != *wanted && (asked_ != wanted || (seen_ && *now != *seen_) || madeOther);
      wrote = mustWrite;
      if (!mustWrite && *now == *wanted) {
        made_ = now;
        madeOf_ = wanted;
      }
      if (mustWrite) {
        const std::string found = band(*now);
        // The originals are kept, on the disk, before anything is changed;
        // when they cannot be, nothing is changed.
        // Each battery's own, where there are several: the first's as
        // ever, the others' beside them; one first seen since is added
        // before it is written, unless it holds just what the first holds
        // now: then it may hold Varnelle's own values (written where the
        // file was kept before each battery's own were), and it gets the
        // first's originals back, as it would have before.
        const std::vector<BatteryThresholds> each = eachOf(hw);
        if (kept.state == KeptThresholds::State::none) {
          keptStamp_.reset();
          KeptOriginals record{*now};
          if (!each.empty()) {
            record.firstBattery = each.front().battery;
            record.others.assign(each.begin() + 1, each.end());
          }
          write(record, store_.thresholdsURL);
        } else if (!each.empty()) {
          std::vector<BatteryThresholds> all = kept.others;
          for (BatteryThresholds other : std::vector(each.begin() + 1, each.end())) {
            const bool known = other.battery == kept.battery ||
                               std::any_of(all.begin(), all.end(), [&](const auto& one) {
                                 return one.battery == other.battery;
                               });
            if (!known && other.thresholds != *now) all.push_back(std::move(other));
          }
          if (all != kept.others) {
            keptStamp_.reset();
            write(KeptOriginals{kept.thresholds, all, kept.battery}, store_.thresholdsURL);
          }
        }
        asked_ = wanted;
        refusal_.clear();
        const ChargeThresholds before = *now;
        try {
          now = hw.setThresholds(*wanted);
        } catch (const ControlError& error) {
          refusal_ = error.message();
          now = hw.thresholds();
          if (!now) throw ControlError(kNoThresholds);
        }
        made_ = now;
        madeOf_ = wanted;
        putBack_.clear();
        if (madeOther && refusal_.empty()) {
          putBack_ = (returned_ ? "the thresholds were reset to " : "the thresholds changed to ") +
                     found + (returned_ ? kPutBackAtReturn : kPutBackElsewhere);
        }
        // A start asked for and not taken that mirrors the end before the
        // write and after it is one the firmware ignores; a driver that
        // clamps or moves the start (dell-laptop) gives one of its own.
        if (wanted->start && now->start != wanted->start) {
          startIgnored = refusal_.empty() && startFollowsEnd(before) && startFollowsEnd(*now);
        } else if (wanted->start) {
          startIgnored = false;
        }
      }
      if (!settings.enabled && *now == *wanted) {
        // The others' each on its own, once for each kept file (again after
        // a wake, a start or a battery's return: forget()); the file goes
        // only when every one went back, since it is all that is left of a
        // battery's originals while that battery is away.
        if (!kept.others.empty() && othersAsked_ != kept.others) {
          othersAsked_ = kept.others;
          othersRefusal_ = putBackOthers(hw, kept.others);
          wrote = true;
        }
        if (kept.others.empty() || othersRefusal_.empty()) {
          keptStamp_.reset();
          forgetKept(store_);
        }
      }
    }
    if (settings.enabled || kept.others.empty()) {
      othersAsked_.reset();
      othersRefusal_.clear();
    }
    returned_ = false;
    if (!settings.enabled) putBack_.clear();
    // Once the start no longer mirrors the end, it is the firmware's again.
    if (startIgnored && !startFollowsEnd(*now)) startIgnored = false;
    seen_ = now;
    held = now;
    ChargeThresholds shown = *now;
    if (startIgnored) shown.start.reset();
    text = holdsText(shown);
    if (!settings.enabled) text = "automation off — " + text;
    if (startIgnored) text += std::string(" — ") + kStartNotSettable;
    if (!putBack_.empty()) text += " — " + putBack_;
    if (!othersRefusal_.empty()) text += " — " + stays(othersRefusal_, store_);
    if (!refusal_.empty()) {
      text += " — " + refusal_;
    } else if (wanted && asked_ == wanted && startIgnored && now->end != wanted->end) {
      text += " (the driver did not take end " + std::to_string(wanted->end.value_or(100)) + ")";
    } else if (wanted && !startIgnored && *now != *wanted && asked_ == wanted) {
      text += " (the driver did not take " + band(*wanted) + ")";
    }
    // What Varnelle changed in the firmware is worth a line: it outlives the
    // daemon.
    if (wrote) log("Firmware charge thresholds: " + text);
  } catch (const std::exception& error) {
    held.reset();
    text = "firmware thresholds unknown — " + describe(error);
  }
}

void Backstop::putBackEach(Hardware& hw, const KeptThresholds& kept) {
  // Once for each kept file, as the first's pair alone is written once
  // (again after a wake, a start or a battery's return: forget()); the
  // file goes only when every one went back, since it is all that is left
  // of a battery's originals while that battery is away.
  const std::vector<BatteryThresholds> each = namedKept(kept);
  const bool wrote = othersAsked_ != each;
  if (wrote) {
    othersAsked_ = each;
    othersRefusal_ = putBackOthers(hw, each);
    if (othersRefusal_.empty()) {
      keptStamp_.reset();
      forgetKept(store_);
    }
  }
  const std::optional<ChargeThresholds> now = hw.thresholds();
  if (!now) throw ControlError(kNoThresholds);
  // What was Varnelle's wish is none now: a later one is written afresh.
  asked_.reset();
  made_.reset();
  madeOf_.reset();
  putBack_.clear();
  refusal_.clear();
  returned_ = false;
  startIgnored = false;
  seen_ = now;
  held = now;
  text = "automation off — " + holdsText(*now);
  if (!othersRefusal_.empty()) text += " — " + stays(othersRefusal_, store_);
  if (wrote) log("Firmware charge thresholds: " + text);
}

std::string restoreThresholds(Hardware& hw, const StateStore& store) {
  const KeptThresholds kept = keptThresholds(store);
  if (kept.state == KeptThresholds::State::none) return "";
  if (kept.state == KeptThresholds::State::unusable) return kept.problem;
  if (!kept.battery.empty()) {
    // Each its own, by name: none is written another's, and a first
    // battery that is away is waited for as any other.
    if (const std::string problems = putBackOthers(hw, namedKept(kept)); !problems.empty())
      return stays(problems, store);
    forgetKept(store);
    return "";
  }
  ChargeThresholds found = kept.thresholds;
  try {
    if (!found.start && !found.end) {
      // A charge type alone, kept where the battery offers only types.
      hw.setChargeType(found.chargeType);
      const std::optional<std::string> type = hw.chargeType();
      if (type != found.chargeType) {
        return "the driver holds charge type " + type.value_or("none") + ", not the " +
               found.chargeType + " found before";
      }
      forgetKept(store);
      return "";
    }
    const std::optional<ChargeThresholds> now = hw.thresholds();
    if (!now) return "the battery no longer offers charge thresholds";
    // Kept before charge types were: the type is left as it is.
    if (found.chargeType.empty()) found.chargeType = now->chargeType;
    const ChargeThresholds held = hw.setThresholds(found);
    if (held != found) {
      return "the driver holds " + band(held) + ", not the " + band(found) + " found before";
    }
  } catch (const std::exception& error) {
    return describe(error);
  }
  // setThresholds() wrote the first's to every battery: each other's own
  // after it.
  if (const std::string problems = putBackOthers(hw, kept.others); !problems.empty())
    return stays(problems, store);
  forgetKept(store);
  return "";
}

}  // namespace varnelle
