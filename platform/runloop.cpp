// The main run loop on epoll. Each timer is a timerfd of its own on
// CLOCK_MONOTONIC (so a change of the wall clock moves no firing), each source
// is its descriptor, and all signals share one signalfd. One pass of the loop
// is one epoll_wait followed by the handlers of everything it reported, in
// this fixed order:
//
//   1. timers, in the order they were added;
//   2. descriptor sources, in the order they were added (for one descriptor,
//      its readable handler before its writable one);
//   3. signals, in the order the kernel queued them.
//
// Timers go first because they carry the daemon's own rhythm (the control
// tick); a signal goes last so that a shutdown sees the work of the same pass
// completed. Every handler runs to completion before the next is looked up,
// and each lookup happens just before the call, so a handler may cancel a
// timer or remove a source (its own included) that is still waiting in the
// same pass: the removed one is not called.
//
// Registrations are keyed by tokens that are never reused, so a descriptor
// number closed and handed out again within one pass cannot reach the new
// owner's handler with the old owner's event. A descriptor has one epoll
// registration for both of its handlers; any change to either gives it a new
// token, so an event reported for the old pair reaches neither.

#include "platform/runloop.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Handler = std::shared_ptr<std::function<void()>>;

// The two fixed registrations; everything else counts up from kFirstToken.
constexpr uint64_t kWakeToken = 1;
constexpr uint64_t kSignalToken = 2;
constexpr uint64_t kFirstToken = 3;

timespec toTimespec(double seconds) {
  timespec value{};
  if (!(seconds > 0)) {  // also NaN: fire as soon as possible
    value.tv_nsec = 1;
    return value;
  }
  if (seconds > static_cast<double>(INT32_MAX)) seconds = INT32_MAX;
  double whole = std::floor(seconds);
  value.tv_sec = static_cast<time_t>(whole);
  value.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (value.tv_nsec >= 1000000000L) value.tv_nsec = 999999999L;
  if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;  // zero would disarm
  return value;
}

