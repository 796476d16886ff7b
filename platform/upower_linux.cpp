#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "upower.h"

namespace {

constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kDevice = "org.freedesktop.UPower.Device";
constexpr uint32_t kBatteryType = 2;  // UP_DEVICE_KIND_BATTERY

using Clock = std::chrono::steady_clock;

// One connection and the time it has left, closed with the object.
class Question {
 public:
  explicit Question(double seconds)
      : due_(Clock::now() + std::chrono::microseconds(std::llround(seconds * 1e6))) {
    if (sd_bus_open_system(&bus_) < 0) bus_ = nullptr;
  }
  ~Question() {
    sd_bus_close(bus_);
    sd_bus_unref(bus_);
  }
  Question(const Question&) = delete;
  Question& operator=(const Question&) = delete;

  // The reply to one call to `destination`, or null when it failed or the
  // time is up; then `*gone` (when given) says whether the failure means
  // nobody is there to answer: no bus to reach, or no owner of the name.
  // The caller unrefs the reply.
  sd_bus_message* call(const char* destination, const char* path, const char* interface,
                       const char* member, const char* argument, bool* gone = nullptr) {
    if (gone != nullptr) *gone = bus_ == nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due_ - Clock::now());
    if (bus_ == nullptr || left.count() <= 0) return nullptr;
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus_, &message, destination, path, interface, member);
    if (r >= 0 && argument != nullptr) r = sd_bus_message_append(message, "s", argument);
    if (r >= 0) r = sd_bus_call(bus_, message, static_cast<uint64_t>(left.count()), &error, &reply);
    if (r < 0 && gone != nullptr) {
      *gone = r == -ENOENT || r == -ECONNREFUSED ||
              sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                     SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(message);
    if (r < 0) {
      sd_bus_message_unref(reply);
      return nullptr;
    }
    return reply;
  }

 private:
  sd_bus* bus_ = nullptr;
  Clock::time_point due_;
};

struct Device {
  uint32_t type = 0;
  bool powerSupply = false;
  UPowerChargeThreshold threshold;
};

// Reads one variant of the type `want` ("u" or "b") into `out`; skips any
// other. False only when the message cannot be read at all.
template <typename T>
bool readVariant(sd_bus_message* m, const char* want, T* out, bool* found) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) < 0) return false;
  if (contents == nullptr || std::string(contents) != want) return sd_bus_message_skip(m, "v") >= 0;
  if (sd_bus_message_read(m, "v", want, out) < 0) return false;
  *found = true;
  return true;
}

// The device's properties, from GetAll's a{sv}; false when unreadable.
bool readDevice(sd_bus_message* m, Device* device) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  for (;;) {
    int r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r < 0) return false;
    if (r == 0) break;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return false;
    const std::string key = name;
    bool found = false;
    bool ok = true;
    int flag = 0;
    if (key == "Type") {
      ok = readVariant(m, "u", &device->type, &found);
    } else if (key == "PowerSupply" || key == "ChargeThresholdEnabled") {
      ok = readVariant(m, "b", &flag, &found);
      if (found)
        (key == "PowerSupply" ? device->powerSupply : device->threshold.enabled) = flag != 0;
    } else {
      ok = sd_bus_message_skip(m, "v") >= 0;
    }
    if (!ok || sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

UPowerAnswer upowerChargeThreshold(double timeoutSeconds) noexcept {
  using Outcome = UPowerAnswer::Outcome;
  try {
    Question question(timeoutSeconds);
    // The bus answers for the name itself: whether anyone owns it is known
    // without asking UPower, so that a slow UPower is never taken for none.
    bool gone = false;
    sd_bus_message* reply = question.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner", kUPower, &gone);
    if (reply == nullptr) return {gone ? Outcome::absent : Outcome::noAnswer, std::nullopt};
    int owned = 0;
    const bool readable = sd_bus_message_read(reply, "b", &owned) >= 0;
    sd_bus_message_unref(reply);
    if (!readable) return {Outcome::noAnswer, std::nullopt};
    if (owned == 0) return {Outcome::absent, std::nullopt};

    reply = question.call(kUPower, kUPowerPath, kUPower, "EnumerateDevices", nullptr, &gone);
    if (reply == nullptr) return {gone ? Outcome::absent : Outcome::noAnswer, std::nullopt};
    std::vector<std::string> paths;
    const char* path = nullptr;
    bool read = sd_bus_message_enter_container(reply, 'a', "o") >= 0;
    while (read && sd_bus_message_read(reply, "o", &path) > 0) paths.emplace_back(path);
    sd_bus_message_unref(reply);

    UPowerAnswer answer{Outcome::answered, std::nullopt};
    for (const std::string& device : paths) {
      reply = question.call(kUPower, device.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                            kDevice, &gone);
      // Out of time, or UPower went away, before every battery was seen: a
      // battery not seen may be the one with the feature on.
      if (reply == nullptr) return {gone ? Outcome::absent : Outcome::noAnswer, std::nullopt};
      Device found;
      const bool whole = readDevice(reply, &found);
      sd_bus_message_unref(reply);
      if (!whole || found.type != kBatteryType || !found.powerSupply) continue;
      if (!answer.battery || found.threshold.enabled) answer.battery = found.threshold;
      if (answer.battery->enabled) break;
    }
    return answer;
  } catch (...) {
    return {Outcome::noAnswer, std::nullopt};
  }
}
