// The Linux face's writes: what inotify reports closed after a write in a
// battery's directory (every battery's writable attributes looked at again
// when the queue overflowed), and each write as the driver makes of it:
// charge_behaviour switching the model's input (or only the driver's
// cache) or its charge inhibit, a threshold through its family
// (families.h; each battery's own when there are two), the charge_types; a
// slow controller's first writes and the second battery's refusing driver
// turn a write down. Whatever is not taken goes back at the
// next render. Called from the face's readable() and its sleep; one
// thread, the face's.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

#include "sim/linux_face/behaviour_words.h"
#include "sim/linux_face/face_state.h"
#include "sim/linux_face/families.h"
#include "sim/linux_face/tree_files.h"
#include "text/driver_text.h"

namespace sim {

// A change made to the model itself (`varnelle-sim input`, the machine's
// own start) shows on every battery. The model's charge is inhibited only
// while every battery holds an inhibit or, with two, has reached its own
// end (the firmware charges any other), and lifted asleep if any of them
// holds it only awake.
void PowerSupplyFace::Impl::follow() {
  if (machine.inputEnabled()) {
    forced.clear();
  } else if (forced.empty()) {
    for (const std::string& b : batteries()) forced.insert(b);
  }
  ChargeInhibit inhibit = ChargeInhibit::kNone;
  bool anyTakes = false;
  for (const std::string& b : batteries()) {
    auto it = inhibited.find(b);
    if (it != inhibited.end() && !forced.count(b)) {
      if (inhibit != ChargeInhibit::kAwake) inhibit = it->second;
      continue;
    }
    auto held = pack.find(b);
    const double end = std::min(100, shownThresholds(b).end.value_or(100));
    anyTakes = anyTakes || !options.secondBattery || held == pack.end() || held->second < end;
  }
  machine.setChargeInhibit(anyTakes ? ChargeInhibit::kNone : inhibit,
                           linux_face::family(options).module);
}

void PowerSupplyFace::Impl::applyChargeType(const std::string& by) {
  const FirmwareThresholds applied = linux_face::typeThresholds(options, chargeType, custom);
  if (applied != machine.thresholds()) machine.setThresholds(applied, by);
}

// The firmware charges BAT0 to its end, then BAT1 to its own: together
// they stop at the mean of the two ends (the packs are the same size), and
// charge again below the mean of the starts.
void PowerSupplyFace::Impl::applyOwn(const std::string& by) {
  std::vector<FirmwareThresholds> all;
  for (const std::string& b : batteries()) all.push_back(own[b]);
  auto mean = [&](std::optional<int> FirmwareThresholds::*which) -> std::optional<int> {
    double sum = 0;
    for (const FirmwareThresholds& t : all) {
      if (!(t.*which)) return std::nullopt;
      sum += *(t.*which);
    }
    return static_cast<int>(std::lround(sum / static_cast<double>(all.size())));
  };
  machine.setThresholds({mean(&FirmwareThresholds::start), mean(&FirmwareThresholds::end)}, by);
}

// Applied to the model, or turned down (the caller puts the file back from
// the model either way).
void PowerSupplyFace::Impl::takeThreshold(const std::string& battery, const std::string& attribute,
                                          const std::string& content) {
  if (options.thresholdRefuse) return;
  bool start = attribute == linux_face::kStartThreshold;
  std::optional<int> value = linux_face::thresholdValue(options, start, content);
  if (!value) return;
  FirmwareThresholds held = shownThresholds(battery);
  std::optional<FirmwareThresholds> t = linux_face::thresholdsAfter(options, held, start, *value);
  if (!t || *t == held) return;
  if (linux_face::hasChargeTypes(options)) {
    custom = *t;
    applyChargeType("sysfs");
  } else if (options.secondBattery) {
    own[battery] = *t;
    applyOwn("sysfs");
  } else {
    machine.setThresholds(*t, "sysfs");
  }
}

// A type written is taken when offered: dell's charge_types_store, the
// power-supply core's for an extension (power_supply_store_property checks
// it against the extension's charge_types).
// Every write is recorded in the history, taken or not; --refuse-charge-type
// turns a type down as a firmware that will not select it.
void PowerSupplyFace::Impl::takeChargeType(const std::string& content) {
  const std::string word = text::oneWord(content);
  bool taken = false;
  for (const char* type : linux_face::family(options).chargeTypes->types) {
    if (word != type || options.refusedChargeTypes.count(word)) continue;
    chargeType = word;
    applyChargeType("sysfs");
    taken = true;
  }
  machine.recordChargeType(word, taken);
}

void PowerSupplyFace::Impl::written(const std::string& battery, const std::string& attribute) {
  std::string file = battery + "/" + attribute;
  std::optional<std::string> content = linux_face::readFile(path(battery, attribute));
  if (content && shown.count(file) && *content == shown[file]) return;  // nothing new
  // Whatever is not taken goes back to what the file held: the next
  // render writes it again.
  shown.erase(file);
  if (!content || !isWritable(attribute)) return;
  if (secondRefuses && battery == "BAT1") return;
  if (slowWritten[attribute] < options.slowWrites) {
    ++slowWritten[attribute];
    return;
  }
  if (attribute == linux_face::kChargeTypes) {
    takeChargeType(*content);
    return;
  }
  if (attribute != linux_face::kBehaviour) {
    takeThreshold(battery, attribute, *content);
    return;
  }
  std::string word = text::oneWord(*content);
  // A driver with a cache keeps the word before it asks the firmware, and
  // keeps it whatever the firmware answers (cros_chctl_psy_ext_set_prop).
  if (options.readback != PowerSupplyOptions::Readback::kModel &&
      linux_face::offers(options, word, battery)) {
    cached[battery] = word;
  }
  if (!linux_face::takes(options, word, battery)) return;
  if (options.readback != PowerSupplyOptions::Readback::kIgnored) {
    follow();
    forced.erase(battery);
    inhibited.erase(battery);
    if (word == "force-discharge") forced.insert(battery);
    if (linux_face::inhibitOf(word) != ChargeInhibit::kNone) {
      inhibited[battery] = linux_face::inhibitOf(word);
    }
    machine.setInput(forced.empty());
    follow();
  }
}

void PowerSupplyFace::Impl::readable() {
  if (inotify < 0) return;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool any = false;
  while (true) {
    ssize_t n = ::read(inotify, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      any = true;
      if (event->mask & IN_Q_OVERFLOW) {
        // Which files were written is lost: look at every battery's
        // writable attributes and put everything else back.
        std::map<std::string, std::string> keep;
        for (const auto& [file, value] : shown) {
          if (isWritable(file.substr(file.find('/') + 1))) keep[file] = value;
        }
        shown = keep;
        for (const std::string& b : batteries()) {
          for (const std::string& name : writable()) written(b, name);
        }
        continue;
      }
      auto battery = watched.find(event->wd);
      if (battery == watched.end() || event->len == 0 || event->name[0] == '.') continue;
      written(battery->second, event->name);
    }
  }
  if (any) note(render());
}

}  // namespace sim
