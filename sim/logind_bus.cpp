#include "sim/logind_bus.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace sim {
namespace {

// Two seconds, the longest a single call waits for its reply.
constexpr uint64_t kCallMicroseconds = 2'000'000;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

std::string describe(int negativeErrno) {
  return std::strerror(-negativeErrno);
}

// Whether an inhibitor's "what" ("sleep", "shutdown:sleep", …) takes in sleep.
bool coversSleep(const std::string& what) {
  // Whole items are compared: "shutdown:sleep" matches at its second item, "idle:shutdown" not at
  // all.
  std::stringstream list(what);
  std::string item;
  while (std::getline(list, item, ':')) {
    if (item == "sleep") return true;
  }
  return false;
}

// Frees a message when it goes out of scope.
struct Message {
  // Null until a reply arrives; unref accepts null, so an early return is fine.
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

}  // namespace

LogindBus::~LogindBus() {
  disconnect();
}

std::string LogindBus::connect() {
  if (bus_ != nullptr) return "";
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return "cannot connect to the system bus: " + describe(r);
  bus_ = bus;
  return "";
}

void LogindBus::disconnect() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

// Takes over `call` and frees it whether or not it is answered; the reply belongs to the caller.
std::string LogindBus::exchange(sd_bus_message* call, sd_bus_message** reply) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call(bus_, call, kCallMicroseconds, &error, reply);
  sd_bus_message_unref(call);
  std::string why;
  // Copied here because freeing the error also frees its message.
  if (r < 0) why = error.message != nullptr ? error.message : describe(r);
  sd_bus_error_free(&error);
  // An error reply from the other side ends here too, not just a broken connection.
  if (r < 0) {
    disconnect();
    return why;
  }
  // Signals the bus sent on its own (NameAcquired) would otherwise queue up
  // on a connection that never reads.
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  return "";
}

std::string LogindBus::askBus(const char* method, const char* argument, sd_bus_message** reply) {
  std::string error = connect();
  if (!error.empty()) return error;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &call, kBus, kBusPath, kBus, method);
  if (r >= 0 && argument != nullptr) r = sd_bus_message_append(call, "s", argument);
  if (r < 0) {
    sd_bus_message_unref(call);
    return describe(r);
  }
  return exchange(call, reply);
}

std::string LogindBus::reachable() {
  Message owner;
  // Asked of the bus itself, since a call sent to the name could start the service through
  // activation.
  std::string error = askBus("GetNameOwner", kLogind, &owner.m);
  if (!error.empty()) return "no logind on the system bus (" + error + ")";
  // A real logind would put a real machine to sleep, and a simulated sleep
  // stops every process on the bus: only the stand-in is spoken for.
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &call, kLogind, kLogindPath,
                                         "org.freedesktop.DBus.Introspectable", "Introspect");
  if (r < 0) {
    sd_bus_message_unref(call);
    return describe(r);
  }
  Message reply;
  const char* xml = nullptr;
  error = exchange(call, &reply.m);
  if (!error.empty()) return "logind does not answer (" + error + ")";
  if (sd_bus_message_read(reply.m, "s", &xml) <= 0 || std::strstr(xml, kMock) == nullptr) {
    return "the logind on the system bus is a real one, not python3-dbusmock's stand-in";
  }
  return "";
}

std::string LogindBus::prepareForSleep(bool start) {
  std::string error = connect();
  if (!error.empty()) return error;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &call, kLogind, kLogindPath, kMock, "EmitSignal");
  // EmitSignal takes interface, name, signature and an array of variants. After a failed step the
  // rest are skipped and the message is freed once below.
  if (r >= 0) r = sd_bus_message_append(call, "sss", kManager, "PrepareForSleep", "b");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "v");
  if (r >= 0) r = sd_bus_message_append(call, "v", "b", start ? 1 : 0);
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r < 0) {
    sd_bus_message_unref(call);
    return describe(r);
  }
  Message reply;
  return exchange(call, &reply.m);
}

// An empty list means nobody delays sleep; nullopt means it could not be found out.
std::optional<std::vector<std::string>> LogindBus::sleepDelays() {
  if (!connect().empty()) return std::nullopt;
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus_, &call, kLogind, kLogindPath, kManager,
                                     "ListInhibitors") < 0) {
    sd_bus_message_unref(call);
    return std::nullopt;
  }
  Message reply;
  if (!exchange(call, &reply.m).empty()) return std::nullopt;
  if (sd_bus_message_enter_container(reply.m, 'a', "(ssssuu)") < 0) return std::nullopt;
  std::vector<std::string> holders;
  const char *what, *who, *why, *mode;
  uint32_t uid, pid;
  int r;
  while ((r = sd_bus_message_read(reply.m, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid)) > 0) {
    // "block" locks are left out. An entry "sleep:idle", "app", "delay" with pid 812 gives "app
    // (pid 812)".
    if (coversSleep(what) && std::strcmp(mode, "delay") == 0) {
      holders.push_back(std::string(who) + " (pid " + std::to_string(pid) + ")");
    }
  }
  // Zero is the array's end; a negative result drops the entries already gathered.
  if (r < 0) return std::nullopt;
  return holders;
}

std::set<pid_t> LogindBus::peers() {
  Message names;
  if (!askBus("ListNames", nullptr, &names.m).empty()) return {};
  std::vector<std::string> unique;
  if (sd_bus_message_enter_container(names.m, 'a', "s") < 0) return {};
  const char* name;
  while (sd_bus_message_read(names.m, "s", &name) > 0) {
    // Well-known names are further names for these same connections.
    if (name[0] == ':') unique.push_back(name);
  }
  std::string logind;
  Message owner;
  const char* text;
  if (askBus("GetNameOwner", kLogind, &owner.m).empty() &&
      sd_bus_message_read(owner.m, "s", &text) > 0) {
    logind = text;
  }
  const char* own = nullptr;
  // A failed owner query above has closed the connection, leaving no name to ask for.
  if (bus_ == nullptr || sd_bus_get_unique_name(bus_, &own) < 0) own = "";
  std::string self = own;
  std::set<pid_t> pids;
  for (const std::string& peer : unique) {
    if (peer == logind || peer == self) continue;
    Message reply;
    uint32_t pid = 0;
    // A peer may have left since the listing; it is skipped, and the next query reconnects.
    if (!askBus("GetConnectionUnixProcessID", peer.c_str(), &reply.m).empty()) continue;
    if (sd_bus_message_read(reply.m, "u", &pid) <= 0) continue;
    // Leaves out this process's other connections; the set merges a process that holds several.
    if (pid > 0 && static_cast<pid_t>(pid) != ::getpid()) pids.insert(static_cast<pid_t>(pid));
  }
  return pids;
}

}  // namespace sim
