#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus_signals_linux.h"
#include "platform/upower.h"

namespace {

constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kDevice = "org.freedesktop.UPower.Device";
constexpr uint32_t kBatteryType = 2;  // UP_DEVICE_KIND_BATTERY

using Clock = std::chrono::steady_clock;

// The reply to one call to `destination` on `bus`, or null when it failed or
// `due` has passed; then `*gone` (when given) says whether the failure means
// nobody is there to answer: no bus to reach, or no owner of the name. The
// caller unrefs the reply.
sd_bus_message* call(sd_bus* bus, Clock::time_point due, const char* destination, const char* path,
                     const char* interface, const char* member, const char* argument,
                     bool* gone = nullptr) {
  if (gone != nullptr) *gone = bus == nullptr;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now());
  if (bus == nullptr || left.count() <= 0) return nullptr;
  sd_bus_message* message = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &message, destination, path, interface, member);
  if (r >= 0 && argument != nullptr) r = sd_bus_message_append(message, "s", argument);
  if (r >= 0) r = sd_bus_call(bus, message, static_cast<uint64_t>(left.count()), &error, &reply);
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

namespace {

// The properties whose change may change the answer.
bool answerKey(const std::string& key) {
  return key == "Type" || key == "PowerSupply" || key == "ChargeThresholdEnabled";
}

// Whether a PropertiesChanged (interface, a{sv} changed, as invalidated)
// touches answerKey(); unreadable counts as touching.
bool touchesAnswer(sd_bus_message* m) {
  if (sd_bus_message_skip(m, "s") < 0) return true;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return true;
  for (;;) {
    const int r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r < 0) return true;
    if (r == 0) break;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return true;
    if (answerKey(name)) return true;
    if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) return true;
  }
  if (sd_bus_message_exit_container(m) < 0) return true;
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return true;
  const char* name = nullptr;
  int r = 0;
  while ((r = sd_bus_message_read(m, "s", &name)) > 0) {
    if (answerKey(name)) return true;
  }
  return r < 0;
}

}  // namespace

struct UPowerFollower::Impl {
  sd_bus* bus = nullptr;
  // UPower's owner: known once asked, then followed; "" for none.
  std::optional<std::string> owner;
  // UPower's last answer, while no signal has said it may have changed.
  std::optional<UPowerAnswer> answer;

  ~Impl() { disconnect(); }

  void disconnect() {
    // The match slots are floating: they go with the connection.
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
    owner.reset();
    answer.reset();
  }

