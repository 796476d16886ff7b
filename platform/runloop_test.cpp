// The run loop drives the daemon's control tick, its request service, power
// notifications and its shutdown signals, and the simulator's server. These
// tests pin down what they rely on: firing counts and order rather than exact
// timings (the machine may be loaded), no catch-up burst after a busy
// handler, the serving order within one pass, output held until a descriptor
// takes it, removal from inside handlers, and signals handled on the loop's
// own thread whatever their disposition.

#include "platform/runloop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Serves passes until `done` or a generous limit, so a loaded machine slows
// the test down instead of failing it.
template <typename Predicate>
void serveUntil(RunLoop& loop, Predicate done, double limit = 20.0) {
  auto start = Clock::now();
  while (!done() && secondsSince(start) < limit) loop.runOnce(0.5);
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int readEnd() const { return fds[0]; }
  void poke() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  void drain() const {
    char byte;
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
  }
};

TEST(RunLoop, RepeatingAndOneShotTimersFireInTurn) {
  RunLoop loop;
  std::vector<std::string> fired;
  loop.addTimer(0.1, true, [&] { fired.push_back("repeating"); });
  loop.addTimer(0.35, false, [&] { fired.push_back("once"); });
  loop.addTimer(1.0, false, [&] { loop.stop(); });
  auto start = Clock::now();
  loop.run();
  double elapsed = secondsSince(start);

  long once = std::count(fired.begin(), fired.end(), "once");
  long repeating = std::count(fired.begin(), fired.end(), "repeating");
  EXPECT_EQ(once, 1);
  ASSERT_FALSE(fired.empty());
  EXPECT_EQ(fired.front(), "repeating") << "the 0.1 s timer is due before the 0.35 s one";
  EXPECT_GE(repeating, 2);
  // Never more firings than intervals that passed (plus the one in progress).
  EXPECT_LE(repeating, static_cast<long>(elapsed / 0.1) + 1) << "elapsed " << elapsed;
}

TEST(RunLoop, BusyHandlerGivesOneLateFiringNotABurst) {
  RunLoop loop;
  constexpr double interval = 0.25;
  int late = 0;
  loop.addTimer(interval, true, [&] { ++late; });
  // Holds the thread for about eight of the other timer's intervals.
  loop.addTimer(0.01, false, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });

  serveUntil(loop, [&] { return late > 0; });
  // The busy handler ran in the first pass (the 0.01 s timer is due first), so
  // the one firing seen is the late one.
  ASSERT_EQ(late, 1);
  auto afterBusy = Clock::now();
  for (int i = 0; i < 5; ++i) loop.runOnce(0);
  double elapsed = secondsSince(afterBusy);
  // A timer making up for the missed intervals would fire about eight more
  // times at once; a late one fires only as new intervals come due.
  EXPECT_LE(late, 1 + static_cast<int>(elapsed / interval) + 1) << "elapsed " << elapsed;
}

TEST(RunLoop, OneShotTimerFiresOnceAndCancelledTimerNever) {
  RunLoop loop;
  int once = 0, cancelled = 0;
  loop.addTimer(0.05, false, [&] { ++once; });
  int id = loop.addTimer(0.05, true, [&] { ++cancelled; });
  loop.cancelTimer(id);
  loop.addTimer(0.5, false, [&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(once, 1);
  EXPECT_EQ(cancelled, 0);
}

TEST(RunLoop, DescriptorSourceRunsWhileReadableAndNotAfterRemoval) {
  RunLoop loop;
  Pipe pipe;
  int calls = 0;
  loop.addSource(pipe.readEnd(), [&] {
    ++calls;
    pipe.drain();
  });
  pipe.poke();
  EXPECT_EQ(loop.runOnce(5), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loop.runOnce(0), 0) << "drained: nothing left to serve";

  loop.removeSource(pipe.readEnd());
  pipe.poke();
  EXPECT_EQ(loop.runOnce(0.1), 0);
  EXPECT_EQ(calls, 1);
}

// A connected pair of stream sockets whose first end can be filled up.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~SocketPair() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int end) {
    if (fds[end] >= 0) close(fds[end]);
    fds[end] = -1;
  }
  // Writes to the first end until it takes no more.
  void fill() const {
    std::string chunk(4096, 'x');
    while (write(fds[0], chunk.data(), chunk.size()) > 0) {
    }
  }
  // Reads everything waiting at the second end.
  void drain() const {
    char buffer[4096];
    while (read(fds[1], buffer, sizeof buffer) > 0) {
    }
  }
};

// A server holds replies for a client that does not read them and sends them
// once it does: its writable handler must run when room appears, not before,
// and never after removal.
TEST(RunLoop, WritableHandlerRunsOnceThereIsRoom) {
  RunLoop loop;
  SocketPair pair;
  pair.fill();
  int calls = 0;
  loop.addWritable(pair.fds[0], [&] { ++calls; });
  EXPECT_EQ(loop.runOnce(0.1), 0) << "full: nothing to serve";
  pair.drain();
  EXPECT_EQ(loop.runOnce(5), 1);
  EXPECT_EQ(calls, 1);
  loop.removeWritable(pair.fds[0]);
  EXPECT_EQ(loop.runOnce(0.1), 0) << "removed";
  EXPECT_EQ(calls, 1);
}

