// A face the simulated machine shows in place of the Mac's: the server then
// takes only control requests on its socket (no SMC calls, no power
// clients), and drives the face from its own loop through one descriptor
// and one timer. The Linux power-supply tree (power_supply_face.h) is one.
//
// The server calls every member on its one thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

namespace sim {

// Where the server answers control requests while it shows the Linux face:
// not the Mac's socket (pf::kSimSocketPath), so that nothing finds a Mac
// there. The varnelle-sim command line tries both.
inline constexpr const char* kLinuxControlPath = "/var/run/varnelle-sim-linux.sock";

class Face {
 public:
  virtual ~Face() = default;

  // A descriptor to poll for input (-1: none); readable() is called when it
  // has some.
  virtual int descriptor() const = 0;
  virtual void readable() = 0;
  // Does what is due; returns the seconds until it is due again.
  virtual double tick() = 0;
  // A control request may have changed the machine: show it at once.
  virtual void changed() = 0;
  // Why a sleep cannot be announced now; "" when it can.
  virtual std::string sleepRefused() = 0;
  // Processes to stop for a sleep's length: the server's socket then has
  // control clients only.
  virtual std::set<pid_t> sleepers() = 0;
  // A control command of the face's own, by name with its one setting
  // ("hook", attached or not): "" when done, else why not; nothing when the
  // face has no such command.
  virtual std::optional<std::string> command(const std::string& name, bool setting) {
    (void)name;
    (void)setting;
    return std::nullopt;
  }
};

}  // namespace sim
