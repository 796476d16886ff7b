// os.h on Linux. A port to another system writes its own os_<system>.cpp
// with the calls that os.h names beside each function.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os.h"

bool peerEffectiveUid(int fd, uid_t* uid) {
  // The credentials the peer had when it called connect (socketpair: when
  // the pair was made), like getpeereid.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return false;
  }
  *uid = peer.uid;
  return true;
}

void preventSigpipe(int) {
  // Linux has no per-socket option: every send on it says MSG_NOSIGNAL.
}

ssize_t sendWithoutSigpipe(int fd, const void* data, size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL);
}

int makePipe(int fds[2]) {
  return pipe2(fds, O_CLOEXEC);
}

std::string ownExecutablePath() {
  // The kernel's link to the file this process was started from.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(),
                              "Could not find the helper's own executable");
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut short: ask again with more room
  }
}

std::vector<int> systemTerminatingSignals() {
  // SIGIO (SIGPOLL), which the Mac discards by default, the power and
  // coprocessor signals, and every real-time signal the C library leaves to
  // programs (it keeps the first few for its threads).
  std::vector<int> signals = {SIGIO, SIGPWR, SIGSTKFLT};
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) signals.push_back(signo);
  return signals;
}

const char* smcMachineName() {
  return "simulated Mac";
}
