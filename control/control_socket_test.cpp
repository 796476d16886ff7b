// The control socket with real sockets. vn_listen and vn_request use the fixed
// path /var/run/Varnelle/control.sock, so those tests run as root in a
// private mount namespace with a fresh tmpfs over /run; the host's /run is
// never touched. Peers of other users are child processes that drop to
// their uid before connecting.

#include "control/control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unix_socket.h"
#include "tests/support/private_run.h"

namespace {

constexpr uid_t kDaemonUser = 1234;
constexpr uid_t kThirdUser = 65534;

// The lowest free descriptor number: unchanged after a call that leaks none.
int nextDescriptor() {
  int fd = dup(0);
  close(fd);
  return fd;
}

bool waitReadable(int fd, int milliseconds = 20000) {
  pollfd one{fd, POLLIN, 0};
  return poll(&one, 1, milliseconds) == 1;
}

// Runs `client` in a child process as `uid` (and the same gid, no
// supplementary groups); its result is the child's exit status.
pid_t spawnAs(uid_t uid, const std::function<int()>& client) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                     setresuid(uid, uid, uid) != 0)) {
      _exit(90);
    }
    _exit(client());
  }
  return pid;
}

// The child's exit status, or 100 + the signal that ended it.
int waitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A client of the control socket: sends `request`, optionally ends its side,
// then exits 0 when what came back (up to end of stream) is `expectedReply`.
std::function<int()> client(std::string request, bool closeAfterSending, std::string expectedReply,
                            int patience = 25) {
  return [=] {
    int fd = support::connectTo(kSocketPath);
    if (fd < 0) return 91;
    // A rejected client may find the connection closed before it writes:
    // that is a failed send for it, not a SIGPIPE.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (closeAfterSending) shutdown(fd, SHUT_WR);
    return support::readToEnd(fd, patience) == expectedReply ? 0 : 1;
  };
}

// Each test in its own mount namespace with an empty /run, restored after.
class ControlSocket : public support::PrivateRunTest {
 protected:
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    PrivateRunTest::TearDown();
  }

  int listener_ = -1;
};