int waitMilliseconds(double maxWait) {
  if (!(maxWait >= 0)) return -1;           // negative or NaN: wait without limit
  double ms = std::ceil(maxWait * 1000.0);  // rounding down would spin before a due timer
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

struct RunLoop::Impl {
  struct Timer {
    int id;
    int fd;
    bool repeats;
    Handler action;
  };
  struct Source {
    int fd;
    Handler onReadable;  // either may be empty, not both
    Handler onWritable;
  };

  int epoll = -1;
  int wake = -1;     // eventfd: lets stop() end a run() blocked in another thread
  int signals = -1;  // signalfd, made by the first addSignal
  sigset_t signalMask{};
  uint64_t nextToken = kFirstToken;
  int nextTimerId = 1;

  std::map<int, uint64_t> timerTokens;   // timer id -> token
  std::map<uint64_t, Timer> timers;      // by token, i.e. in the order added
  std::map<int, uint64_t> sourceTokens;  // descriptor -> token
  std::map<uint64_t, Source> sources;
  std::map<int, Handler> signalHandlers;
  std::atomic<bool> stopRequested{false};

  bool watch(int fd, uint64_t token) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = token;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // Registers `fd` anew with the handlers given, or drops it when both are
  // empty.
  void setSource(int fd, Handler onReadable, Handler onWritable) {
    bool known = false;
    auto found = sourceTokens.find(fd);
    if (found != sourceTokens.end()) {
      known = true;
      sources.erase(found->second);
      sourceTokens.erase(found);
    }
    if (!onReadable && !onWritable) {
      // Fails harmlessly when the owner has closed the descriptor already.
      if (known) epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
      return;
    }
    uint64_t token = nextToken++;
    epoll_event event{};
    event.events = (onReadable ? EPOLLIN : 0u) | (onWritable ? EPOLLOUT : 0u);
    event.data.u64 = token;
    // A descriptor closed and opened again without a removal has left the
    // set already: it is added afresh.
    bool watched = (known && epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0) ||
                   epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
    if (!watched) return;
    sources[token] = Source{fd, std::move(onReadable), std::move(onWritable)};
    sourceTokens[fd] = token;
  }

  const Source* sourceOf(int fd) const {
    auto found = sourceTokens.find(fd);
    return found == sourceTokens.end() ? nullptr : &sources.at(found->second);
  }
  Handler readableOf(int fd) const {
    const Source* source = sourceOf(fd);
    return source ? source->onReadable : nullptr;
  }
  Handler writableOf(int fd) const {
    const Source* source = sourceOf(fd);
    return source ? source->onWritable : nullptr;
  }

  void dropTimer(int id) {
    auto found = timerTokens.find(id);
    if (found == timerTokens.end()) return;
    auto timer = timers.find(found->second);
    if (timer != timers.end()) {
      close(timer->second.fd);  // also leaves the epoll set
      timers.erase(timer);
    }
    timerTokens.erase(found);
  }
};

RunLoop::RunLoop() : impl_(new Impl) {
  impl_->epoll = epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sigemptyset(&impl_->signalMask);
  if (impl_->epoll >= 0 && impl_->wake >= 0) impl_->watch(impl_->wake, kWakeToken);
}

RunLoop::~RunLoop() {
  for (auto& [token, timer] : impl_->timers) close(timer.fd);
  // Sources belong to their owners and stay open. Signals stay blocked: a
  // signal still pending would otherwise take its ordinary action now.
  if (impl_->signals >= 0) close(impl_->signals);
  if (impl_->wake >= 0) close(impl_->wake);
  if (impl_->epoll >= 0) close(impl_->epoll);
  delete impl_;
}

int RunLoop::addTimer(double interval, bool repeats, std::function<void()> action) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  // A repeating timer without a positive interval would fire without pause;
  // like the Mac's run-loop timers it fires once instead.
  bool repeatsForReal = repeats && interval > 0;
  itimerspec schedule{};
  schedule.it_value = toTimespec(interval);
  if (repeatsForReal) schedule.it_interval = schedule.it_value;
  uint64_t token = impl_->nextToken++;
  if (timerfd_settime(fd, 0, &schedule, nullptr) != 0 || !impl_->watch(fd, token)) {
    close(fd);
    return -1;
  }
  int id = impl_->nextTimerId++;
  impl_->timers[token] = Impl::Timer{id, fd, repeatsForReal,
                                     std::make_shared<std::function<void()>>(std::move(action))};
  impl_->timerTokens[id] = token;
  return id;
}

void RunLoop::cancelTimer(int id) {
  impl_->dropTimer(id);
}

void RunLoop::addSource(int fd, std::function<void()> onReadable) {
  impl_->setSource(fd, std::make_shared<std::function<void()>>(std::move(onReadable)),
                   impl_->writableOf(fd));
}

void RunLoop::removeSource(int fd) {
  impl_->setSource(fd, nullptr, impl_->writableOf(fd));
}

void RunLoop::addWritable(int fd, std::function<void()> onWritable) {
  impl_->setSource(fd, impl_->readableOf(fd),
                   std::make_shared<std::function<void()>>(std::move(onWritable)));
}

void RunLoop::removeWritable(int fd) {
  impl_->setSource(fd, impl_->readableOf(fd), nullptr);
}

