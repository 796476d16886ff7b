// Our stand-in for the handful of operating-system services the helper needs
// and this machine lacks: the SMC user client, the battery service's registry
// properties, the power-source list, and system power (sleep/wake)
// notifications. The calls are shaped like the Mac's so that the shim above is
// written call for call as a Mac build would be; a port to the real platform
// replaces this folder alone.
//
// Every call reaches the one machine model through a `MachineTransport`
// (machine_transport.h): in-process when a test has installed one, otherwise
// over the model's Unix socket served by `varnelle-sim serve`. Calls are made
// from one thread.
//
// Status codes are IOKit-style: 0 success, the kIOReturn* values below on
// failure, returned unchanged to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

using kern_return_t = int32_t;
using mach_port_t = uint32_t;
using io_object_t = uint32_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;
using io_connect_t = uint32_t;
using task_port_t = uint32_t;

constexpr kern_return_t kIOReturnSuccess = 0;
constexpr kern_return_t kIOReturnError = static_cast<kern_return_t>(0xe00002bc);
constexpr kern_return_t kIOReturnNoMemory = static_cast<kern_return_t>(0xe00002bd);
constexpr kern_return_t kIOReturnNoDevice = static_cast<kern_return_t>(0xe00002c0);
constexpr kern_return_t kIOReturnNotPrivileged = static_cast<kern_return_t>(0xe00002c1);
constexpr kern_return_t kIOReturnBadArgument = static_cast<kern_return_t>(0xe00002c2);
constexpr kern_return_t kIOReturnNotOpen = static_cast<kern_return_t>(0xe00002cd);
constexpr kern_return_t kIOReturnTimeout = static_cast<kern_return_t>(0xe00002d6);
constexpr kern_return_t kIOReturnNotFound = static_cast<kern_return_t>(0xe00002f0);

constexpr mach_port_t MACH_PORT_NULL = 0;
constexpr mach_port_t kIOMainPortDefault = 0;

// ---- Property values (a small stand-in for CoreFoundation's types) ---------

struct PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
// Keys are normally text; a dictionary whose keys are not all text is
// modelled by `nonTextKeys` (the reader must refuse it).
struct PropertyDictionary {
  std::map<std::string, PropertyValue> entries;
  bool nonTextKeys = false;
};
struct PropertyValue {
  std::variant<bool, int64_t, double, std::string, PropertyArray, PropertyDictionary> value;
};

// An owned platform object (snapshot, list, dictionary). Release with
// CFRelease; the model counts objects outstanding so tests can check that
// every path releases what it took.
using CFTypeRef = const PropertyValue*;
void CFRelease(CFTypeRef object);

// ---- Service matching and the SMC user client -------------------------------

// A matching dictionary for one service class ("AppleSMC",
// "AppleSmartBattery"). Consumed by the IOServiceGetMatching* calls; null only
// when no memory (never, here).
struct MatchingDictionary {
  std::string className;
};
MatchingDictionary* IOServiceMatching(const char* className);

kern_return_t IOMainPort(mach_port_t bootstrapPort, mach_port_t* mainPort);
// Consumes `matching`. The iterator yields each matching service once.
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, MatchingDictionary* matching,
                                           io_iterator_t* existing);
// Consumes `matching`. 0 when no service matches.
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, MatchingDictionary* matching);
// 0 when the iterator is exhausted.
io_object_t IOIteratorNext(io_iterator_t iterator);
kern_return_t IOObjectRelease(io_object_t object);

task_port_t mach_task_self();
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                            io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
// Exchanges one parameter block with the user client. For the SMC the
// selector is 2 and both blocks are 80 bytes. On a null or closed handle the
// call fails with kIOReturnNotOpen... as the platform gives it.
kern_return_t IOConnectCallStructMethod(io_connect_t connection, uint32_t selector,
                                        const void* input, size_t inputSize, void* output,
                                        size_t* outputSize);

// ---- Battery service registry properties -------------------------------------

using IOOptionBits = uint32_t;
using CFAllocatorRef = const void*;
constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
// On success `*properties` is an owned dictionary value (release with
// CFRelease); on failure it is left null.
kern_return_t IORegistryEntryCreateCFProperties(io_service_t entry, CFTypeRef* properties,
                                                CFAllocatorRef allocator, IOOptionBits options);

// ---- Power sources ------------------------------------------------------------

// A snapshot of the power sources; null when none can be taken.
CFTypeRef IOPSCopyPowerSourcesInfo();
// The list of power sources in a snapshot (normally an array; owned).
CFTypeRef IOPSCopyPowerSourcesList(CFTypeRef blob);
// The description of one element of the list (normally a dictionary). Not
// owned: it lives as long as `blob`.
CFTypeRef IOPSGetPowerSourceDescription(CFTypeRef blob, CFTypeRef powerSource);

// ---- System power notifications and the run loop ----------------------------

constexpr uint32_t kIOMessageCanSystemSleep = 0xE0000270;
constexpr uint32_t kIOMessageSystemWillSleep = 0xE0000280;
constexpr uint32_t kIOMessageSystemWillNotSleep = 0xE0000290;
constexpr uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;
constexpr uint32_t kIOMessageSystemWillPowerOn = 0xE0000320;

using natural_t = uint32_t;
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service,
                                           natural_t messageType, void* messageArgument);
struct NotificationPort;
using IONotificationPortRef = NotificationPort*;
// What a notification port hands to the run loop (IONotificationPortGetRunLoopSource
// makes it; CFRunLoopAddSource attaches it): a descriptor and the handler to
// run on the loop's thread whenever it is readable. The port owns both.
struct RunLoopSource {
  int fd = -1;
  std::function<void()> onReadable;
};
using CFRunLoopSourceRef = RunLoopSource*;
struct RunLoop;
using CFRunLoopRef = RunLoop*;
using CFStringRef = const char*;
extern const CFStringRef kCFRunLoopCommonModes;

// Registers for system power messages. Returns the connection used to
// acknowledge them (IOAllowPowerChange), or 0 on failure.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
// Acknowledges a can-sleep or will-sleep message; the argument is the
// message argument passed to the callback, as a pointer-sized integer.
kern_return_t IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);

// The process's main run loop (runloop.h's mainRunLoop); CFRunLoopRun serves
// it until stopped.
CFRunLoopRef CFRunLoopGetMain();
void CFRunLoopRun();
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
