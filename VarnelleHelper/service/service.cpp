#include "service.h"

#include <array>
#include <cstring>

#include "files.h"
#include "shim.h"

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

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or, as a
// negative number, the length of the maximal ill-formed subpart to replace.
int sequenceLength(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<size_t>(i) >= bytes.size()) return -i;
    const unsigned char next = byte(i);
    const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) return -i;
  }
  return length;
}

}  // namespace

std::string replacingInvalidUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = sequenceLength(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      text.append("\xEF\xBF\xBD");
      bytes.remove_prefix(-length);
    }
  }
  return text;
}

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
