#include "service/service.h"

#include <array>
#include <cstring>

#include "control/control_socket.h"
#include "files/files.h"
#include "policy/json.h"

namespace varnelle {
namespace {

// Closes the accepted connection when its turn ends, whichever way.
class Connection {
 public:
  explicit Connection(int32_t fd) : fd_(fd) {}
  ~Connection() { vn_disconnect(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int32_t fd() const { return fd_; }

 private:
  int32_t fd_;
};

// One accepted connection whose request line is in `buffer`.
void answer(Controller& controller, const Clock& clock, const Connection& connection,
            const char* buffer, size_t capacity) {
  // Only the bytes before the first NUL count; the line's newline is trailing
  // white space to the JSON reader.
  const std::string text =
      replacingInvalidUtf8(std::string_view(buffer, strnlen(buffer, capacity)));
  bool readable = true;
  Request request;
  try {
    request = decode<Request>(text);
  } catch (...) {
    readable = false;
  }
  if (!readable) {
    controller.recover(ControlError(kMalformedRequest));
  } else if (!answeredFromStatus(request.kind(), controller.stepStatus(),
                                 controller.status().updated, clock.now())) {
    controller.handle(request);
  }

  std::string reply;
  try {
    reply = encoder.encode(controller.status());
  } catch (...) {
    return;  // nothing is sent; the connection is still closed
  }
  reply += '\n';
  vn_send(connection.fd(), reply.c_str());
}

}  // namespace

bool answeredFromStatus(Action action, bool byStep, double statusUpdated, double now) {
  const double age = now - statusUpdated;
  return action == Action::status && byStep && age >= 0 && age < kStatusWindowSeconds;
}

void serveRequests(Controller& controller, int32_t listener, uint32_t uid, const Clock& clock) {
  for (int served = 0; served < kServedPerCall; ++served) {
    std::array<char, kRequestCapacity> buffer{};
    bool waiting = false;
    const int32_t fd = vn_accept_next(listener, uid, buffer.data(), kRequestCapacity, &waiting);
    if (!waiting) return;  // the queue is empty
    if (fd < 0) continue;  // refused (another user, no line in time): the next one
    const Connection connection(fd);
    answer(controller, clock, connection, buffer.data(), buffer.size());
  }
}

}  // namespace varnelle
