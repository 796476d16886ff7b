// The way from the IOKit stand-in's calls (iokit.h) to the one machine
// behind them: in-process (a test installs its own model with
// installTransport) or over the simulated machine's Unix socket
// (RemoteTransport, used when nothing is installed). The stand-in keeps every
// handle a process sees (iterators, services, user-client connections,
// property objects) on its own side; a MachineTransport answers only what the
// machine itself knows: which services exist, whether a user client may be
// opened, the SMC's answer to one parameter block, the battery's registry
// properties, the power sources, and system power messages.
//
// Threading: the stand-in calls a MachineTransport from the calling thread;
// one used by tests and a server at once guards itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "iokit/iokit.h"

namespace pf {

// The simulated machine's socket, a fixed path like a device node.
inline constexpr const char* kSimSocketPath = "/var/run/varnelle-sim.sock";

class MachineTransport {
 public:
  virtual ~MachineTransport() = default;

  // True when a service of `className` ("AppleSMC", "AppleSmartBattery")
  // can be matched right now.
  virtual bool serviceExists(const std::string& className) = 0;
  // The machine's verdict on opening a user client of `className`: 0, or the
  // IOKit status the open fails with.
  virtual kern_return_t openService(const std::string& className) = 0;
  // One struct-method call on an open SMC user client. `*outputSize` holds
  // the caller's capacity on entry and the bytes written on success.
  virtual kern_return_t callStructMethod(uint32_t selector, const void* input, size_t inputSize,
                                         void* output, size_t* outputSize) = 0;
  // The registry properties of the service `className`: a status, and on
  // success normally a dictionary (absent when the machine gives none).
  virtual kern_return_t copyProperties(const std::string& className,
                                       std::optional<PropertyValue>* properties) = 0;
  // A snapshot of the power sources, absent when none can be taken. Its form
  // is the platform's (see iokit.cpp): a dictionary with "List" (the list
  // IOPSCopyPowerSourcesList returns) and "Sources" (descriptions by name).
  virtual std::optional<PropertyValue> copyPowerSources() = 0;

  // Registers for system power messages: a descriptor on which the machine
  // delivers them as frames (wire.h, kNotify), or -1 when the registration
  // fails. The platform owns and closes the descriptor.
  virtual int registerPower() = 0;
  // Acknowledges message `notificationID` delivered on `fd`.
  virtual void allowPowerChange(int fd, uint64_t notificationID) = 0;

  // Platform objects made (+1) or released (-1) while this transport was
  // installed, so a model can tell tests what is still outstanding.
  virtual void objectsChanged(long delta) { (void)delta; }
  // CFRelease of something the platform never handed out as owned (a power
  // source description, a double release): counted, never freed.
  virtual void invalidRelease() {}
};

// Makes `transport` answer every platform call of this process; nullptr goes
// back to the remote machine. Returns the transport installed before.
MachineTransport* installTransport(MachineTransport* transport);
// The transport in use: the installed one, else the process's RemoteTransport.
MachineTransport& currentTransport();

// The bound on one exchange with the simulated machine: connecting (when a
// new connection is needed), sending the request and receiving the whole
// reply, together. The server answers every request of the platform calls
// in the pass that reads it (one SMC block, a property dictionary: well
// under a millisecond), and nothing a platform call asks for waits on
// another process: a sleep's acknowledgement is a message sent without a
// reply, and the hardware layer's waits for a negotiating adapter lie
// between calls, not inside one. So a server that has not answered in 5 s
// is stuck or flooded, and the call fails with kIOReturnTimeout instead of
// holding up the process; the safety path (switching the input on) must
// never hang on it. The bound counts only time the process could run (see
// wire::Deadline), so a process stopped for a simulated sleep in the middle
// of a call still takes its reply on waking.
inline constexpr std::chrono::milliseconds kExchangeLimit{5000};

// The machine behind the simulator's Unix socket. Connects lazily on first
// use and keeps one connection per process (a new one after a fork or when
// the server went away). Without a server every call fails at once with an
// IOKit status: no service matches, properties and power sources are
// missing, registration fails. A server that does not take the connection
// or answer within `limit` (kExchangeLimit; shorter in tests) gives
// kIOReturnTimeout, and the connection is dropped so that a late reply is
// never taken for the next one. Not privileged on its own: the server checks
// the peer.
class RemoteTransport : public MachineTransport {
 public:
  explicit RemoteTransport(std::string path = kSimSocketPath,
                           std::chrono::milliseconds limit = kExchangeLimit);
  ~RemoteTransport() override;
  RemoteTransport(const RemoteTransport&) = delete;
  RemoteTransport& operator=(const RemoteTransport&) = delete;

  bool serviceExists(const std::string& className) override;
  kern_return_t openService(const std::string& className) override;
  kern_return_t callStructMethod(uint32_t selector, const void* input, size_t inputSize,
                                 void* output, size_t* outputSize) override;
  kern_return_t copyProperties(const std::string& className,
                               std::optional<PropertyValue>* properties) override;
  std::optional<PropertyValue> copyPowerSources() override;
  int registerPower() override;
  void allowPowerChange(int fd, uint64_t notificationID) override;

 private:
  struct Impl;
  Impl* impl_;
};

// Platform objects (property values and io_objects) handed out and not yet
// released in this process, whatever transport made them.
long outstandingObjects();

}  // namespace pf
