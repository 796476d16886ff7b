// A transport installed for a scope's lifetime (installTransport, then the
// one installed before put back): how a test, a benchmark or a fuzz target
// puts its own machine behind the IOKit stand-in's calls. Tests only
// (vn_iokit_testing): no production target installs a transport.
#pragma once

#include "iokit/machine_transport.h"

namespace pf {

class ScopedTransport {
 public:
  explicit ScopedTransport(MachineTransport& transport) : previous_(installTransport(&transport)) {}
  ~ScopedTransport() { installTransport(previous_); }
  ScopedTransport(const ScopedTransport&) = delete;
  ScopedTransport& operator=(const ScopedTransport&) = delete;

 private:
  MachineTransport* previous_;
};

}  // namespace pf
