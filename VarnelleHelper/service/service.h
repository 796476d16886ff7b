// The request service: the daemon's side of the control socket, run by the
// 0.2-second `serverTimer` on the main run loop. Each firing serves at most
// one waiting client: vn_accept checks the peer (the daemon's user or root)
// and reads one request line, the controller handles the request (or
// recovers from a line that is not one), and the reply is the controller's
// status as one JSON line. The connection is closed within the firing on
// every path. Keeps no state between firings; never throws; logs nothing
// itself (a recovery logs its own message).
#pragma once

#include <cstdint>

#include "controller.h"

namespace varnelle {

// The request buffer, zero-filled afresh on every firing: a request line
// holds at most 4095 bytes including its newline.
inline constexpr int32_t kRequestCapacity = 4096;
inline constexpr const char* kMalformedRequest = "Malformed local request";

// One firing. `listener` is the non-blocking descriptor from vn_listen and
// `uid` the daemon's user. Returns at once when no client is waiting.
void serveRequest(Controller& controller, int32_t listener, uint32_t uid);

}  // namespace varnelle