  static int ownerChanged(sd_bus_message* m, void* data, sd_bus_error* /*error*/) {
    auto* self = static_cast<Impl*>(data);
    if (!broadcastFrom(m, kBusDriver)) return 0;
    const char* name = nullptr;
    const char* before = nullptr;
    const char* now = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &now) < 0 || std::string(name) != kUPower) {
      return 0;
    }
    self->owner = now;
    self->answer.reset();
    return 0;
  }

  static int changed(sd_bus_message* m, void* data, sd_bus_error* /*error*/) {
    auto* self = static_cast<Impl*>(data);
    if (!self->owner || !broadcastFrom(m, *self->owner)) return 0;
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged") &&
        !touchesAnswer(m)) {
      return 0;
    }
    self->answer.reset();
    return 0;
  }

  // Opens the connection with its matches. No sender in the rules: whom a
  // signal counts from is decided above, not by the bus.
  bool connect() {
    if (sd_bus_open_system(&bus) < 0) {
      bus = nullptr;
      return false;
    }
    const int r1 = sd_bus_add_match_async(
        bus, nullptr,
        "type='signal',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.freedesktop.UPower'",
        &Impl::ownerChanged, nullptr, this);
    const int r2 = sd_bus_add_match_async(
        bus, nullptr,
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "arg0='org.freedesktop.UPower.Device'",
        &Impl::changed, nullptr, this);
    const int r3 = sd_bus_add_match_async(
        bus, nullptr,
        "type='signal',path='/org/freedesktop/UPower',interface='org.freedesktop.UPower'",
        &Impl::changed, nullptr, this);
    if (r1 < 0 || r2 < 0 || r3 < 0) {
      disconnect();
      return false;
    }
    return true;
  }

  // Reads every message waiting: the signals since the last ask. False when
  // the connection broke.
  bool drain() {
    int r = 0;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    return r >= 0;
  }

  // ask(), then whatever its calls left queued is handled at once: above
  // all the replies to the matches sent with the connection, which sd-bus
  // would otherwise time out at a later process (its time-outs are looked
  // at before the queue) and, with no one to tell, close the connection.
  UPowerAnswer askAndDrain(Clock::time_point due) {
    const UPowerAnswer found = ask(due);
    if (bus != nullptr && !drain()) disconnect();
    return found;
  }

  UPowerAnswer ask(Clock::time_point due) {
    using Outcome = UPowerAnswer::Outcome;
    if (bus != nullptr && !drain()) disconnect();
    if (bus == nullptr && !connect()) return {Outcome::absent, std::nullopt};
    if (!owner) {
      // Asked after the matches were sent, so no change of owner after
      // this answer is missed. The bus answers for the name itself: a slow
      // UPower is never taken for none.
      bool gone = false;
      sd_bus_message* reply = call(bus, due, kBusDriver, "/org/freedesktop/DBus", kBusDriver,
                                   "GetNameOwner", kUPower, &gone);
      if (reply == nullptr && !gone) {
        if (sd_bus_is_open(bus) <= 0) disconnect();
        return {Outcome::noAnswer, std::nullopt};
      }
      if (reply == nullptr) {
        owner = "";  // nobody owns the name, or there is no bus to reach
      } else {
        const char* name = nullptr;
        const bool readable = sd_bus_message_read(reply, "s", &name) >= 0;
        if (readable) owner = name;
        sd_bus_message_unref(reply);
        if (!readable) return {Outcome::noAnswer, std::nullopt};
      }
    }
    if (owner->empty()) return {Outcome::absent, std::nullopt};
    if (answer) return *answer;

    const std::string upower = *owner;
    bool gone = false;
    sd_bus_message* reply =
        call(bus, due, upower.c_str(), kUPowerPath, kUPower, "EnumerateDevices", nullptr, &gone);
    if (reply == nullptr) return {gone ? Outcome::absent : Outcome::noAnswer, std::nullopt};
    std::vector<std::string> paths;
    const char* path = nullptr;
    bool read = sd_bus_message_enter_container(reply, 'a', "o") >= 0;
    while (read && sd_bus_message_read(reply, "o", &path) > 0) paths.emplace_back(path);
    sd_bus_message_unref(reply);

    UPowerAnswer found{Outcome::answered, std::nullopt};
    for (const std::string& device : paths) {
      reply = call(bus, due, upower.c_str(), device.c_str(), "org.freedesktop.DBus.Properties",
                   "GetAll", kDevice, &gone);
      // Out of time, or UPower went away, before every battery was seen: a
      // battery not seen may be the one with the feature on.
      if (reply == nullptr) return {gone ? Outcome::absent : Outcome::noAnswer, std::nullopt};
      Device one;
      const bool whole = readDevice(reply, &one);
      sd_bus_message_unref(reply);
      if (!whole || one.type != kBatteryType || !one.powerSupply) continue;
      if (!found.battery || one.threshold.enabled) found.battery = one.threshold;
      if (found.battery->enabled) break;
    }
    answer = found;
    return found;
  }
};

UPowerFollower::UPowerFollower() : impl_(std::make_unique<Impl>()) {}

UPowerFollower::~UPowerFollower() = default;

UPowerAnswer UPowerFollower::ask(double timeoutSeconds) noexcept {
  try {
    const auto due = Clock::now() + std::chrono::microseconds(std::llround(timeoutSeconds * 1e6));
    return impl_->askAndDrain(due);
  } catch (...) {
    return {UPowerAnswer::Outcome::noAnswer, std::nullopt};
  }
}

std::string UPowerFollower::uniqueName() const {
  const char* name = nullptr;
  if (impl_->bus == nullptr || sd_bus_get_unique_name(impl_->bus, &name) < 0 || name == nullptr) {
    return "";
  }
  return name;
}

UPowerAnswer upowerChargeThreshold(double timeoutSeconds) noexcept {
  try {
    UPowerFollower once;
    return once.ask(timeoutSeconds);
  } catch (...) {
    return {UPowerAnswer::Outcome::noAnswer, std::nullopt};
  }
}