TEST_F(ControlSocket, ListenMakesTheDirectoryAndAPrivateNonBlockingSocket) {
  listener_ = vn_listen(kDaemonUser);
  ASSERT_GE(listener_, 0);

  struct stat directory, file;
  ASSERT_EQ(lstat(kSocketDirectory, &directory), 0);
  EXPECT_TRUE(S_ISDIR(directory.st_mode));
  ASSERT_EQ(lstat(kSocketPath, &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_uid, kDaemonUser);
  EXPECT_EQ(file.st_gid, 0u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_TRUE(fcntl(listener_, F_GETFL) & O_NONBLOCK);

  char buffer[64];
  EXPECT_EQ(vn_accept(listener_, kDaemonUser, buffer, sizeof buffer), -1)
      << "no client waiting: returns at once";
}

TEST_F(ControlSocket, ListenReplacesTheSocketOfAnEarlierRun) {
  int earlier = vn_listen(0);
  ASSERT_GE(earlier, 0);
  close(earlier);  // the file stays, as after a daemon's end
  struct stat stale;
  ASSERT_EQ(lstat(kSocketPath, &stale), 0);

  listener_ = vn_listen(kDaemonUser);
  ASSERT_GE(listener_, 0);
  struct stat file;
  ASSERT_EQ(lstat(kSocketPath, &file), 0);
  EXPECT_NE(file.st_ino, stale.st_ino);
  EXPECT_EQ(file.st_uid, kDaemonUser);
  EXPECT_EQ(file.st_gid, 0u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);

  pid_t peer = spawnAs(kDaemonUser, client("ping\n", false, "pong\n"));
  ASSERT_TRUE(waitReadable(listener_));
  char buffer[64];
  int connection = vn_accept(listener_, kDaemonUser, buffer, sizeof buffer);
  ASSERT_GE(connection, 0) << "the new socket is the one that listens";
  EXPECT_STREQ(buffer, "ping\n");
  EXPECT_EQ(vn_send(connection, "pong\n"), 0);
  vn_disconnect(connection);
  EXPECT_EQ(waitFor(peer), 0);
}

// Refused before any socket exists, and left as found: a directory that
// someone else owns or may write is not made safe by changing its mode, since
// whatever they planted in it stays.
TEST_F(ControlSocket, ListenRefusesADirectoryThatIsNotRootsAlone) {
  namespace fs = std::filesystem;
  const std::string elsewhere = "/run/elsewhere";
  auto rootsDirectory = [](mode_t mode) {
    return [mode] {
      mkdir(kSocketDirectory, 0700);
      ASSERT_EQ(chmod(kSocketDirectory, mode), 0);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"symbolic link to a root-owned directory",
       [&] {
         fs::create_directory(elsewhere);
         fs::create_directory_symlink(elsewhere, kSocketDirectory);
       }},
      {"regular file", [] { close(open(kSocketDirectory, O_CREAT | O_WRONLY, 0644)); }},
      {"directory owned by another user",
       [] {
         mkdir(kSocketDirectory, 0755);
         ASSERT_EQ(chown(kSocketDirectory, kDaemonUser, 0), 0);
       }},
      {"root's, writable by its group", rootsDirectory(0775)},
      {"root's, writable by others", rootsDirectory(0757)},
      {"root's, writable by everyone with the sticky bit", rootsDirectory(01777)},
  };
  for (const Case& c : cases) {
    fs::remove_all(kSocketDirectory);
    fs::remove_all(elsewhere);
    c.prepare();
    struct stat before;
    ASSERT_EQ(lstat(kSocketDirectory, &before), 0) << c.name;
    int descriptors = nextDescriptor();
    EXPECT_EQ(vn_listen(kDaemonUser), -1) << c.name;
    EXPECT_EQ(nextDescriptor(), descriptors) << c.name << ": no socket left open";
    EXPECT_FALSE(fs::exists(fs::symlink_status(kSocketPath))) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere + "/control.sock")) << c.name;
    struct stat after;
    ASSERT_EQ(lstat(kSocketDirectory, &after), 0) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name << ": left as found";
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name << ": left as found";
  }
}

// The directory ends root's with mode 0755 and the socket the served user's
// with 0600, whatever the umask the daemon was started with and whatever mode
// an earlier run or an administrator left on a root-owned directory; the
// served user can then reach the socket.
TEST_F(ControlSocket, ListenLeavesTheDirectory0755AndTheSocket0600WhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    int existing;  // the directory's mode before, or -1 for none
  };
  const Case cases[] = {
      {"made under umask 077", 077, -1},
      {"made under umask 0", 0, -1},
      {"made under umask 022", 022, -1},
      {"left at 0700 by an earlier run under umask 077", 022, 0700},
      {"0750", 077, 0750},
      {"0555", 022, 0555},
      {"0711", 022, 0711},
      {"0755 with the set-group-id bit", 022, 02755},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(kSocketDirectory);
    if (c.existing >= 0) {
      ASSERT_EQ(mkdir(kSocketDirectory, 0700), 0) << c.name;
      ASSERT_EQ(chmod(kSocketDirectory, static_cast<mode_t>(c.existing)), 0) << c.name;
    }
    mode_t outer = umask(c.umask);
    int listener = vn_listen(kDaemonUser);
    mode_t afterwards = umask(outer);
    ASSERT_GE(listener, 0) << c.name;
    EXPECT_EQ(afterwards, c.umask) << c.name << ": the process's umask is put back";

    struct stat directory, file;
    ASSERT_EQ(lstat(kSocketDirectory, &directory), 0) << c.name;
    EXPECT_EQ(directory.st_uid, 0u) << c.name;
    EXPECT_EQ(directory.st_mode & 07777, 0755u) << c.name;
    ASSERT_EQ(lstat(kSocketPath, &file), 0) << c.name;
    EXPECT_TRUE(S_ISSOCK(file.st_mode)) << c.name;
    EXPECT_EQ(file.st_uid, kDaemonUser) << c.name;
    EXPECT_EQ(file.st_gid, 0u) << c.name;
    EXPECT_EQ(file.st_mode & 07777, 0600u) << c.name;

    // A served user who cannot reach the socket ends with 91 at once.
    pid_t peer = spawnAs(kDaemonUser, client("ping\n", false, "pong\n"));
    char buffer[64];
    int connection =
        waitReadable(listener, 5000) ? vn_accept(listener, kDaemonUser, buffer, sizeof buffer) : -1;
    if (connection >= 0) {
      EXPECT_EQ(vn_send(connection, "pong\n"), 0) << c.name;
      vn_disconnect(connection);
    }
    EXPECT_EQ(waitFor(peer), 0) << c.name << ": the served user got no reply";
    close(listener);
  }
}

