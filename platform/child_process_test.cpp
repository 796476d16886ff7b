// Starting the hardware test's guard: the argument list, the exit status,
// a program path that is a file path and never a PATH search, launch
// errors that name the program, a fresh signal state in the child, and the
// program's own file as the one to start.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/os.h"
#include "tests/support/child_process_testing.h"

namespace {

TEST(ChildProcessTest, PassesOneArgumentAndReportsExitStatus) {
  support::TempDir scratch;
  const std::string guard =
      script(scratch, "guard", "echo \"$#:$1:READY\"\nexit ${CHILD_STATUS:-0}");
  for (int status : {0, 1, 7}) {
    ::setenv("CHILD_STATUS", std::to_string(status).c_str(), 1);
    ChildProcess child(guard, "--deadline");
    EXPECT_EQ(child.readAvailable(), "1:--deadline:READY\n") << "status " << status;
    EXPECT_EQ(child.wait(), status) << "status " << status;
  }
  ::unsetenv("CHILD_STATUS");
}

TEST(ChildProcessTest, EndOfOutputWithoutWordReadsEmpty) {
  support::TempDir scratch;
  ChildProcess child(script(scratch, "silent", "exit 1"), "--deadline");
  EXPECT_EQ(child.readAvailable(), "");
  EXPECT_EQ(child.wait(), 1);
}

TEST(ChildProcessTest, ProgramPathIsAFilePathNeverSearched) {
  support::TempDir scratch;
  script(scratch, "guard", "echo READY");
  support::TempDir elsewhere;
  const char* oldPath = ::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  // The scratch directory is on PATH: a PATH search would find "guard".
  ::setenv("PATH", (scratch.path() + ":" + savedPath).c_str(), 1);

  struct Case {
    std::string cwd, program;
    bool launches;
  };
  const Case cases[] = {
      {scratch.path(), "./guard", true},
      {scratch.path(), "guard", true},  // relative: taken from the current directory
      {elsewhere.path(), scratch.path() + "/guard", true},
      {elsewhere.path(), "guard", false},  // a bare name is not looked up in PATH
      {elsewhere.path(), "", false},
  };
  for (const auto& c : cases) {
    inDirectory(c.cwd, [&] {
      try {
        ChildProcess child(c.program, "--deadline");
        EXPECT_TRUE(c.launches) << "launched: [" << c.program << "] in " << c.cwd;
        EXPECT_EQ(child.readAvailable(), "READY\n") << c.program;
        EXPECT_EQ(child.wait(), 0) << c.program;
      } catch (const std::system_error& error) {
        EXPECT_FALSE(c.launches) << "failed: [" << c.program << "] " << error.what();
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << c.program;
        // Readable: names the program and carries the platform's own text.
        EXPECT_EQ(std::string(error.what()),
                  "Could not launch " + c.program + ": No such file or directory")
            << c.program;
      }
    });
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}

TEST(ChildProcessTest, NotExecutableIsALaunchError) {
  support::TempDir scratch;
  const std::string file = script(scratch, "guard", "echo READY");
  ::chmod(file.c_str(), 0644);
  try {
    ChildProcess child(file, "--deadline");
    ADD_FAILURE() << "launched a file without execute permission";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::permission_denied);
  }
}

// A child starts with the signal state of a fresh process: neither a signal
// the parent holds for its run loop nor the SIGPIPE it ignores may be kept
// from the child's default action.
TEST(ChildProcessTest, ChildGetsDefaultSignalState) {
  support::TempDir scratch;
  const std::string guard = script(scratch, "guard", "echo READY\nexec sleep 30");
  struct Case {
    int signo;
    bool blockedInParent;  // otherwise ignored in the parent
    const char* what;
  };
  const Case cases[] = {
      {SIGTERM, true, "SIGTERM blocked in the parent"},
      {SIGPIPE, false, "SIGPIPE ignored in the parent"},
  };
  for (const auto& c : cases) {
    sigset_t one, previousMask;
    sigemptyset(&one);
    sigaddset(&one, c.signo);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, c.blockedInParent ? &one : nullptr, &previousMask), 0);
    struct sigaction ignore {
    }, previousAction{};
    ignore.sa_handler = c.blockedInParent ? SIG_DFL : SIG_IGN;
    ASSERT_EQ(::sigaction(c.signo, &ignore, &previousAction), 0);
    {
      ChildProcess child(guard, "--deadline");
      ASSERT_EQ(child.readAvailable(), "READY\n") << c.what;
      // Give the shell time to become `sleep`; a signal to the shell before
      // the exec would end it too, so the check holds either way.
      ::usleep(200 * 1000);
      const auto start = std::chrono::steady_clock::now();
      ::kill(child.pid(), c.signo);
      EXPECT_EQ(child.wait(), -1) << c.what << ": the child was not ended by the signal";
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
    }
    ::sigaction(c.signo, &previousAction, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }
}

// Started from a directory that holds a file with the same name as the
// running program, the program's own file is what runs.
TEST(ChildProcessTest, OwnExecutableIsThisProgramFromAnyDirectory) {
  const std::string self = ownExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/') << self;
  support::TempDir planted;
  const std::string name = std::filesystem::path(self).filename();
  const std::string mark = planted.path() + "/planted-ran";
  script(planted, name, "touch '" + mark + "'\necho READY");
  inDirectory(planted.path(), [&] {
    ChildProcess child(ownExecutablePath(), name, "--gtest_list_tests");
    std::string output, more;
    while (!(more = child.readAvailable()).empty()) output += more;
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(output.find("OwnExecutableIsThisProgramFromAnyDirectory"), std::string::npos)
        << output.substr(0, 200);
  });
  EXPECT_FALSE(exists(mark)) << "the file planted in the current directory ran";
}

}  // namespace
