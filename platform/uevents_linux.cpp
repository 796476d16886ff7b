#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/uevents.h"

namespace varnelle {
namespace {

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

constexpr std::string_view kSubsystemField{"SUBSYSTEM=power_supply\0", 23};

sock_filter statement(uint16_t code, uint32_t k) {
  return sock_filter{code, 0, 0, k};
}
sock_filter jump(uint16_t code, uint32_t k, uint8_t whenTrue, uint8_t whenFalse) {
  return sock_filter{code, whenTrue, whenFalse, k};
}

// The filter of uevents.h in classic BPF, which has no loops: one unrolled
// look per header byte for its NUL, each setting X to where the subsystem
// field begins, then one comparison of the field (big-endian words, as BPF
// loads them).
std::vector<sock_filter> powerSupplyProgram() {
  constexpr uint32_t kPass = 0xffffffffu;  // the whole datagram
  std::vector<sock_filter> program;
  for (uint32_t i = 0; i < kFilterScanBytes; ++i) {
    const auto left = static_cast<uint32_t>(4 * (kFilterScanBytes - i) - 2);  // to the compare
    program.push_back(statement(BPF_LD | BPF_B | BPF_ABS, i));
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2));
    program.push_back(statement(BPF_LDX | BPF_W | BPF_IMM, 2 * i + 17));
    program.push_back(statement(BPF_JMP | BPF_JA, left - 1));
  }
  // No NUL within reach: let it through.
  program.push_back(statement(BPF_RET | BPF_K, kPass));
  // The comparison, with X at the field: five words, a half-word, the NUL.
  struct Piece {
    uint16_t size;
    uint32_t offset;
    uint32_t value;
  };
  std::vector<Piece> pieces;
  auto bytes = [](size_t at, size_t count) {
    uint32_t value = 0;
    for (size_t k = 0; k < count; ++k)
      value = (value << 8) | static_cast<unsigned char>(kSubsystemField[at + k]);
    return value;
  };
  for (uint32_t at = 0; at < 20; at += 4) pieces.push_back({BPF_W, at, bytes(at, 4)});
  pieces.push_back({BPF_H, 20, bytes(20, 2)});
  pieces.push_back({BPF_B, 22, 0});
  for (size_t k = 0; k < pieces.size(); ++k) {
    // Each failed comparison jumps to the drop at the end: past the pieces
    // still to come (two instructions each) and the pass.
    const auto toDrop = static_cast<uint8_t>(2 * (pieces.size() - k - 1) + 1);
    program.push_back(statement(BPF_LD | pieces[k].size | BPF_IND, pieces[k].offset));
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, pieces[k].value, 0, toDrop));
  }
  program.push_back(statement(BPF_RET | BPF_K, kPass));
  program.push_back(statement(BPF_RET | BPF_K, 0));
  return program;
}

}  // namespace

int attachPowerSupplyFilter(int fd) {
  std::vector<sock_filter> program = powerSupplyProgram();
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0 ? 0 : errno;
}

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
  attachPowerSupplyFilter(fd);  // refused: every event is looked at here instead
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
