// The remote backend: every question goes to `varnelle-sim serve` over its
// Unix socket as one request frame and comes back as one reply frame.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "backend.h"
#include "wire.h"

namespace pf {
namespace {

constexpr int kReplySeconds = 10;

int connectTo(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{kReplySeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

}  // namespace

struct RemoteBackend::Impl {
  std::string path;
  std::mutex lock;
  int fd = -1;
  pid_t owner = 0;  // the process that made `fd`; a forked child makes its own

  void drop() {
    if (fd >= 0 && owner == ::getpid()) ::close(fd);
    fd = -1;
  }

  // One request, one reply. A connection that was already in use may have
  // been left by a server that restarted since: then one fresh attempt.
  std::optional<std::string> ask(const std::string& request) {
    std::lock_guard<std::mutex> guard(lock);
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = fd >= 0 && owner == ::getpid();
      if (!reused) {
        fd = connectTo(path);
        owner = ::getpid();
        if (fd < 0) return std::nullopt;
      }
      std::string reply;
      if (wire::sendFrame(fd, request) && wire::receiveFrame(fd, &reply)) return reply;
      drop();
      if (!reused) break;
    }
    return std::nullopt;
  }
};

RemoteBackend::RemoteBackend(std::string path) : impl_(new Impl) {
  impl_->path = std::move(path);
}

RemoteBackend::~RemoteBackend() {
  impl_->drop();
  delete impl_;
}

bool RemoteBackend::serviceExists(const std::string& className) {
  auto reply = impl_->ask(wire::Writer().u8(wire::kService).text(className).payload());
  if (!reply) return false;
  wire::Reader in(*reply);
  uint8_t present = in.u8();
  return in.ok() && present != 0;
}

kern_return_t RemoteBackend::openService(const std::string& className) {
  auto reply = impl_->ask(wire::Writer().u8(wire::kOpen).text(className).payload());
  if (!reply) return kIOReturnNoDevice;
  wire::Reader in(*reply);
  kern_return_t status = in.i32();
  return in.ok() ? status : kIOReturnNoDevice;
}

kern_return_t RemoteBackend::callStructMethod(uint32_t selector, const void* input,
                                              size_t inputSize, void* output, size_t* outputSize) {
  auto reply = impl_->ask(wire::Writer()
                              .u8(wire::kCall)
                              .u32(selector)
                              .bytes(input, inputSize)
                              .u32(static_cast<uint32_t>(*outputSize))
                              .payload());
  if (!reply) return kIOReturnNoDevice;
  wire::Reader in(*reply);
  kern_return_t status = in.i32();
  std::string bytes = in.bytes();
  if (!in.ok() || bytes.size() > *outputSize) return kIOReturnNoDevice;
  if (status == kIOReturnSuccess) {
    std::memcpy(output, bytes.data(), bytes.size());
    *outputSize = bytes.size();
  }
  return status;
}

kern_return_t RemoteBackend::copyProperties(const std::string& className,
                                            std::optional<PropertyValue>* properties) {
  auto reply = impl_->ask(wire::Writer().u8(wire::kProperties).text(className).payload());
  if (!reply) return kIOReturnNoDevice;
  wire::Reader in(*reply);
  kern_return_t status = in.i32();
  bool has = in.u8() != 0;
  std::optional<PropertyValue> value;
  if (has) value = in.value();
  if (!in.ok()) return kIOReturnNoDevice;
  *properties = std::move(value);
  return status;
}

std::optional<PropertyValue> RemoteBackend::copyPowerSources() {
  auto reply = impl_->ask(wire::Writer().u8(wire::kPowerSources).payload());
  if (!reply) return std::nullopt;
  wire::Reader in(*reply);
  if (in.u8() == 0) return std::nullopt;
  PropertyValue value = in.value();
  if (!in.ok()) return std::nullopt;
  return value;
}

int RemoteBackend::registerPower() {
  // Messages get a connection of their own, so that they never interleave
  // with the replies of the request connection.
  int fd = connectTo(impl_->path);
  if (fd < 0) return -1;
  std::string reply;
  if (!wire::sendFrame(fd, wire::Writer().u8(wire::kRegisterPower).payload()) ||
      !wire::receiveFrame(fd, &reply)) {
    ::close(fd);
    return -1;
  }
  wire::Reader in(reply);
  kern_return_t status = in.i32();
  if (!in.ok() || status != kIOReturnSuccess) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void RemoteBackend::allowPowerChange(int fd, uint64_t notificationID) {
  // A server that went away has no sleep to hold up; nothing to report.
  (void)wire::sendFrame(fd, wire::Writer().u8(wire::kAck).u64(notificationID).payload());
}

}  // namespace pf
