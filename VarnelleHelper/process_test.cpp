// The terminating signals, checked against what the system does with each
// signal rather than against the list itself, and their delivery on the
// run loop.
#include "VarnelleHelper/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop.h"

namespace varnelle {
namespace {

// ---- Terminating signals -----------------------------------------------------------

// Forks a child that runs `body` and never returns into the test. Standard
// output and error are flushed first so the child does not repeat them.
template <class F>
pid_t forkChild(F body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(99);
  }
  return pid;
}

// The wait status of `pid` once it ends, at most 30 s on; -1 when it had to
// be killed because it neither ended nor stopped by then.
int waitEnd(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string describeEnd(int status) {
  if (status == -1) return "still running after 30 s";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Whether the system's default action for `signo` ends a process: a child
// raises it with nothing in the way (and without leaving a core dump).
bool endsByDefault(int signo) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_DUMPABLE, 0);
    ::signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    ::_exit(0);  // ignored by default
  }
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {  // stops by default
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

// The list is checked against what the system does, not against itself: a
// signal that ends a process by default and is missing from it would end a
// daemon with the input off.
TEST(TerminatingSignalsTest, EverySignalThatEndsAProcessByDefaultButTheFaults) {
  // The faults are left to the default action; SIGPIPE is ignored by main().
  const std::vector<int> leftOut = {SIGSEGV, SIGBUS, SIGFPE,  SIGILL,
                                    SIGABRT, SIGSYS, SIGTRAP, SIGPIPE};
  std::vector<int> ending;
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;  // cannot be caught
    if (signo > SIGSYS && signo < SIGRTMIN) continue;    // the C library's own
    if (endsByDefault(signo)) ending.push_back(signo);
  }
  for (int signo : {SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGSEGV, SIGRTMIN, SIGRTMAX}) {
    EXPECT_EQ(std::count(ending.begin(), ending.end(), signo), 1)
        << "the system check misses signal " << signo;
  }
  for (int signo : {SIGCHLD, SIGCONT, SIGTSTP, SIGWINCH, SIGURG}) {
    EXPECT_EQ(std::count(ending.begin(), ending.end(), signo), 0)
        << "the system check wrongly counts signal " << signo;
  }

  std::vector<int> expected;
  for (int signo : ending) {
    if (!std::count(leftOut.begin(), leftOut.end(), signo)) expected.push_back(signo);
  }
  std::vector<int> listed = terminatingSignals();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "listed twice";
  EXPECT_EQ(listed, expected);
}

// Each signal, sent to a process that serves its loop, reaches the handler
// with its own number instead of ending the process by its default action.
TEST(TerminatingSignalsTest, EachReachesTheHandlerOnTheLoop) {
  for (int signo : terminatingSignals()) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = forkChild([&] {
      RunLoop loop;
      onTerminatingSignals(loop, [](int arrived) { ::_exit(arrived); });
      ::close(ready[0]);
      if (::write(ready[1], "x", 1) != 1) ::_exit(98);
      for (;;) loop.runOnce(-1);
    });
    ::close(ready[1]);
    char byte;
    const bool armed = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(armed) << "signal " << signo;
    ::kill(pid, signo);
    const int status = waitEnd(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == signo)
        << "signal " << signo << ": " << describeEnd(status);
  }
}

}  // namespace
}  // namespace varnelle
