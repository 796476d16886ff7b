// A notification port's source, attached the way the shim attaches it, is
// served by the process's main run loop: the loop the daemon and the guards
// run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "iokit/iokit.h"
#include "platform/runloop.h"

namespace {

TEST(RunLoopSource, AttachesToTheMainLoop) {
  EXPECT_EQ(CFRunLoopGetMain(), &mainRunLoop());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int calls = 0;
  RunLoopSource source{fds[0], [&] {
                         ++calls;
                         char byte;
                         EXPECT_EQ(::read(fds[0], &byte, 1), 1);
                       }};
  CFRunLoopAddSource(CFRunLoopGetMain(), &source, kCFRunLoopCommonModes);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // Passes until the handler ran, within a limit generous for a loaded machine.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (calls == 0 && std::chrono::steady_clock::now() < end) mainRunLoop().runOnce(0.5);
  EXPECT_EQ(calls, 1);
  mainRunLoop().removeSource(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
