// The control socket's primitives: the listening socket with its directory,
// owner and mode; one accepted connection per request with its peer check;
// line framing; the client's one-request round trip. Every connection reads
// and writes with 2-second time-outs per call, so no client can hold the
// daemon's main thread for longer than that per byte.
//
// The peer's effective uid and the no-SIGPIPE writes differ between systems
// and come from os.h; everything else here is POSIX.

#include "control/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/os.h"
#include "platform/unix_socket.h"

namespace {

// The control socket's address; its whole size is passed to bind and connect.
sockaddr_un address() {
  sockaddr_un result;
  unixAddress(kSocketPath, &result);  // a fixed path that always fits
  return result;
}

// kSocketPath's last component, looked up relative to the open directory.
constexpr const char* kSocketName = "control.sock";

}  // namespace

int32_t vn_listen(uint32_t uid) {
  // Usually exists already. mkdir's mode passes through the umask (a daemon
  // started under umask 077 would lock the served user out), so the mode is
  // set exactly below, on this run and on every later one.
  mkdir(kSocketDirectory, 0755);
  // Held open rather than looked up again, so the checks, the mode and the
  // socket file's owner all concern the same directory; a symbolic link in
  // its place is not followed but refused. (bind alone goes by the path: the
  // Mac has no bind relative to a directory, and /var/run is root's alone.)
  int directory = open(kSocketDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return -1;
  // Only a directory that root owns and nobody else can write may hold a
  // socket that root's daemon trusts: anyone who can write it can put a link
  // in the socket's place at any moment. Such a directory is refused, not
  // corrected, since whoever could write it may already have planted
  // something there; a root-owned one with any other mode gets 0755.
  struct stat found;
  if (fstat(directory, &found) != 0 || !S_ISDIR(found.st_mode) || found.st_uid != 0 ||
      (found.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      ((found.st_mode & 07777) != 0755 && fchmod(directory, 0755) != 0)) {
    close(directory);
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    close(directory);
    return -1;
  }
  sockaddr_un where = address();
  unlinkat(directory, kSocketName, 0);  // left by an earlier run
  // The socket file is created by bind with its mode from the umask, here
  // 0600 from the first moment: no chmod through the path, which could reach
  // whatever stood there by then. The umask is the process's, so it is put
  // back at once; it only ever takes permissions away from a file made
  // meanwhile. (fchmod on the socket before bind would do on Linux, but not
  // on the Mac.)
  mode_t umaskBefore = umask(0177);
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
  umask(umaskBefore);
  // The owner is changed without following a link: whatever stands at the
  // path is changed itself, never a file it points to, and is then refused
  // unless it is a socket with exactly the mode asked for.
  struct stat file;
  if (bound != 0 || fchownat(directory, kSocketName, uid, 0, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(directory, kSocketName, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(file.st_mode) ||
      (file.st_mode & 07777) != 0600 || listen(fd, kListenBacklog) != 0) {
    close(fd);
    close(directory);
    return -1;
  }
  close(directory);
  // Accepting must never wait for a client: the service takes clients until
  // the queue is empty.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
  return fd;
}

namespace {

// The whole request line must arrive within this long of the accept. The
// daemon reads it on its only thread: with nothing but the 2 s time-out of
// each one-byte read, a client trickling a byte every second or so would
// hold the loop — no control step, no watchdog gate, no sleep handling — for
// as long as it liked. Honest clients write their line in one go right after
// connecting, so it is normally there before the accept.
constexpr std::chrono::milliseconds kRequestLineBudget{500};

// No deadline for the whole line: each read waits as long as the socket's
// own time-out lets it.
constexpr std::chrono::milliseconds kNoLineBudget{-1};

// read_line, and with a `budget` of zero or more, that long from the call
// for the whole line: each byte is waited for only as long as is left.
int32_t read_line_within(int fd, char* buffer, int32_t capacity, std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  if (buffer == nullptr) return -1;
  const Clock::time_point deadline = Clock::now() + budget;
  // One byte per read, so nothing after the newline is taken from the socket;
  // capacity - 1 bytes at most, so the NUL always fits.
  int32_t position = 0;
  while (position < capacity - 1) {
    if (budget >= std::chrono::milliseconds::zero()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ready{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return -1;
    }
    if (read(fd, buffer + position, 1) != 1) return -1;
    ++position;
    if (buffer[position - 1] == '\n') {
      buffer[position] = '\0';
      return position;
    }
  }
  return -1;
}

}  // namespace

int32_t vn_accept(int32_t listener, uint32_t uid, char* buffer, int32_t capacity) {
  bool waiting = false;
  return vn_accept_next(listener, uid, buffer, capacity, &waiting);
}

int32_t vn_accept_next(int32_t listener, uint32_t uid, char* buffer, int32_t capacity,
                       bool* waiting) {
  int fd = accept(listener, nullptr, nullptr);
  // A client that went away before it was taken (ECONNABORTED, EPROTO) or
  // an interrupted call leaves others behind it; any other failure (an
  // empty queue above all) ends the caller's turn.
  *waiting = fd >= 0 || errno == ECONNABORTED || errno == EPROTO || errno == EINTR;
  if (fd < 0) return -1;
  // The accepted socket may be blocking whatever the listener is (it is on
  // Linux); the request line gets one short deadline of its own.
  uid_t peer = 0;
  if (!peerEffectiveUid(fd, &peer) || (peer != uid && peer != 0)) {
    close(fd);
    return -1;
  }
  timeout(fd);
  if (read_line_within(fd, buffer, capacity, kRequestLineBudget) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void timeout(int32_t fd) {
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  preventSigpipe(fd);
}

int32_t read_line(int32_t fd, char* buffer, int32_t capacity) {
  return read_line_within(fd, buffer, capacity, kNoLineBudget);
}

int32_t vn_send(int32_t fd, const char* text) {
  if (text == nullptr) return -1;
  size_t remaining = std::strlen(text);
  while (remaining > 0) {
    ssize_t written = sendWithoutSigpipe(fd, text, remaining);
    if (written <= 0) return -1;
    text += written;
    remaining -= static_cast<size_t>(written);
  }
  return 0;
}

void vn_disconnect(int32_t fd) {
  close(fd);
}

int32_t vn_request(const char* text, char* buffer, int32_t capacity) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeout(fd);
  sockaddr_un where = address();
  if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      vn_send(fd, text) != 0) {
    close(fd);
    return -1;
  }
  int32_t length = read_line(fd, buffer, capacity);
  close(fd);
  return length;
}
