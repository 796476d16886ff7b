// The request service: the daemon's side of the control socket, run on the
// main run loop whenever the listening socket is readable (a client is in
// its queue), so that an idle daemon is never woken for it. Each call serves
// every client waiting, up to kServedPerCall: vn_accept checks the peer (the
// daemon's user or root) and reads one request line within its own 0.5 s,
// the controller handles the request (or recovers from a line that is not
// one), and the reply is the controller's status as one JSON line. Each
// connection is closed before the next is taken, on every path.
//
// A "status" asked within kStatusWindowSeconds of the last step's status (a
// timer's step or a request's) is answered from it, without a step of its
// own: many watchers asking once a second each cost the machine no more
// than one extra step a second. A status the start or a recovery built is
// not a step's: the next "status" runs one. Every other action runs its own
// step, as handle() does.
//
// Keeps no state between calls; never throws; logs nothing itself (a
// recovery logs its own message).
#pragma once

#include <cstdint>

#include "controller/controller.h"

namespace varnelle {

// The request buffer, zero-filled afresh for every connection: a request
// line holds at most 4095 bytes including its newline.
inline constexpr int32_t kRequestCapacity = 4096;
inline constexpr const char* kMalformedRequest = "Malformed local request";

// How old the controller's status may be for a "status" to be answered
// from it: half the one-second step, so an answer is never more than half
// a step behind the machine.
inline constexpr double kStatusWindowSeconds = 0.5;

// The most connections one call serves. Further ones stay in the queue; the
// socket is still readable, so the loop calls again after its timers and
// other sources have had their turn.
inline constexpr int kServedPerCall = 16;

// Whether a request of `action` is answered from the controller's status,
// built at `statusUpdated` (the controller's clock) by a step or not
// (`byStep`), `now`: only a "status", only from a step's, and only while
// that status is younger than kStatusWindowSeconds (a clock set back makes
// it no younger).
bool answeredFromStatus(Action action, bool byStep, double statusUpdated, double now);

// Serves the clients waiting on `listener`, the non-blocking descriptor
// from vn_listen; `uid` is the daemon's user; `clock` is the controller's,
// by which its status's age is judged. Returns at once when none is
// waiting.
void serveRequests(Controller& controller, int32_t listener, uint32_t uid,
                   const Clock& clock = systemClock());

}  // namespace varnelle
