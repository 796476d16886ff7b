#include <linux/netlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "uevents.h"

namespace varnelle {
namespace {

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

bool isPowerSupplyEvent(std::string_view datagram) {
  constexpr std::string_view kField = "SUBSYSTEM=power_supply";
  // The header is the first NUL-ended string; the fields follow it.
  size_t at = datagram.find('\0');
  while (at != std::string_view::npos && at + 1 < datagram.size()) {
    const size_t start = at + 1;
    at = datagram.find('\0', start);
    const std::string_view field =
        datagram.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (field == kField) return true;
  }
  return false;
}

int watchPowerSupplyEvents(RunLoop& loop, std::function<void()> prompt) {
  const int fd =
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return errno;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's own events
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  auto handler = std::make_shared<std::function<void()>>(std::move(prompt));
  auto last = std::make_shared<double>(-kLeastPromptSeconds);
  loop.addSource(fd, [fd, handler, last] {
    // Everything waiting is read, so that a burst (a battery and its hook's
    // attributes) is one prompt.
    bool wanted = false;
    char buffer[8192];
    for (;;) {
      sockaddr_nl from{};
      socklen_t fromSize = sizeof from;
      const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (got < 0) {
        if (errno == EINTR) continue;
        // ENOBUFS: the kernel dropped events for want of room; one of them
        // may have been ours.
        if (errno == ENOBUFS) wanted = true;
        break;
      }
      if (from.nl_pid != 0) continue;
      if (isPowerSupplyEvent(std::string_view(buffer, static_cast<size_t>(got)))) wanted = true;
    }
    // A driver that reports every change of charge would prompt many times
    // a second; the one-second steps go on regardless, so a prompt soon
    // after the last one is let go.
    const double now = monotonicSeconds();
    if (!wanted || now - *last < kLeastPromptSeconds) return;
    *last = now;
    (*handler)();
  });
  return 0;
}

}  // namespace varnelle
