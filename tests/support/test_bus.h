// A system bus of a test's own, for the code that talks to logind or UPower
// over sd-bus: dbus-daemon on a socket in a scratch directory, with the
// end-to-end harness's configuration (tests/harness/system-bus.conf), and the
// processes a test starts on it (a python3-dbusmock template, say).
// DBUS_SYSTEM_BUS_ADDRESS points there while the object lives, so the host's
// bus is never reached.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace support {

// The Python that has Debian's python3-dbusmock, whichever python3 comes
// first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";

// Why a test on a bus of its own cannot run here ("dbus-daemon is missing
// (make setup)"), or "" when it can.
std::string testBusMissing();

// A process of the test's own, its output appended to `log`; ended
// (SIGTERM, then reaped) with the object.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& log);
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() const;
  void stop();

 private:
  pid_t pid_ = -1;
};

class TestSystemBus {
 public:
  // Points DBUS_SYSTEM_BUS_ADDRESS at the bus to be, in a fresh directory
  // named after `name`; `configuration` is the harness's system-bus.conf,
  // whose @SOCKET@ is filled in.
  TestSystemBus(const std::string& name, const std::string& configuration);
  // The bus ends and the address is put back as it was.
  ~TestSystemBus();
  TestSystemBus(const TestSystemBus&) = delete;
  TestSystemBus& operator=(const TestSystemBus&) = delete;

  // Starts dbus-daemon and waits up to 20 s until it answers; "" then, or
  // what went wrong.
  std::string start();
  void stop();
  // Whether a bus answers at DBUS_SYSTEM_BUS_ADDRESS.
  static bool answers();
  // Where the bus and the processes a test starts on it write.
  const std::string& log() const { return log_; }

 private:
  TempDir scratch_;
  std::string configuration_;
  std::string config_;
  std::string log_;
  std::optional<std::string> previousAddress_;
  std::optional<Process> bus_;
};

// One poll's pause: 0.05 s.
void waitAMoment();

// Polls `done` every 0.05 s; false when it is still false after `seconds`.
template <typename Predicate>
bool waitFor(Predicate done, double seconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    waitAMoment();
  }
  return true;
}

}  // namespace support
