// What a port's os_<system>.cpp must give: the peer's effective user id on a
// Unix-domain connection, and a pipe whose two ends are closed on exec. The
// no-SIGPIPE send is checked through the control socket (shim), the own
// executable through a child started from it (child_process_test), the
// system's terminating signals against what the system does with each
// (the helper's process_test).
#include "platform/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(OsTest, PeerEffectiveUidOfAConnectedSocketOnly) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  uid_t uid = 12345;
  EXPECT_TRUE(peerEffectiveUid(pair[0], &uid));
  EXPECT_EQ(uid, ::geteuid());
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  EXPECT_FALSE(peerEffectiveUid(pipe[0], &uid)) << "a pipe has no peer credentials";
  ::close(pipe[0]);
  ::close(pipe[1]);
  EXPECT_FALSE(peerEffectiveUid(-1, &uid)) << "no descriptor";
}

TEST(OsTest, MakePipeClosesBothEndsOnExec) {
  int pipe[2];
  ASSERT_EQ(makePipe(pipe), 0);
  for (int end : {0, 1}) {
    const int flags = ::fcntl(pipe[end], F_GETFD);
    ASSERT_GE(flags, 0) << "end " << end;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "end " << end << " would leak into every child";
  }
  ASSERT_EQ(::write(pipe[1], "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(pipe[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x') << "the write end feeds the read end";
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
