// The main run loop: one thread serves repeating and one-shot timers, file
// descriptor sources (power notifications) and signals, one handler at a
// time and each to completion. A timer whose time came while the thread was
// busy fires once when it is free; missed firings are not made up.
//
// Built on epoll, timerfd and signalfd. Signals handed to addSignal are
// blocked for normal delivery and read from a signalfd, so their handlers run
// on the loop's thread like everything else.
#pragma once

#include <functional>

#include "platform/iokit.h"

struct RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // First firing `interval` seconds from now; then every `interval` seconds
  // while `repeats`. Returns an id for cancelTimer.
  int addTimer(double interval, bool repeats, std::function<void()> action);
  void cancelTimer(int id);
  // `onReadable` runs whenever `fd` is readable.
  void addSource(int fd, std::function<void()> onReadable);
  void removeSource(int fd);
  // Blocks `signo` for ordinary delivery and runs `handler` on the loop.
  void addSignal(int signo, std::function<void()> handler);

  // Serves sources until stop(). Returns after stop().
  void run();
  // Waits at most `maxWait` seconds for ready sources and serves them once.
  // Returns the number of handlers run (tests drive the loop with this).
  int runOnce(double maxWait);
  void stop();

 private:
  struct Impl;
  Impl* impl_;
};

// The process's main run loop (CFRunLoopGetMain returns it too).
RunLoop& mainRunLoop();
void CFRunLoopRun();
