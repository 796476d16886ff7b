/*
 * Asks UPower over sd-bus for its devices, then fetches each one's properties until a system
 * battery with the threshold feature on turns up. A Question holds the connection and one deadline
 * that its calls share, so a slow reply leaves less time for the next. Each reply is parsed by
 * readDevice and released before the following call. Properties that are absent or of another type
 * leave the defaults in Device.
 */
#include <systemd/sd-bus.h>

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
  // The deadline is fixed before the bus is opened, so time spent opening counts too: 0.25 s
  // becomes 250000 microseconds from construction.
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

  // The reply to one call, or null when it failed or the time is up. The
  // caller unrefs it.
  sd_bus_message* call(const char* path, const char* interface, const char* member,
                       const char* argument) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due_ - Clock::now());
    // The zero check matters: sd_bus_call takes a timeout of 0 as its long default, not as no time
    // left.
    if (bus_ == nullptr || left.count() <= 0) return nullptr;
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    bool done =
        sd_bus_message_new_method_call(bus_, &message, kUPower, path, interface, member) >= 0 &&
        (argument == nullptr || sd_bus_message_append(message, "s", argument) >= 0) &&
        sd_bus_call(bus_, message, static_cast<uint64_t>(left.count()), &error, &reply) >= 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(message);
    if (!done) {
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
    // Returns 0 at the end of the array, which ends the loop normally; a negative value is a parse
    // error.
    int r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r < 0) return false;
    if (r == 0) break;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return false;
    const std::string key = name;
    bool found = false;
    bool ok = true;
    // sd-bus stores a "b" as an int, so reading straight into a bool would write past it.
    int flag = 0;
    uint32_t number = 0;
    if (key == "Type") {
      ok = readVariant(m, "u", &device->type, &found);
    } else if (key == "PowerSupply" || key == "ChargeThresholdEnabled") {
      ok = readVariant(m, "b", &flag, &found);
      if (found)
        (key == "PowerSupply" ? device->powerSupply : device->threshold.enabled) = flag != 0;
    } else if (key == "ChargeStartThreshold" || key == "ChargeEndThreshold") {
      ok = readVariant(m, "u", &number, &found);
      if (found) {
        (key == "ChargeStartThreshold" ? device->threshold.start : device->threshold.end) = number;
      }
    } else {
      // Unknown properties must still be consumed, or leaving the dict entry would fail on unread
      // contents.
      ok = sd_bus_message_skip(m, "v") >= 0;
    }
    if (!ok || sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

std::optional<UPowerChargeThreshold> upowerChargeThreshold(double timeoutSeconds) noexcept {
  try {
    Question question(timeoutSeconds);
    sd_bus_message* reply = question.call(kUPowerPath, kUPower, "EnumerateDevices", nullptr);
    if (reply == nullptr) return std::nullopt;
    std::vector<std::string> paths;
    const char* path = nullptr;
    bool read = sd_bus_message_enter_container(reply, 'a', "o") >= 0;
    while (read && sd_bus_message_read(reply, "o", &path) > 0) paths.emplace_back(path);
    // The strings read above point into the reply, so they are copied into `paths` before this
    // release.
    sd_bus_message_unref(reply);

    std::optional<UPowerChargeThreshold> battery;
    for (const std::string& device : paths) {
      reply = question.call(device.c_str(), "org.freedesktop.DBus.Properties", "GetAll", kDevice);
      // What was found so far still counts: a battery seen with the feature off is returned, and
      // nullopt only if none was seen.
      if (reply == nullptr) return battery;  // out of time, or UPower went away
      Device found;
      const bool readable = readDevice(reply, &found);
      sd_bus_message_unref(reply);
      if (!readable || found.type != kBatteryType || !found.powerSupply) continue;
      // The first battery is kept until one with the feature on replaces it: off then on gives the
      // second, off and off the first.
      if (!battery || found.threshold.enabled) battery = found.threshold;
      if (battery->enabled) break;
    }
    return battery;
  } catch (...) {
    // Allocation failures from the strings and vector end here, since an exception leaving a
    // noexcept function would terminate the process.
    return std::nullopt;
  }
}