// Runs vn_listen(kDaemonUser) in a traced child and calls `afterBind` once
// the child's bind has returned, before it goes on: the moment at which a
// user who could write the directory would swap the new socket file for a
// link. The child's exit status is 0 when vn_listen gave a listener, 1 when it
// refused; -1 when the child could not be traced.
int listenSwappingAfterBind(const std::function<void()>& afterBind) {
  pid_t child = fork();
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(90);
    raise(SIGSTOP);
    _exit(vn_listen(kDaemonUser) >= 0 ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  long entered = -1;  // the system call whose exit comes next
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, signal) != 0 ||
        waitpid(child, &status, 0) != child) {
      return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
    signal = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // an ordinary signal: passed on
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) return -1;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      entered = static_cast<long>(info.entry.nr);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && entered == SYS_bind && info.exit.rval == 0) {
      afterBind();
      entered = -1;
    }
  }
}

TEST_F(ControlSocket, ListenNeverChangesAFileThatALinkInTheSocketsPlacePointsTo) {
  const char* target = "/run/roots-file";
  int made = open(target, O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(made, 0);
  close(made);
  ASSERT_EQ(chmod(target, 0644), 0);

  bool swapped = false;
  int result = listenSwappingAfterBind(
      [&] { swapped = unlink(kSocketPath) == 0 && symlink(target, kSocketPath) == 0; });
  if (result == -1) GTEST_SKIP() << "cannot trace a child process here";
  ASSERT_TRUE(swapped) << "the socket file was not replaced by a link";

  struct stat file;
  ASSERT_EQ(stat(target, &file), 0);
  EXPECT_EQ(file.st_uid, 0u) << "the link was followed: root's file was given to the user";
  EXPECT_EQ(file.st_mode & 07777, 0644u) << "the link was followed: root's file changed mode";
  EXPECT_EQ(result, 1) << "a link in the socket's place is not served on";
}

// One connection per case against a listener for kDaemonUser. The socket
// file is opened to everyone here so that a third user can connect at all
// and only vn_accept's peer check stands in its way.
TEST_F(ControlSocket, AcceptChecksThePeerAndReadsOneLine) {
  struct Case {
    const char* name;
    uid_t peer;
    std::string sent;
    bool closeAfterSending;
    bool accepted;
    std::string line;  // the buffer's text when accepted
  };
  const Case cases[] = {
      {"root, whatever the daemon's user", 0, "{\"action\":\"status\"}\n", false, true,
       "{\"action\":\"status\"}\n"},
      {"the daemon's user", kDaemonUser, "{\"action\":\"off\"}\n", false, true,
       "{\"action\":\"off\"}\n"},
      {"a third user", kThirdUser, "{\"action\":\"off\"}\n", false, false, ""},
      {"closes without a newline", 0, "{\"action\"", true, false, ""},
      {"connects and closes at once", kDaemonUser, "", true, false, ""},
      {"two lines: only the first is read", 0, "first\nsecond", false, true, "first\n"},
  };
  listener_ = vn_listen(kDaemonUser);
  ASSERT_GE(listener_, 0);
  ASSERT_EQ(chmod(kSocketPath, 0666), 0);

  for (const Case& c : cases) {
    std::string reply = c.accepted ? "reply\n" : "";  // a rejected client gets none
    pid_t peer = spawnAs(c.peer, client(c.sent, c.closeAfterSending, reply));
    ASSERT_TRUE(waitReadable(listener_)) << c.name;
    char buffer[256];
    int connection = vn_accept(listener_, kDaemonUser, buffer, sizeof buffer);
    if (!c.accepted) {
      EXPECT_EQ(connection, -1) << c.name;
      if (connection >= 0) vn_disconnect(connection);
    } else {
      ASSERT_GE(connection, 0) << c.name;
      EXPECT_EQ(std::string(buffer), c.line) << c.name;
      if (c.sent.size() > c.line.size()) {
        // What followed the newline is still in the socket, not consumed.
        std::string rest = c.sent.substr(c.line.size());
        char after[64] = {};
        ASSERT_TRUE(waitReadable(connection)) << c.name;
        EXPECT_EQ(recv(connection, after, sizeof after - 1, MSG_PEEK | MSG_DONTWAIT),
                  static_cast<ssize_t>(rest.size()))
            << c.name;
        EXPECT_EQ(std::string(after), rest) << c.name;
      }
      EXPECT_EQ(vn_send(connection, "reply\n"), 0) << c.name;
      vn_disconnect(connection);
    }
    EXPECT_EQ(waitFor(peer), 0) << c.name << ": the client saw " << (c.accepted ? "" : "no ")
                                << "reply";
  }
}

// A desktop's worth of clients asking at one moment all find room in the
// queue (a full queue refuses a non-blocking connect with EAGAIN), and
// vn_accept_next tells a refused client from the end of the queue.
TEST_F(ControlSocket, TheQueueHoldsADesktopsWorthOfClientsAndTheEndIsTold) {
  listener_ = vn_listen(kDaemonUser);
  ASSERT_GE(listener_, 0);
  constexpr int kClients = 50;
  std::vector<int> clients;
  sockaddr_un address{};
  ASSERT_TRUE(unixAddress(kSocketPath, &address));
  for (int i = 0; i < kClients; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << "client " << i << ": " << std::strerror(errno);
    // Every other one sends nothing and ends: refused, with more behind it.
    if (i % 2 == 0) {
      send(fd, "{}\n", 3, MSG_NOSIGNAL);
    } else {
      shutdown(fd, SHUT_WR);
    }
  }
  int served = 0;
  int refused = 0;
  for (;;) {
    char buffer[64];
    bool waiting = false;
    const int connection = vn_accept_next(listener_, kDaemonUser, buffer, sizeof buffer, &waiting);
    if (!waiting) {
      EXPECT_EQ(connection, -1);
      break;
    }
    if (connection < 0) {
      ++refused;
      continue;
    }
    ++served;
    vn_disconnect(connection);
  }
  EXPECT_EQ(served, kClients / 2);
  EXPECT_EQ(refused, kClients / 2);
  for (int fd : clients) close(fd);
}

// A client that sends its line in pieces: `pieces` of it, `gap` seconds
// apart, then waits for a reply like `client`.
std::function<int()> tricklingClient(std::vector<std::string> pieces, double gap,
                                     std::string expectedReply) {
  return [=] {
    int fd = support::connectTo(kSocketPath);
    if (fd < 0) return 91;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) usleep(static_cast<useconds_t>(gap * 1e6));
      if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
    }
    return support::readToEnd(fd, 5) == expectedReply ? 0 : 1;
  };
}

