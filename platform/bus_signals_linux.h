// Whom a signal on the system bus is believed from, for the sd-bus files of
// vn_system_bus (logind_linux.cpp, upower_linux.cpp). A match rule only
// subscribes: dbus-daemon hands over a signal addressed to one connection
// whatever the rules say, any peer may send one, and sd-bus cannot match a
// well-known sender on its own side. So every handler asks here first, with
// the unique name that owns the service's name now (GetNameOwner, then
// followed), or the bus driver's own name for what the bus itself says.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

// The bus driver's name: the sender of what the bus itself says. The bus
// writes every other sender's unique name into its messages, so no client
// can send as it.
inline constexpr const char* kBusDriver = "org.freedesktop.DBus";

// True when `message` came from `sender` (a unique name, or kBusDriver) and
// was broadcast: logind, UPower and the bus announce to everyone, so a
// signal addressed to one connection is someone else's, whatever its
// sender says. False for an empty `sender` (no owner known).
inline bool broadcastFrom(sd_bus_message* message, const std::string& sender) {
  const char* from = sd_bus_message_get_sender(message);
  return !sender.empty() && from != nullptr && sender == from &&
         sd_bus_message_get_destination(message) == nullptr;
}
