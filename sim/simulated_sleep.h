// A simulated sleep of the machine, step by step, as the control command
// "sleep" asks for it: can-sleep, then will-sleep to every power client, each
// waited for up to 30 s; then every process attached to the machine (the
// socket's clients, or the face's sleepers) is stopped with SIGSTOP for the
// sleep's length, except the control clients and the server itself; at the
// end the processes are resumed with SIGCONT before will-power-on and
// has-powered-on are sent. A sleep may carry model seconds: once the machine
// is asleep, the charge goes on that long at once while the clock stays (the
// history stays in step with the processes' clocks), so a sleep of a few
// real seconds stands for hours of charge (the processes are still stopped
// for the sleep's real length).
//
// The server owns the connections and the loop: it begins a sleep, calls
// step() whenever anything happened or the time step() named has come, and
// answers the requester once step() says the machine woke. One thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "sim/face.h"
#include "sim/machine.h"

namespace sim {

// The longest jump of model time one sleep may make: a week.
constexpr double kMostModelSeconds = 7 * 86400;

class SimulatedSleep {
 public:
  // The processes connected to the machine's socket: every client's, and
  // those of the clients that sent control commands.
  struct Connected {
    std::set<pid_t> clients;
    std::set<pid_t> controllers;
  };
  SimulatedSleep(Machine& machine, std::function<Connected()> connected);
  ~SimulatedSleep();
  SimulatedSleep(const SimulatedSleep&) = delete;
  SimulatedSleep& operator=(const SimulatedSleep&) = delete;

  // Sleeps announce themselves through `face` from now on, and stop its
  // sleepers instead of the socket's clients; the face outlives this.
  void show(Face& face) { face_ = &face; }

  // Begins a sleep of `seconds` (more than 0, at most a day) with
  // `modelSeconds` of charge (0 to kMostModelSeconds): "" once the machine
  // announces it, else why not, as the control command's reply says it.
  std::string begin(double seconds, double modelSeconds);
  bool active() const { return sleep_.has_value(); }
  // Whether the sleep keeps `pid` stopped.
  bool holds(pid_t pid) const;

  struct Progress {
    // The monotonic time to step again at the latest; none when no sleep is
    // left.
    std::optional<double> next;
    // The machine has just woken from the sleep: its record.
    std::optional<nlohmann::json> woke;
  };
  // Moves the sleep on as far as it goes now.
  Progress step();
  // Ends a sleep at once, whatever step it is in: the processes it stopped
  // resume and the machine wakes.
  void end();
  // Resumes the processes the sleep stopped, and nothing more (the server
  // going away).
  void resume();

 private:
  void freeze();

  struct Sleep {
    double seconds = 0;
    double modelSeconds = 0;
    bool frozen = false;
    double wakeAt = 0;  // monotonic
    std::set<pid_t> stopped;
  };
  Machine& machine_;
  std::function<Connected()> connected_;
  Face* face_ = nullptr;
  std::optional<Sleep> sleep_;
};

}  // namespace sim