TEST_F(ControlSocket, AcceptWaitsBrieflyForTheRestOfALine) {
  listener_ = vn_listen(0);
  ASSERT_GE(listener_, 0);
  // A loaded machine may deliver an honest line in two parts.
  pid_t peer = spawnAs(0, tricklingClient({"{\"action\":", "\"status\"}\n"}, 0.1, "reply\n"));
  ASSERT_TRUE(waitReadable(listener_));
  char buffer[64];
  int connection = vn_accept(listener_, 0, buffer, sizeof buffer);
  ASSERT_GE(connection, 0);
  EXPECT_EQ(std::string(buffer), "{\"action\":\"status\"}\n");
  EXPECT_EQ(vn_send(connection, "reply\n"), 0);
  vn_disconnect(connection);
  EXPECT_EQ(waitFor(peer), 0);
}

TEST_F(ControlSocket, AcceptGivesUpOnALineThatTrickles) {
  listener_ = vn_listen(0);
  ASSERT_GE(listener_, 0);
  // One byte every 0.4 s: each read would finish well inside the 2 s
  // time-out, so only a deadline for the whole line stops the client from
  // holding the daemon's one thread for the 12 s the line takes — or, with a
  // client that never stops, for ever.
  std::vector<std::string> bytes;
  for (char c : std::string("{\"action\":\"status\"}         \n")) bytes.emplace_back(1, c);
  pid_t peer = spawnAs(0, tricklingClient(bytes, 0.4, ""));
  ASSERT_TRUE(waitReadable(listener_));
  char buffer[64];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vn_accept(listener_, 0, buffer, sizeof buffer), -1);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(waited, 8.0) << "the accept waited for the whole trickle";
  EXPECT_EQ(waitFor(peer), 0) << "closed without a reply";
}

