#include "linux_face/threshold_families.h"

#include <algorithm>
#include <cstdint>

#include "driver_text.h"

namespace sim::linux_face {
namespace {

using Driver = PowerSupplyOptions::ThresholdDriver;

// thinkpad_acpi, cros_charge-control (the sustainer) and asus-wmi keep a
// value in range as written.
std::optional<FirmwareThresholds> asWritten(FirmwareThresholds t, bool start, int value) {
  (start ? t.start : t.end) = value;
  return t;
}

// toshiba_acpi: the end kept as 80 below 90 and as 100 from 90
// (charge_control_end_threshold_store).
std::optional<FirmwareThresholds> toshibaAfter(FirmwareThresholds t, bool, int value) {
  t.end = value < 90 ? 80 : 100;
  return t;
}

// lg-laptop: 80 or 100, anything else turned down
// (charge_control_end_threshold_store).
std::optional<FirmwareThresholds> lgAfter(FirmwareThresholds t, bool, int value) {
  if (value != 80 && value != 100) return std::nullopt;
  t.end = value;
  return t;
}

// dell-laptop: clamped, and moved silently to keep end at least 5 above
// start (dell_battery_set_custom_charge_start/_end).
std::optional<FirmwareThresholds> dellAfter(FirmwareThresholds t, bool start, int value) {
  constexpr int kDellGap = 5;  // dell-laptop CHARGE_MIN_DIFF
  if (start) {
    int end = t.end.value_or(100);
    int s = std::clamp(value, 50, 95);
    t.start = end - s < kDellGap ? end - kDellGap : s;
  } else {
    int begin = t.start.value_or(50);
    int e = std::clamp(value, 55, 100);
    t.end = e - begin < kDellGap ? begin + kDellGap : e;
  }
  return t;
}

// msi-ec: one byte for both, start always end - 10
// (charge_control_threshold_store/_show).
std::optional<FirmwareThresholds> msiAfter(FirmwareThresholds t, bool start, int value) {
  constexpr int kMsiGap = 10;  // msi-ec: OFFSET_START - OFFSET_END on one byte
  t.start = start ? value : value - kMsiGap;
  t.end = start ? value + kMsiGap : value;
  return t;
}

// Apple silicon's firmware (macsmc-power, Asahi tree, with the CHWA
// key): one switch, an end of 80 or none; the start is not its own.
std::optional<FirmwareThresholds> macsmcAfter(FirmwareThresholds t, bool start, int value) {
  constexpr int kChwaEnd = 80;        // CHWA_FIXED_END_THRESHOLD
  constexpr int kChwaWriteMost = 95;  // CHWA_PROP_WRITE_THRESHOLD
  constexpr int kStartOffset = 5;     // CHWA_CHLS_FIXED_START_OFFSET
  if (!start) t.end = value <= kChwaWriteMost ? kChwaEnd : 100;
  int end = t.end.value_or(100);
  t.start = end < 100 ? end - kStartOffset : 100;
  return t;
}

// The ranges: thinkpad_acpi start 0..99, end 1..100; toshiba_acpi end
// 1..100; lg-laptop the same (80 or 100 checked in lgAfter); dell-laptop
// anything (it clamps); msi-ec start 0..90, end 10..100 (the byte's range);
// cros_charge-control 0..100 both.
constexpr std::pair<int, int> kStart99{0, 99}, kEnd1{1, 100}, kAll{0, 100};
const ThresholdFamily kFamilies[] = {
    {Driver::kThinkpad, "thinkpad_acpi", true, kStart99, kEnd1, true, std::nullopt, false,
     asWritten},
    {Driver::kToshiba, "toshiba_acpi", false, kStart99, kEnd1, false, std::nullopt, false,
     toshibaAfter},
    {Driver::kLg, "lg-laptop", false, kStart99, kEnd1, false, std::nullopt, false, lgAfter},
    {Driver::kDell, "dell-laptop", true, kAll, kAll, false, std::nullopt, true, dellAfter},
    {Driver::kMsi, "msi-ec", true, {0, 90}, {10, 100}, false, std::nullopt, false, msiAfter},
    {Driver::kMacsmc, "macsmc-power", true, kAll, kAll, false, std::nullopt, false, macsmcAfter},
    {Driver::kSustainer, "cros_charge-control", true, kAll, kAll, true, std::nullopt, false,
     asWritten},
    {Driver::kAsus, "asus-wmi", false, kAll, kAll, true, 100, false, asWritten},
};

}  // namespace

const ThresholdFamily& family(const PowerSupplyOptions& options) {
  for (const ThresholdFamily& f : kFamilies) {
    if (f.driver == options.thresholdDriver) return f;
  }
  return kFamilies[0];
}

bool hasStart(const PowerSupplyOptions& options) {
  return options.thresholds == PowerSupplyOptions::Thresholds::kBoth && family(options).start;
}

bool hasEnd(const PowerSupplyOptions& options) {
  return options.thresholds != PowerSupplyOptions::Thresholds::kNone;
}

bool hasChargeTypes(const PowerSupplyOptions& options) {
  return family(options).chargeTypes && hasEnd(options);
}

std::optional<int> thresholdValue(const PowerSupplyOptions& options, bool start,
                                  const std::string& content) {
  const ThresholdFamily& f = family(options);
  auto [low, high] = start ? f.startRange : f.endRange;
  const std::optional<int64_t> value = text::integer(content);
  if (!value || *value < low || *value > high) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<FirmwareThresholds> thresholdsAfter(const PowerSupplyOptions& options,
                                                  FirmwareThresholds t, bool start, int value) {
  std::optional<FirmwareThresholds> after = family(options).after(t, start, value);
  if (after && !options.thresholdAnyOrder && after->start && after->end &&
      *after->start > *after->end) {
    return std::nullopt;
  }
  return after;
}

FirmwareThresholds initialThresholds(const PowerSupplyOptions& options) {
  const ThresholdFamily& f = family(options);
  FirmwareThresholds t;
  if (hasStart(options)) t.start = options.thresholdStart;
  if (hasEnd(options)) t.end = f.endAtAdd.value_or(options.thresholdEnd);
  if (f.keptAtStart) return t;
  if (hasStart(options)) t = thresholdsAfter(options, t, true, options.thresholdStart).value_or(t);
  if (hasEnd(options)) {
    t = thresholdsAfter(options, t, false, options.thresholdEnd)
            .value_or(FirmwareThresholds{t.start, 100});
  }
  return t;
}

}  // namespace sim::linux_face
