#include "service.h"

#include <array>
#include <cstring>

#include "control_socket.h"
#include "files.h"
#include "json.h"

namespace varnelle {
namespace {

// Closes the accepted connection when the firing ends, whichever way.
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

}  // namespace

void serveRequest(Controller& controller, int32_t listener, uint32_t uid) {
  std::array<char, kRequestCapacity> buffer{};
  const int32_t fd = vn_accept(listener, uid, buffer.data(), kRequestCapacity);
  if (fd < 0) return;
  Connection connection(fd);

  // Only the bytes before the first NUL count; the line's newline is trailing
  // white space to the JSON reader.
  const std::string text =
      replacingInvalidUtf8(std::string_view(buffer.data(), strnlen(buffer.data(), buffer.size())));
  bool readable = true;
  Request request;
  try {
    request = decode<Request>(text);
  } catch (...) {
    readable = false;
  }
  if (readable) {
    controller.handle(request);
  } else {
    controller.recover(ControlError(kMalformedRequest));
  }

  std::string reply;
  try {
    reply = encoder.encode(controller.status);
  } catch (...) {
    return;  // nothing is sent; the connection is still closed
  }
  reply += '\n';
  vn_send(connection.fd(), reply.c_str());
}

}  // namespace varnelle
