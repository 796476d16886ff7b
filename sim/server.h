// `varnelle-sim serve`: one Machine answering every process on the machine's
// Unix socket (platform/wire.h protocol), so the daemon, the watchdog and the
// one-shot tools share one simulated Mac as they would share one SMC.
//
// One thread, one poll loop: each pass reads what clients sent, answers
// whole requests, writes what fits and moves a simulated sleep on. No client
// can hold the loop up: sockets are non-blocking and a client that stops
// reading only grows its own output buffer (dropped beyond 16 MB).
//
// Privilege: SMC calls count as root when the peer's uid (SO_PEERCRED) is 0.
// Control commands (the varnelle-sim command line) are taken from root or
// the server's own user only.
//
// A simulated sleep (control "sleep"): can-sleep, then will-sleep to every
// power client, each waited for up to 30 s; then every process attached to
// the socket (except control connections and the server itself) is stopped
// with SIGSTOP for the sleep's length and resumed with SIGCONT before
// will-power-on and has-powered-on are sent; the control command is answered
// after the wake. Stopped processes are resumed whatever way the server ends
// through stop().
#pragma once

#include <string>

#include "machine.h"

namespace sim {

class Server {
 public:
  Server(Machine& machine, std::string path = pf::kSimSocketPath);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the listening socket: makes the directory if needed, replaces a
  // stale socket (refuses when a server answers there or the path is not a
  // socket), mode 0666. Returns "" or an error text.
  std::string listen();
  // Serves until stop(). Before returning it resumes any process it stopped,
  // wakes the machine, closes every client connection and removes its socket.
  void run();
  // Safe from a signal handler and from any thread.
  void stop();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace sim
