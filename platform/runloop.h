// The main run loop: one thread serves repeating and one-shot timers, file
// descriptor sources (power notifications, sockets) and signals, one handler
// at a time and each to completion. A timer whose time came while the thread was
// busy fires once when it is free; missed firings are not made up.
//
// Built on epoll, timerfd and signalfd. Signals handed to addSignal are
// blocked for normal delivery and read from a signalfd, so their handlers run
// on the loop's thread like everything else. Block them before starting any
// other thread (threads inherit the mask; one that leaves a signal unblocked
// could take it instead). Child processes inherit the blocked mask across
// exec, so a process that starts children after addSignal unblocks them in
// the child.
//
// One thread uses a loop; only stop() may be called from another thread.
#pragma once

#include <functional>

struct RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // First firing `interval` seconds from now (monotonic clock); then every
  // `interval` seconds while `repeats`. Returns an id for cancelTimer, or -1
  // when the system has no timer left to give. A repeating timer without a
  // positive interval fires once.
  int addTimer(double interval, bool repeats, std::function<void()> action);
  void cancelTimer(int id);
  // `onReadable` runs whenever `fd` is readable (level-triggered: a handler
  // that leaves data unread runs again on the next pass). A second add for the
  // same `fd` replaces the first. The caller keeps owning `fd`.
  void addSource(int fd, std::function<void()> onReadable);
  void removeSource(int fd);
  // `onWritable` runs whenever `fd` can take more output, and when it has
  // failed or its peer has gone, so that a write tells the owner. Also
  // level-triggered: watch a descriptor only while output waits for it, or
  // the handler runs on every pass. Independent of addSource for the same
  // `fd`: when both are due in one pass the readable handler runs first. A
  // second add replaces the first; the caller keeps owning `fd` and removes
  // both before closing it.
  void addWritable(int fd, std::function<void()> onWritable);
  void removeWritable(int fd);
  // Blocks `signo` for ordinary delivery and runs `handler` on the loop.
  void addSignal(int signo, std::function<void()> handler);
  // For a handler that must block a moment (a driver given time to settle)
  // without holding a signal back: waits up to `seconds`, returning true as
  // soon as a signal handed to addSignal is pending. The signal stays
  // pending, so the loop's next pass serves it. False when the time ran
  // out; with no signal added, a plain sleep.
  bool waitForSignal(double seconds);

  // Serves passes until stop(). Each pass serves everything found ready, in
  // a fixed order: timers, then descriptor sources (each group in the order
  // added), then signals. A handler may cancel or remove any registration,
  // its own included; one removed before its turn in the pass is not called.
  void run();
  // One pass: waits at most `maxWait` seconds (negative: without limit) and
  // serves what is ready. Returns the number of handlers run (tests drive the
  // loop with this).
  int runOnce(double maxWait);
  // run() returns once the pass in progress is finished (at once when called
  // before run()). Safe from any thread and from a handler.
  void stop();

 private:
  struct Impl;
  Impl* impl_;
};

// The process's main run loop.
RunLoop& mainRunLoop();
