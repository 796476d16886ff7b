// SmcHardware: adapter control with read-back and the validated telemetry
// reading. The shim's integer codes become ControlError texts here; every
// platform object taken on the way is released on every path (Owned below).
#include "mac/smc_hardware.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "platform/os.h"
#include "shim/shim.h"

namespace varnelle {
namespace {

constexpr int kAdapterPasses = 40;
constexpr auto kNegotiationWait = std::chrono::milliseconds(50);
constexpr int kWriteAttempts = 3;

// Releases an owned platform object when it goes out of scope.
class Owned {
 public:
  explicit Owned(CFTypeRef object) : object_(object) {}
  ~Owned() {
    if (object_ != nullptr) CFRelease(object_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  CFTypeRef get() const { return object_; }

 private:
  CFTypeRef object_;
};

const PropertyValue* find(const PropertyDictionary& dictionary, const std::string& key) {
  auto it = dictionary.entries.find(key);
  return it == dictionary.entries.end() ? nullptr : &it->second;
}

template <class T>
std::optional<T> get(const PropertyDictionary& dictionary, const std::string& key) {
  const PropertyValue* value = find(dictionary, key);
  if (value == nullptr) return std::nullopt;
  if (const T* typed = std::get_if<T>(&value->value)) return *typed;
  return std::nullopt;
}

// The two capacities of the first power source, or nothing when the
// snapshot, the list or the description is not what a battery reports.
struct Capacities {
  int64_t current;
  int64_t maximum;
};

std::optional<Capacities> powerSourceCapacities() {
  Owned blob(IOPSCopyPowerSourcesInfo());
  if (blob.get() == nullptr) return std::nullopt;
  Owned list(IOPSCopyPowerSourcesList(blob.get()));
  if (list.get() == nullptr) return std::nullopt;
  const auto* sources = std::get_if<PropertyArray>(&list.get()->value);
  if (sources == nullptr || sources->empty()) return std::nullopt;

  // The description belongs to the snapshot, which outlives its use here.
  CFTypeRef description = IOPSGetPowerSourceDescription(blob.get(), &sources->front());
  if (description == nullptr) return std::nullopt;
  const auto* fields = std::get_if<PropertyDictionary>(&description->value);
  if (fields == nullptr || fields->nonTextKeys) return std::nullopt;

  auto current = get<int64_t>(*fields, "Current Capacity");
  auto maximum = get<int64_t>(*fields, "Max Capacity");
  if (!current || !maximum || *maximum <= 0) return std::nullopt;
  return Capacities{*current, *maximum};
}

// Half away from zero; std::round rounds that way for both float and double.
int64_t roundedMilli(float value) {
  return static_cast<int64_t>(std::round(value * 1000.0f));
}

}  // namespace

SmcHardware::SmcHardware() {
  const int32_t code = vn_open();
  if (code != 0) {
    vn_close();
    throw ControlError("SMC access failed: " + std::to_string(code) +
                       ". Install the helper using administrator authorization.");
  }
}

SmcHardware::~SmcHardware() {
  vn_close();
}

bool SmcHardware::adapter() {
  for (int pass = 0; pass < kAdapterPasses; ++pass) {
    int32_t index = kKeyCh0i;
    uint32_t value = 0;
    while (index <= kKeyChie && vn_read(index, &value) != 0) ++index;
    if (index > kKeyChie) throw ControlError("No supported adapter control key");

    if (index == kKeyChie && value == kSmcChieNegotiating) {
      if (pass == kAdapterPasses - 1) throw ControlError("Adapter negotiation did not settle");
      std::this_thread::sleep_for(kNegotiationWait);
      continue;
    }
    if (value == kSmcInputOn) return true;
    if (value == (index == kKeyChie ? kSmcChieInputOff : kSmcInputOff)) return false;
    throw ControlError("Unrecognized adapter control value " + std::to_string(value));
  }
  // Every pass returns, throws or waits; the last pass never waits.
  throw ControlError("Adapter negotiation did not settle");
}

void SmcHardware::setAdapter(bool enabled) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (adapter() == enabled) return;
    const int32_t code = vn_adapter(enabled ? 1 : 0);
    if (code == 0) return;
    // -3: the key changed under us (typically a negotiation began); the next
    // adapter() call waits it out before another write.
    if (code == -3 && attempt < kWriteAttempts - 1) continue;
    throw ControlError("Adapter write/readback failed: " + std::to_string(code));
  }
}

Reading SmcHardware::read() {
  uint32_t connectionByte = 0;
  if (int32_t code = vn_read(kKeyAdapterConnected, &connectionByte)) {
    throw ControlError("Physical connection signal AC-W unavailable: " + std::to_string(code));
  }

  const PropertyDictionary properties = batteryProperties();

  const std::optional<Capacities> capacities = powerSourceCapacities();
  const auto charging = get<bool>(properties, "IsCharging");
  const auto externalUsable = get<bool>(properties, "ExternalConnected");
  if (!capacities || !charging || !externalUsable) throw ControlError("Battery sensors missing");

  // Multiplication first, in double precision. The range check comes before
  // the conversion, so absurd capacities are refused rather than overflowing.
  const double quotient = std::round(static_cast<double>(capacities->current) * 100.0 /
                                     static_cast<double>(capacities->maximum));
  if (!(quotient >= 0.0 && quotient <= 100.0)) {
    throw ControlError("Battery percentage outside 0\u2026100");
  }
  const auto percent = static_cast<int64_t>(quotient);

  const char* telemetryError = "Direct battery/input-power telemetry unavailable or invalid";
  float current = 0;
  float power = 0;
  if (vn_measure(kMeasureBatteryCurrent, &current) != 0) throw ControlError(telemetryError);
  if (vn_measure(kMeasureInputPower, &power) != 0) throw ControlError(telemetryError);
  if (!std::isfinite(current) || !std::isfinite(power) || std::fabs(current) >= 30.0f ||
      power < 0.0f || power >= 300.0f) {
    throw ControlError(telemetryError);
  }

  const int64_t inputMW = roundedMilli(power);
  const bool physical = static_cast<int8_t>(static_cast<uint8_t>(connectionByte)) > 0;
  const bool adapterEnabled = adapter();
  const int64_t currentMA = roundedMilli(current);

  return Reading{percent,   physical,        adapterEnabled, *charging,
                 currentMA, *externalUsable, inputMW,        currentTime()};
}

std::unique_ptr<Hardware> openSmcHardware() {
  return std::make_unique<SmcHardware>();
}

std::string SmcHardware::machine() const {
  return smcMachineName();
}

PropertyDictionary batteryProperties() {
  MatchingDictionary* matching = IOServiceMatching("AppleSmartBattery");
  const io_service_t service =
      matching == nullptr ? 0 : IOServiceGetMatchingService(kIOMainPortDefault, matching);
  if (service == 0) throw ControlError("Battery service unavailable");

  CFTypeRef copied = nullptr;
  const kern_return_t status =
      IORegistryEntryCreateCFProperties(service, &copied, kCFAllocatorDefault, 0);
  IOObjectRelease(service);
  Owned properties(copied);

  const PropertyDictionary* dictionary =
      copied == nullptr ? nullptr : std::get_if<PropertyDictionary>(&copied->value);
  if (status != kIOReturnSuccess || dictionary == nullptr || dictionary->nonTextKeys) {
    throw ControlError("Cannot read battery properties");
  }
  return *dictionary;
}

}  // namespace varnelle
