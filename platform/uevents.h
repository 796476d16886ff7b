// The kernel's word that a power supply changed: a battery registered or
// removed, a driver hook's attributes added, a charger plugged in. Used only
// as a prompt to look again sooner than the next one-second step; nothing
// is read from an event but its subsystem, so a lost or forged one costs at
// most a look.
//
// The socket joins the kernel's own uevent group (1) on NETLINK_KOBJECT_UEVENT,
// not udev's: udev forwards its events within its own network namespace,
// while the kernel sends a device's event to the uevent socket of every
// namespace that belongs to the first user namespace
// (uevent_net_broadcast_untagged() and uevent_net_init() in
// lib/kobject_uevent.c), a sandbox's private network namespace included.
// Only datagrams from the kernel itself (port 0) count.
//
// The kernel sends every subsystem's events (a USB device, a network
// interface, a memory block): a socket filter on the socket drops all but
// the power-supply class's in the kernel, so the process is not woken for
// them. The filter reads the subsystem where the kernel puts it: the third
// field, after ACTION and DEVPATH, which kobject_uevent_env() always adds
// first, behind the "ACTION@DEVPATH" header alloc_uevent_skb() writes
// (lib/kobject_uevent.c). So the field begins at 2i + 17, i being where the
// header's NUL is. A datagram whose header has no NUL within the first
// kFilterScanBytes is let through for isPowerSupplyEvent to judge.
#pragma once

#include <functional>
#include <string_view>

#include "platform/runloop.h"

namespace varnelle {

// Whether one uevent datagram as the kernel sends it ("ACTION@DEVPATH", then
// KEY=VALUE fields, each ending in a NUL) is about the power-supply class.
bool isPowerSupplyEvent(std::string_view datagram);

inline constexpr int kFilterScanBytes = 512;

// Attaches the power-supply filter (above) to the datagram socket `fd`: 0,
// or the errno of SO_ATTACH_FILTER.
int attachPowerSupplyFilter(int fd);

// The shortest time between two prompts: a driver may report every change of
// charge, and the callers step every second or two anyway.
inline constexpr double kLeastPromptSeconds = 0.25;

// Opens the socket, filtered as above (a filter the kernel refuses leaves
// the socket unfiltered: isPowerSupplyEvent still decides), and adds it to `loop`: `prompt` runs
// once for each batch of datagrams that holds a power-supply event (or when the kernel says some
// were dropped), at most once every kLeastPromptSeconds. 0, or the errno that kept the socket from
// opening: the caller then goes on with its steps alone. For the process's life.
int watchPowerSupplyEvents(RunLoop& loop, std::function<void()> prompt);

}  // namespace varnelle