TEST_F(ControlSocket, AcceptGivesUpOnAClientThatStopsSendingMidLine) {
  listener_ = vn_listen(0);
  ASSERT_GE(listener_, 0);
  // The client holds its connection open for 25 s after half a line.
  pid_t peer = spawnAs(0, client("{\"act", false, "", 25));
  ASSERT_TRUE(waitReadable(listener_));
  char buffer[64];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vn_accept(listener_, 0, buffer, sizeof buffer), -1);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(waited, 20.0) << "read without a time-out";
  EXPECT_EQ(waitFor(peer), 0) << "closed without a reply";
}

TEST_F(ControlSocket, RequestRoundTrip) {
  listener_ = vn_listen(0);
  ASSERT_GE(listener_, 0);
  std::string seen;
  std::thread server([&] {
    if (!waitReadable(listener_)) return;
    char line[256];
    int connection = vn_accept(listener_, 0, line, sizeof line);
    if (connection < 0) return;
    seen = line;
    vn_send(connection, "{\"phase\":\"charge\"}\n");
    vn_disconnect(connection);
  });
  char reply[4096];
  int32_t length = vn_request("{\"action\":\"status\"}\n", reply, sizeof reply);
  server.join();
  EXPECT_EQ(seen, "{\"action\":\"status\"}\n");
  EXPECT_EQ(length, 19);
  EXPECT_STREQ(reply, "{\"phase\":\"charge\"}\n");
}

TEST_F(ControlSocket, RequestFailsWithoutACompleteReply) {
  char reply[16];
  EXPECT_EQ(vn_request("{\"action\":\"status\"}\n", reply, sizeof reply), -1)
      << "no daemon listening";

  struct Case {
    const char* name;
    const char* answer;
  };
  for (Case c : {Case{"closed without a reply", ""}, Case{"no newline", "{\"phase\""},
                 Case{"longer than the buffer", "{\"phase\":\"charge\"}\n"}}) {
    int listener = vn_listen(0);
    ASSERT_GE(listener, 0) << c.name;
    std::thread server([&] {
      if (!waitReadable(listener)) return;
      char line[256];
      int connection = vn_accept(listener, 0, line, sizeof line);
      if (connection < 0) return;
      vn_send(connection, c.answer);
      vn_disconnect(connection);
    });
    EXPECT_EQ(vn_request("{\"action\":\"status\"}\n", reply, sizeof reply), -1) << c.name;
    server.join();
    close(listener);
  }
}

