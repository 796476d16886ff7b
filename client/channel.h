// The client's side of the control socket: one request line out, one status
// line back, through vn_request (control_socket.h). When no reply comes, the
// reason a person can act on (helper not running, wrong user, no answer) is
// worked out after the fact and reported as a ChannelError.
#pragma once

#include <stdexcept>
#include <string>

#include "control/control_socket.h"
#include "policy/json.h"

namespace varnelle::client {

// Exit statuses of `varnelle` besides 0 (success) and 2 (bad command line).
enum class Failure {
  daemonError = 1,  // the helper answered and reported an error
  notRunning = 3,   // no socket, or nobody listening on it
  permission = 4,   // this user may not use the socket
  noReply = 5,      // connected, but no complete reply arrived
};

class ChannelError : public std::runtime_error {
 public:
  ChannelError(Failure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
};

struct Reply {
  std::string line;  // the status line exactly as received, without its newline
  Status status;
};

// Sends `request` and returns the daemon's status. Throws ChannelError.
Reply ask(const Request& request, const std::string& socketPath = kSocketPath);

// Why a request to `socketPath` got no reply, as a message for a person.
ChannelError diagnose(const std::string& socketPath);

}  // namespace varnelle::client
