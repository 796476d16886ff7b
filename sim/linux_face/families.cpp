#include "sim/linux_face/families.h"

#include <algorithm>
#include <cstdint>

#include "text/driver_text.h"

namespace sim::linux_face {
namespace {

using Driver = PowerSupplyOptions::ThresholdDriver;

// Most drivers keep a value in range as written: thinkpad_acpi
// (tpacpi_battery_store), cros_charge-control (cros_chctl_store_threshold),
// asus-wmi, huawei-wmi (huawei_wmi_battery_set), system76_acpi, oxpec
// (oxp_psy_ext_set_prop), fujitsu-laptop and samsung-galaxybook.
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

// dell-laptop's battery_modes, in its order (charge_types_show); the
// thresholds hold under Custom alone.
constexpr const char* kDellTypes[] = {"Standard", "Fast", "Trickle", "Adaptive", "Custom"};
const ChargeTypes kDellChargeTypes{kDellTypes, "Custom", std::nullopt};
// The power-supply core lists an extension's types in the order of enum
// power_supply_charge_type (power_supply_charge_types_show): Trickle, Fast,
// Standard, Adaptive, Custom, Long_Life.
// ideapad-laptop: conservation mode as Long_Life, rapid charge as Fast
// (ideapad_psy_ext_set_prop: SBMC_CONSERVATION_ON / SBMC_RAPID_CHARGE_ON);
// the firmware's conservation mode holds the charge at about 60 %, which
// the driver does not show.
constexpr const char* kIdeapadTypes[] = {"Fast", "Standard", "Long_Life"};
const ChargeTypes kIdeapadChargeTypes{kIdeapadTypes, "Long_Life", 60};
// samsung-laptop's battery life extender: the charge held at 80 %.
// lenovo-wmi-other (Legion): Standard and Long_Life, the Legion's
// conservation mode at about 60 %.
constexpr const char* kLongLifeTypes[] = {"Standard", "Long_Life"};
const ChargeTypes kSamsungChargeTypes{kLongLifeTypes, "Long_Life", 80};
const ChargeTypes kLegionChargeTypes{kLongLifeTypes, "Long_Life", 60};

// The ranges: thinkpad_acpi start 0..99, end 1..100; toshiba_acpi end
// 1..100; lg-laptop the same (80 or 100 checked in lgAfter); dell-laptop
// anything (it clamps); msi-ec start 0..90, end 10..100 (the byte's range);
// cros_charge-control, huawei-wmi, system76_acpi and oxpec 0..100;
// fujitsu-laptop's end 50..100 (charge_control_end_threshold_store);
// samsung-galaxybook's 1..100.
constexpr std::pair<int, int> kStart99{0, 99}, kEnd1{1, 100}, kAll{0, 100}, kNone{0, 0};
using B = Behaviour;
const Family kFamilies[] = {
    // name, summary, driver, module, charge_behaviour, cached, extension, start, end,
    // ranges, kept at start, end at add, charge types, after a write.
    {"thinkpad", "auto inhibit-charge force-discharge / start 0-99, end 1-100", Driver::kThinkpad,
     "thinkpad_acpi", B::kFull, false, nullptr, true, true, kStart99, kEnd1, true, std::nullopt,
     nullptr, asWritten},
    // thinkpad_acpi offers inhibit-charge when the EC answers BICG and
    // force-discharge when it answers BDSG (tpacpi_battery_probe); neither:
    // no charge_behaviour, the thresholds alone.
    {"thinkpad-inhibit", "auto inhibit-charge / the same (an EC with BICG, not BDSG)",
     Driver::kThinkpadInhibit, "thinkpad_acpi", B::kInhibit, false, nullptr, true, true, kStart99,
     kEnd1, true, std::nullopt, nullptr, asWritten},
    {"thinkpad-thresholds", "none / the same (neither)", Driver::kThinkpadThresholds,
     "thinkpad_acpi", B::kNone, false, nullptr, true, true, kStart99, kEnd1, true, std::nullopt,
     nullptr, asWritten},
    {"toshiba", "none / end: 80 below 90, else 100", Driver::kToshiba, "toshiba_acpi", B::kNone,
     false, nullptr, false, true, kStart99, kEnd1, false, std::nullopt, nullptr, toshibaAfter},
    {"lg", "none / end: 80 or 100", Driver::kLg, "lg-laptop", B::kNone, false, nullptr, false, true,
     kStart99, kEnd1, false, std::nullopt, nullptr, lgAfter},
    // dell-laptop and asus-wmi show a switch of another driver's beside
    // their thresholds (the firmware's own band behind a switch);
    // --charge-behaviour none shows the driver alone.
    {"dell", "a switch / start and end, held only under charge_types Custom", Driver::kDell,
     "dell-laptop", B::kFull, false, nullptr, true, true, kAll, kAll, false, std::nullopt,
     &kDellChargeTypes, dellAfter},
    {"msi",
     "none / start = end - 10",
     Driver::kMsi,
     "msi-ec",
     B::kNone,
     false,
     nullptr,
     true,
     true,
     {0, 90},
     {10, 100},
     false,
     std::nullopt,
     nullptr,
     msiAfter},
    {"macsmc", "a switch / start ignored (end - 5), end 80 or 100", Driver::kMacsmc, "macsmc-power",
     B::kFull, false, nullptr, true, true, kAll, kAll, false, std::nullopt, nullptr, macsmcAfter},
    {"sustainer", "a switch (cros_charge-control) / as written; bleeds down to end",
     Driver::kSustainer, "cros_charge-control", B::kFull, false, "cros-charge-control", true, true,
     kAll, kAll, true, std::nullopt, nullptr, asWritten},
    // asus-wmi writes 100 to the end at every battery add
    // (asus_wmi_battery_add).
    {"asus", "a switch / end, reset to 100 at every battery add", Driver::kAsus, "asus-wmi",
     B::kFull, false, nullptr, false, true, kAll, kAll, true, 100, nullptr, asWritten},
    // oxpec: the end and the inhibit through the power-supply core
    // (oxp_psy_ext_set_prop); the firmware lifts inhibit-charge-awake
    // while the machine sleeps.
    {"oxpec", "auto inhibit-charge inhibit-charge-awake (lifted asleep) / end", Driver::kOxpec,
     "oxpec", B::kInhibitAwake, false, nullptr, false, true, kAll, kAll, true, std::nullopt,
     nullptr, asWritten},
    {"system76", "none / start and end, as written", Driver::kSystem76, "system76_acpi", B::kNone,
     false, nullptr, true, true, kAll, kAll, true, std::nullopt, nullptr, asWritten},
    {"huawei", "none / start and end, as written", Driver::kHuawei, "huawei-wmi", B::kNone, false,
     nullptr, true, true, kAll, kAll, true, std::nullopt, nullptr, asWritten},
    {"fujitsu",
     "none / end 50-100",
     Driver::kFujitsu,
     "fujitsu-laptop",
     B::kNone,
     false,
     nullptr,
     false,
     true,
     kStart99,
     {50, 100},
     true,
     std::nullopt,
     nullptr,
     asWritten},
    {"samsung-galaxybook", "none / end 1-100", Driver::kGalaxybook, "samsung-galaxybook", B::kNone,
     false, nullptr, false, true, kStart99, kEnd1, true, std::nullopt, nullptr, asWritten},
    // The charge types alone, no thresholds.
    {"ideapad", "none / none / Fast Standard Long_Life (Long_Life holds 60 %)", Driver::kIdeapad,
     "ideapad_laptop", B::kNone, false, "ideapad_laptop", false, false, kNone, kNone, true,
     std::nullopt, &kIdeapadChargeTypes, asWritten},
    {"samsung", "none / none / Standard Long_Life (Long_Life holds 80 %)", Driver::kSamsung,
     "samsung-laptop", B::kNone, false, nullptr, false, false, kNone, kNone, true, std::nullopt,
     &kSamsungChargeTypes, asWritten},
    // lenovo-wmi-other answers charge_behaviour from its cache, as
    // cros_charge-control does.
    {"legion", "auto force-discharge, cached / none / Standard Long_Life (60 %)", Driver::kLegion,
     "lenovo-wmi-other", B::kSwitch, true, nullptr, false, false, kNone, kNone, true, std::nullopt,
     &kLegionChargeTypes, asWritten},
};

}  // namespace

const Family& family(const PowerSupplyOptions& options) {
  for (const Family& f : kFamilies) {
    if (f.driver == options.thresholdDriver) return f;
  }
  return kFamilies[0];
}

const Family* familyNamed(const std::string& name) {
  for (const Family& f : kFamilies) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string familyList() {
  std::string list;
  for (const Family& f : kFamilies) {
    const std::string name = f.name;
    list +=
        "  " + name + std::string(name.size() < 21 ? 21 - name.size() : 1, ' ') + f.summary + "\n";
  }
  return list;
}

std::vector<std::string> familyNames() {
  std::vector<std::string> names;
  for (const Family& f : kFamilies) names.emplace_back(f.name);
  return names;
}

Behaviour behaviour(const PowerSupplyOptions& options, const std::string& battery) {
  if (battery == "BAT1" && options.secondBehaviour != Behaviour::kFamily) {
    return options.secondBehaviour;
  }
  return options.behaviour == Behaviour::kFamily ? family(options).behaviour : options.behaviour;
}

bool hasStart(const PowerSupplyOptions& options) {
  return options.thresholds == PowerSupplyOptions::Thresholds::kBoth && family(options).start;
}

bool hasEnd(const PowerSupplyOptions& options) {
  return options.thresholds != PowerSupplyOptions::Thresholds::kNone && family(options).end;
}

bool hasChargeTypes(const PowerSupplyOptions& options) {
  const ChargeTypes* types = family(options).chargeTypes;
  return types != nullptr && (types->limit || hasEnd(options));
}

FirmwareThresholds typeThresholds(const PowerSupplyOptions& options, const std::string& type,
                                  const FirmwareThresholds& custom) {
  const ChargeTypes* types = family(options).chargeTypes;
  if (types == nullptr || type != types->limiting) return {};
  return types->limit ? FirmwareThresholds{std::nullopt, *types->limit} : custom;
}

std::optional<int> thresholdValue(const PowerSupplyOptions& options, bool start,
                                  const std::string& content) {
  const Family& f = family(options);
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
  const Family& f = family(options);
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