// read_line and vn_send need no fixed path: a socket pair serves.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  int ours() const { return fds[0]; }
  int theirs() const { return fds[1]; }
  void closeTheirs() {
    close(fds[1]);
    fds[1] = -1;
  }
};

TEST(ReadLine, HoldsAtMostCapacityMinusOneBytesWithTheNewline) {
  struct Case {
    const char* name;
    std::string sent;
    int32_t capacity;
    int32_t expected;  // the line's length, or -1
  };
  const Case cases[] = {
      {"exactly capacity - 1 with its newline", std::string(14, 'a') + "\n", 16, 15},
      {"one byte more", std::string(15, 'a') + "\n", 16, -1},
      {"an empty line", "\n", 16, 1},
      {"end of stream before the newline", "abc", 16, -1},
      {"only the first line", "ab\ncd", 16, 3},
      {"no room for anything but the NUL", "\n", 1, -1},
      {"no buffer at all", "\n", 0, -1},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    ASSERT_EQ(write(pair.theirs(), c.sent.data(), c.sent.size()),
              static_cast<ssize_t>(c.sent.size()));
    pair.closeTheirs();
    char buffer[32];
    std::memset(buffer, 'X', sizeof buffer);
    int32_t length = read_line(pair.ours(), buffer, c.capacity);
    EXPECT_EQ(length, c.expected) << c.name;
    if (length > 0) {
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), c.sent.substr(0, length))
          << c.name;
      EXPECT_EQ(buffer[length], '\0') << c.name;
      std::string rest = c.sent.substr(static_cast<size_t>(length));
      char after[32] = {};
      EXPECT_EQ(read(pair.ours(), after, sizeof after - 1), static_cast<ssize_t>(rest.size()))
          << c.name << ": bytes after the newline stay in the socket";
    }
    if (c.capacity <= 1) {
      EXPECT_EQ(buffer[0], 'X') << c.name << ": nothing written";
    }
  }
}

// Only the daemon's request line has a deadline for the whole line: a reply
// that comes in parts, the last well after the request line's 0.5 s, is
// still read whole, each byte within the 2 s time-out of its own read.
TEST(ReadLine, WaitsForEachByteNotForTheWholeLine) {
  SocketPair pair;
  timeout(pair.ours());
  std::thread daemon([&] {
    EXPECT_EQ(write(pair.theirs(), "{\"phase\"", 8), 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(write(pair.theirs(), ":\"charge\"}\n", 11), 11);
  });
  char buffer[64] = {};
  const int32_t length = read_line(pair.ours(), buffer, sizeof buffer);
  daemon.join();
  EXPECT_EQ(length, 19);
  EXPECT_STREQ(buffer, "{\"phase\":\"charge\"}\n");
}

TEST(Send, WritesTheWholeTextAndNothingForAnEmptyOne) {
  SocketPair pair;
  EXPECT_EQ(vn_send(pair.ours(), ""), 0);
  char byte;
  EXPECT_EQ(recv(pair.theirs(), &byte, 1, MSG_DONTWAIT), -1) << "nothing was written";

  // Far more than a socket buffer holds, so it takes many partial writes.
  std::string big(4 << 20, 'v');
  big.back() = '\n';
  std::string received;
  std::thread reader([&] { received = support::readToEnd(pair.theirs(), 20); });
  EXPECT_EQ(vn_send(pair.ours(), big.c_str()), 0);
  shutdown(pair.ours(), SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), big.size());
  EXPECT_EQ(received, big);
}

TEST(Send, FailsWithoutSigpipeWhenThePeerHasGone) {
  // In a child with SIGPIPE at its default action, which would kill it.
  pid_t child = fork();
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) _exit(2);
    close(fds[1]);
    _exit(vn_send(fds[0], "{\"action\":\"status\"}\n") == -1 ? 0 : 1);
  }
  int status = waitFor(child);
  EXPECT_NE(status, 100 + SIGPIPE) << "killed by SIGPIPE";
  EXPECT_EQ(status, 0) << "vn_send did not report the failure";
}

}  // namespace
