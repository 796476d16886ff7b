// The simulated Linux machine's side of systemd-logind on the system bus.
// The tests run python3-dbusmock's logind template on a private bus; the
// simulator speaks as logind through it: it announces a sleep and the wake
// (PrepareForSleep, emitted with the mock's EmitSignal), lists the sleep
// delay inhibitors that hold a sleep up, and names the processes connected
// to the bus, which a simulated sleep stops as a real one would.
//
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names (sd_bus_open_system).
// Every call waits at most two seconds, so a hung bus never holds the
// simulator for long; a failed call drops the connection and the next one
// connects anew (the bus or logind may have been restarted).
//
// One thread uses a LogindBus.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace sim {

class LogindBus {
 public:
  LogindBus() = default;
  ~LogindBus();
  LogindBus(const LogindBus&) = delete;
  LogindBus& operator=(const LogindBus&) = delete;

  // "" when logind answers on the bus and is python3-dbusmock's stand-in,
  // else why not: the simulator never speaks for a real logind.
  std::string reachable();
  // Emits PrepareForSleep(`start`) as logind. "" or why it failed.
  std::string prepareForSleep(bool start);
  // The holders of "sleep" "delay" inhibitors, one "who (pid N)" each;
  // nullopt when logind cannot be asked.
  std::optional<std::vector<std::string>> sleepDelays();
  // The processes connected to the bus, but for the bus itself, logind and
  // this process. Empty when the bus cannot be asked.
  std::set<pid_t> peers();

 private:
  std::string connect();
  void disconnect();
  // Sends `call` (taken over) and waits for its reply; "" or why it failed.
  std::string exchange(sd_bus_message* call, sd_bus_message** reply);
  // One call to the bus itself (org.freedesktop.DBus) with one string
  // argument, or none when `argument` is null.
  std::string askBus(const char* method, const char* argument, sd_bus_message** reply);

  sd_bus* bus_ = nullptr;
};

}  // namespace sim