// One descriptor read and written: each handler comes and goes on its own,
// the readable one runs first, and a peer that hangs up reaches a writer that
// is not reading, so it learns of the end instead of the loop spinning on it.
TEST(RunLoop, ReadableAndWritableHandlersOfOneDescriptor) {
  RunLoop loop;
  SocketPair pair;
  std::vector<std::string> order;
  loop.addSource(pair.fds[0], [&] {
    order.push_back("readable");
    char byte;
    while (read(pair.fds[0], &byte, 1) > 0) {
    }
  });
  loop.addWritable(pair.fds[0], [&] { order.push_back("writable"); });
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
  EXPECT_EQ(loop.runOnce(5), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"readable", "writable"}));

  order.clear();
  loop.removeWritable(pair.fds[0]);
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
  EXPECT_EQ(loop.runOnce(5), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"readable"})) << "the reader stays";

  order.clear();
  loop.addWritable(pair.fds[0], [&] { order.push_back("writable"); });
  loop.removeSource(pair.fds[0]);
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
  EXPECT_EQ(loop.runOnce(5), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"writable"})) << "the writer stays";

  order.clear();
  pair.fill();
  EXPECT_EQ(loop.runOnce(0.1), 0) << "full, and the unread byte reaches no reader";
  pair.closeEnd(1);
  EXPECT_EQ(loop.runOnce(5), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"writable"})) << "the hang-up reaches the writer";
  loop.removeWritable(pair.fds[0]);
}

TEST(RunLoop, OnePassServesTimersThenSourcesThenSignals) {
  RunLoop loop;
  Pipe pipe;
  std::vector<std::string> order;
  loop.addSignal(SIGUSR1, [&] { order.push_back("signal"); });
  loop.addSource(pipe.readEnd(), [&] {
    order.push_back("source");
    pipe.drain();
  });
  loop.addTimer(0.01, false, [&] { order.push_back("timer"); });
  // Make all three ready before the pass begins.
  pipe.poke();
  kill(getpid(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  EXPECT_EQ(loop.runOnce(5), 3);
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "source", "signal"}));
}

TEST(RunLoop, HandlersMayRemoveRegistrationsDueInTheSamePass) {
  RunLoop loop;
  Pipe first, second;
  int firstCalls = 0, secondCalls = 0, keptTimer = 0, doomedTimer = 0;
  int doomed = -1;
  int self = -1;
  // Each handler removes itself as well, so its own function must outlive
  // the removal while it runs.
  self = loop.addTimer(0.01, true, [&] {
    ++keptTimer;
    loop.cancelTimer(doomed);
    loop.cancelTimer(self);
  });
  doomed = loop.addTimer(0.01, false, [&] { ++doomedTimer; });
  loop.addSource(first.readEnd(), [&] {
    ++firstCalls;
    first.drain();
    loop.removeSource(second.readEnd());
    loop.removeSource(first.readEnd());
  });
  loop.addSource(second.readEnd(), [&] { ++secondCalls; });
  first.poke();
  second.poke();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  EXPECT_EQ(loop.runOnce(5), 2);
  EXPECT_EQ(keptTimer, 1);
  EXPECT_EQ(doomedTimer, 0);
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);
  first.poke();
  EXPECT_EQ(loop.runOnce(0.2), 0) << "nothing is registered any more";
}

TEST(RunLoop, SignalRunsOnTheLoopThreadWhateverItsDisposition) {
  struct Case {
    int signo;
    void (*disposition)(int);
    const char* name;
  };
  // SIGUSR2 keeps its default action, which would end the test process if
  // the signal were not held for the loop.
  for (Case c :
       {Case{SIGUSR1, SIG_IGN, "SIGUSR1 ignored"}, Case{SIGUSR2, SIG_DFL, "SIGUSR2 default"}}) {
    signal(c.signo, c.disposition);
    RunLoop loop;
    std::thread::id handledOn;
    int calls = 0;
    loop.addSignal(c.signo, [&] {
      ++calls;
      handledOn = std::this_thread::get_id();
    });
    // Sent from another thread to the whole process, as a service manager would.
    std::thread sender([&] { kill(getpid(), c.signo); });
    sender.join();
    serveUntil(loop, [&] { return calls > 0; });
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(handledOn, std::this_thread::get_id()) << c.name;
  }
}

// A handler's blocking wait ends when a signal arrives, and leaves the
// signal for the loop's next pass; without one it is a plain wait.
TEST(RunLoop, AWaitForASignalEndsWhenOneArrivesAndLeavesItPending) {
  RunLoop loop;
  int calls = 0;
  EXPECT_FALSE(loop.waitForSignal(0.01)) << "no signal added: the wait runs out";
  loop.addSignal(SIGUSR2, [&] { ++calls; });
  EXPECT_FALSE(loop.waitForSignal(0.01)) << "none pending: the wait runs out";

  // Sent a moment into a wait far longer than any test may take: a wait
  // that did not end on it would hold the test for a minute.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(getpid(), SIGUSR2);
  });
  EXPECT_TRUE(loop.waitForSignal(60));
  sender.join();
  EXPECT_EQ(calls, 0) << "the wait serves nothing";
  EXPECT_TRUE(loop.waitForSignal(60)) << "still pending";
  EXPECT_EQ(loop.runOnce(5), 1);
  EXPECT_EQ(calls, 1);
}

TEST(RunLoop, StopEndsRunFromAHandlerOrAnotherThread) {
  RunLoop loop;
  loop.addTimer(0.05, false, [&] { loop.stop(); });
  loop.run();  // returns: the test would hang otherwise

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop.stop();
  });
  loop.run();  // nothing registered: only the stop can end it
  stopper.join();

  int fired = 0;
  loop.addTimer(0.05, false, [&] { ++fired; });
  serveUntil(loop, [&] { return fired > 0; });
  EXPECT_EQ(fired, 1) << "a finished run() leaves the loop usable";
}

}  // namespace