void RunLoop::addSignal(int signo, std::function<void()> handler) {
  sigset_t one;
  sigemptyset(&one);
  if (sigaddset(&one, signo) != 0) return;
  // A blocked signal is queued even while its disposition is SIG_IGN, and a
  // blocked default-action signal does not end the process: either way it
  // waits in the signalfd for this thread.
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  sigaddset(&impl_->signalMask, signo);
  bool first = impl_->signals < 0;
  int fd = signalfd(impl_->signals, &impl_->signalMask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return;
  impl_->signals = fd;
  if (first) impl_->watch(fd, kSignalToken);
  impl_->signalHandlers[signo] = std::make_shared<std::function<void()>>(std::move(handler));
}

bool RunLoop::waitForSignal(double seconds) {
  using Steady = std::chrono::steady_clock;  // CLOCK_MONOTONIC
  const Steady::time_point due =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(
                          std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  for (;;) {
    const double left = std::chrono::duration<double>(due - Steady::now()).count();
    if (left <= 0) return false;
    if (impl_->signals < 0) {
      const timespec pause = toTimespec(left);
      nanosleep(&pause, nullptr);  // woken early by an unhandled signal: sleeps on
      continue;
    }
    pollfd ready{impl_->signals, POLLIN, 0};
    const int found = poll(&ready, 1, waitMilliseconds(left));
    if (found > 0) return true;
    if (found < 0 && errno != EINTR) return false;
  }
}

void RunLoop::run() {
  while (!impl_->stopRequested.load()) runOnce(-1);
  impl_->stopRequested = false;
}

int RunLoop::runOnce(double maxWait) {
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  int ready = epoll_wait(impl_->epoll, events, kMaxEvents, waitMilliseconds(maxWait));
  if (ready <= 0) return 0;  // time-out, or EINTR from a signal not handed to us

  std::vector<uint64_t> timerTokens;
  std::vector<std::pair<uint64_t, uint32_t>> sourceEvents;  // token, what epoll reported
  bool signalReady = false;
  for (int i = 0; i < ready; ++i) {
    uint64_t token = events[i].data.u64;
    if (token == kWakeToken) {
      uint64_t count;
      while (read(impl_->wake, &count, sizeof count) > 0) {
      }
    } else if (token == kSignalToken) {
      signalReady = true;
    } else if (impl_->timers.count(token)) {
      timerTokens.push_back(token);
    } else {
      sourceEvents.emplace_back(token, static_cast<uint32_t>(events[i].events));
    }
  }
  std::sort(timerTokens.begin(), timerTokens.end());
  std::sort(sourceEvents.begin(), sourceEvents.end());

  int handled = 0;
  for (uint64_t token : timerTokens) {
    auto timer = impl_->timers.find(token);
    if (timer == impl_->timers.end()) continue;  // cancelled by an earlier handler
    // However many intervals went by while the thread was busy, the timer
    // fires once now; the kernel keeps the next firing on the original grid.
    uint64_t expirations = 0;
    if (read(timer->second.fd, &expirations, sizeof expirations) != sizeof expirations) continue;
    Handler action = timer->second.action;  // keeps it alive if it cancels itself
    if (!timer->second.repeats) impl_->dropTimer(timer->second.id);
    if (*action) (*action)();
    ++handled;
  }
  for (auto [token, reported] : sourceEvents) {
    // A hang-up or error is told to both handlers: the reader sees the end
    // of its input, the writer a failed write; either way the owner learns.
    const uint32_t failed = EPOLLHUP | EPOLLERR;
    auto source = impl_->sources.find(token);
    if (source == impl_->sources.end()) continue;  // removed or changed by an earlier handler
    Handler onReadable = source->second.onReadable;
    if (onReadable && (reported & (EPOLLIN | failed))) {
      if (*onReadable) (*onReadable)();
      ++handled;
      source = impl_->sources.find(token);  // the handler may have changed it
      if (source == impl_->sources.end()) continue;
    }
    Handler onWritable = source->second.onWritable;
    if (onWritable && (reported & (EPOLLOUT | failed))) {
      if (*onWritable) (*onWritable)();
      ++handled;
    }
  }
  if (signalReady && impl_->signals >= 0) {
    std::vector<int> arrived;
    signalfd_siginfo info;
    while (read(impl_->signals, &info, sizeof info) == sizeof info)
      arrived.push_back(static_cast<int>(info.ssi_signo));
    for (int signo : arrived) {
      auto found = impl_->signalHandlers.find(signo);
      if (found == impl_->signalHandlers.end()) continue;
      Handler handler = found->second;
      if (*handler) (*handler)();
      ++handled;
    }
  }
  return handled;
}

void RunLoop::stop() {
  impl_->stopRequested = true;
  uint64_t one = 1;
  ssize_t written = write(impl_->wake, &one, sizeof one);
  (void)written;  // a full counter already wakes the loop
}

RunLoop& mainRunLoop() {
  // Never destroyed: handlers may refer to other process-wide objects whose
  // destruction order at exit is not ours to know.
  static RunLoop* loop = new RunLoop;
  return *loop;
}
