/*
 * Gives each socket test an empty /run that only its own mount namespace sees, and provides the
 * client side: connecting to a Unix socket and reading a reply to its end.
 */
#include "tests/support/private_run.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unix_socket.h"

namespace support {

void PrivateRunTest::SetUp() {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the control socket lives at a fixed path, so the test mounts "
                    "a private /run in its own mount namespace";
  }
  // Opened before unshare(), since afterwards this path names the new namespace and the way back
  // would be lost.
  original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
  }
  // Mounts may be shared with the parent namespace; made private first, so that the tmpfs mounted
  // next does not spread to the host.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
}

void PrivateRunTest::TearDown() {
  // Still -1 when SetUp() skipped for want of root: no namespace was left, so none is restored.
  if (original_ >= 0) {
    ::setns(original_, CLONE_NEWNS);
    ::close(original_);
    original_ = -1;
  }
}

int connectTo(const std::string& path) {
  sockaddr_un address;
  if (!unixAddress(path, &address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readToEnd(int fd, int seconds) {
  // The limit holds for each read, not for the whole reply. A read that times out returns -1,
  // which ends the loop just as end of stream does.
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string all;
  char chunk[1024];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
  return all;
}

}  // namespace support
