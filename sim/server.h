// `varnelle-sim serve`: one Machine answering every process on the machine's
// Unix socket (iokit/wire.h protocol), so the daemon, the watchdog and the
// one-shot tools share one simulated Mac as they would share one SMC.
//
// One thread, on a run loop (platform/runloop.h, as the helper's processes):
// the listener and every connection are descriptor sources, the deadlines
// (an unfinished frame, a sleep's next step, a rest after running out of
// descriptors) are one-shot timers. Each handler reads what one client sent,
// answers its whole requests, writes what fits and moves a simulated sleep
// on. No client can hold the loop up: sockets are non-blocking, and a client
// that stops reading holds only its own replies (dropped beyond 16 MB).
// Another face of the machine on the same loop is one more source or timer
// there: run() serves it too.
//
// Privilege: SMC calls count as root when the peer's uid (SO_PEERCRED) is 0.
// Control commands (the varnelle-sim command line) are taken from root or
// the server's own user only.
//
// Every user may connect, so what one client can cost is bounded (see
// ServerLimits): a request frame above the largest real request ends its
// connection; a frame begun and not finished within some seconds ends it
// too (a connection idle between whole frames stays open as long as its
// process lives, as the daemon's and the watchdog's do); while a client
// leaves its replies unread, its further requests wait unread; each user but
// root may hold only so many connections, and room is kept for root's, so
// that the helper's safety path (switching the input on) always gets
// through. Connections beyond a cap are accepted and closed at once. Should
// the process still run out of descriptors, a spare one is given up to take
// and close the waiting connection, so the loop never spins on a listener
// it cannot serve.
//
// A simulated sleep (control "sleep", simulated_sleep.h) moves on with every
// handler and at the times it names; the control command is answered after
// the wake. Stopped processes are resumed whatever way the server ends
// through stop(), and a frame a stopped process left unfinished is not on
// the clock meanwhile.
//
// With a face (face.h, e.g. the Linux power-supply tree) the socket takes
// control requests only: the machine shows that face and not the Mac's. The
// loop then also watches the face's descriptor and runs its timer, and a
// sleep asks the face first whether it can be announced and stops the
// face's sleepers instead of the socket's clients.
#pragma once

#include <cstddef>
#include <string>

#include "platform/runloop.h"
#include "sim/face.h"
#include "sim/machine.h"
#include "sim/simulated_sleep.h"

namespace sim {

struct ServerLimits {
  // The largest request frame taken. Real requests are one SMC block or a
  // control command of a few hundred bytes.
  size_t maxRequest = 64u << 10;
  // A frame begun and not finished within this is dropped with its
  // connection.
  double partialSeconds = 10;
  // Connections one user other than root may hold at once.
  size_t perUser = 32;
  // Connections in all; 0: as many as the descriptor limit leaves room for
  // (at most 1024).
  size_t connections = 0;
  // Of those, how many only root may use.
  size_t rootReserve = 16;
};

class Server {
 public:
  // Serves on `loop`, which must outlive the server and is run by one thread
  // at a time.
  Server(Machine& machine, std::string path = pf::kSimSocketPath, ServerLimits limits = {},
         RunLoop& loop = mainRunLoop());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the listening socket: makes the directory if needed, replaces a
  // stale socket (refuses when a server answers there or the path is not a
  // socket), mode 0666, and adds it to the loop. Returns "" or an error text.
  std::string listen();
  // Shows `face` in place of the Mac's, from now on; the face outlives the
  // server.
  void show(Face& face);
  // Runs the loop until stop(). Before returning it resumes any process it
  // stopped, wakes the machine, closes every client connection and removes
  // its socket.
  void run();
  // Ends run() (and the loop's run with it) once the handler in progress is
  // done. Safe from a signal handler and from any thread.
  void stop();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace sim
