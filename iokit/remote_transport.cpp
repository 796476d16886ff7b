// The remote transport: every question goes to `varnelle-sim serve` over its
// Unix socket as one request frame and comes back as one reply frame.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "iokit/machine_transport.h"
#include "iokit/wire.h"
#include "platform/unix_socket.h"

namespace pf {
namespace {

// While the server's queue of connections not yet accepted is full, a
// connect is tried again this often (a Unix socket gives no readiness to
// wait for then).
constexpr std::chrono::milliseconds kConnectRetry{20};

kern_return_t statusOf(wire::Io io) {
  switch (io) {
    case wire::Io::kDone:
      return kIOReturnSuccess;
    case wire::Io::kTimedOut:
      return kIOReturnTimeout;
    case wire::Io::kFailed:
      break;
  }
  return kIOReturnNoDevice;
}

// A non-blocking connection to the server within `deadline`: the socket, or
// -1 with *status saying why (no server: kIOReturnNoDevice at once; a server
// that does not take the connection in time: kIOReturnTimeout).
int connectTo(const std::string& path, wire::Deadline& deadline, kern_return_t* status) {
  *status = kIOReturnNoDevice;
  sockaddr_un address;
  if (!unixAddress(path, &address)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  while (true) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EISCONN) return fd;  // an interrupted attempt got through
    if (errno == EAGAIN) {
      // The server's backlog is full: it is alive but not accepting.
      if (deadline.pause(kConnectRetry)) continue;
      *status = kIOReturnTimeout;
    } else if (errno == EINPROGRESS) {
      wire::Deadline::Wait wait = deadline.await(fd, POLLOUT);
      int error = 0;
      socklen_t size = sizeof error;
      if (wait == wire::Deadline::Wait::kReady &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        return fd;
      }
      if (wait == wire::Deadline::Wait::kTimedOut) *status = kIOReturnTimeout;
    }
    ::close(fd);
    return -1;
  }
}

}  // namespace

struct RemoteTransport::Impl {
  std::string path;
  std::chrono::milliseconds limit{kExchangeLimit};
  std::mutex lock;
  int fd = -1;
  pid_t owner = 0;  // the process that made `fd`; a forked child makes its own

  void drop() {
    if (fd >= 0 && owner == ::getpid()) ::close(fd);
    fd = -1;
  }

  // One request, one reply, all within one limit. A connection that was
  // already in use may have been left by a server that restarted since:
  // then one fresh attempt, within what is left. After a time-out the
  // connection goes, so that a late reply is never taken for the next one.
  kern_return_t ask(const std::string& request, std::string* reply) {
    std::lock_guard<std::mutex> guard(lock);
    wire::Deadline deadline(limit);
    kern_return_t status = kIOReturnNoDevice;
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = fd >= 0 && owner == ::getpid();
      if (!reused) {
        fd = connectTo(path, deadline, &status);
        owner = ::getpid();
        if (fd < 0) return status;
      }
      wire::Io io = wire::sendFrame(fd, request, deadline);
      if (io == wire::Io::kDone) io = wire::receiveFrame(fd, reply, deadline);
      if (io == wire::Io::kDone) return kIOReturnSuccess;
      drop();
      status = statusOf(io);
      if (!reused || io == wire::Io::kTimedOut) break;
    }
    return status;
  }
};

RemoteTransport::RemoteTransport(std::string path, std::chrono::milliseconds limit)
    : impl_(new Impl) {
  impl_->path = std::move(path);
  impl_->limit = limit;
}

RemoteTransport::~RemoteTransport() {
  impl_->drop();
  delete impl_;
}

bool RemoteTransport::serviceExists(const std::string& className) {
  std::string reply;
  if (impl_->ask(wire::Writer().u8(wire::kService).text(className).payload(), &reply) != 0) {
    return false;
  }
  wire::Reader in(reply);
  uint8_t present = in.u8();
  return in.ok() && present != 0;
}

kern_return_t RemoteTransport::openService(const std::string& className) {
  std::string reply;
  kern_return_t asked =
      impl_->ask(wire::Writer().u8(wire::kOpen).text(className).payload(), &reply);
  if (asked != kIOReturnSuccess) return asked;
  wire::Reader in(reply);
  kern_return_t status = in.i32();
  return in.ok() ? status : kIOReturnNoDevice;
}

kern_return_t RemoteTransport::callStructMethod(uint32_t selector, const void* input,
                                                size_t inputSize, void* output,
                                                size_t* outputSize) {
  std::string reply;
  kern_return_t asked = impl_->ask(wire::Writer()
                                       .u8(wire::kCall)
                                       .u32(selector)
                                       .bytes(input, inputSize)
                                       .u32(static_cast<uint32_t>(*outputSize))
                                       .payload(),
                                   &reply);
  if (asked != kIOReturnSuccess) return asked;
  wire::Reader in(reply);
  kern_return_t status = in.i32();
  std::string bytes = in.bytes();
  if (!in.ok() || bytes.size() > *outputSize) return kIOReturnNoDevice;
  if (status == kIOReturnSuccess) {
    std::memcpy(output, bytes.data(), bytes.size());
    *outputSize = bytes.size();
  }
  return status;
}

kern_return_t RemoteTransport::copyProperties(const std::string& className,
                                              std::optional<PropertyValue>* properties) {
  std::string reply;
  kern_return_t asked =
      impl_->ask(wire::Writer().u8(wire::kProperties).text(className).payload(), &reply);
  if (asked != kIOReturnSuccess) return asked;
  wire::Reader in(reply);
  kern_return_t status = in.i32();
  bool has = in.u8() != 0;
  std::optional<PropertyValue> value;
  if (has) value = in.value();
  if (!in.ok()) return kIOReturnNoDevice;
  *properties = std::move(value);
  return status;
}

std::optional<PropertyValue> RemoteTransport::copyPowerSources() {
  std::string reply;
  if (impl_->ask(wire::Writer().u8(wire::kPowerSources).payload(), &reply) != 0) {
    return std::nullopt;
  }
  wire::Reader in(reply);
  if (in.u8() == 0) return std::nullopt;
  PropertyValue value = in.value();
  if (!in.ok()) return std::nullopt;
  return value;
}

int RemoteTransport::registerPower() {
  // Messages get a connection of their own, so that they never interleave
  // with the replies of the request connection.
  wire::Deadline deadline(impl_->limit);
  kern_return_t status = kIOReturnNoDevice;
  int fd = connectTo(impl_->path, deadline, &status);
  if (fd < 0) return -1;
  std::string reply;
  if (wire::sendFrame(fd, wire::Writer().u8(wire::kRegisterPower).payload(), deadline) !=
          wire::Io::kDone ||
      wire::receiveFrame(fd, &reply, deadline) != wire::Io::kDone) {
    ::close(fd);
    return -1;
  }
  wire::Reader in(reply);
  status = in.i32();
  if (!in.ok() || status != kIOReturnSuccess) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void RemoteTransport::allowPowerChange(int fd, uint64_t notificationID) {
  // A server that went away, or that is too stuck to take 13 bytes in time,
  // has no sleep to hold up; nothing to report.
  wire::Deadline deadline(impl_->limit);
  (void)wire::sendFrame(fd, wire::Writer().u8(wire::kAck).u64(notificationID).payload(), deadline);
}

}  // namespace pf
