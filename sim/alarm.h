// A one-shot alarm on a run loop, for the simulator's server: its deadlines
// (an unfinished frame, a sleep's next step, the listener's rest, the face's
// next render) each keep one. Used on the loop's thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/runloop.h"

namespace sim {

// Seconds on the monotonic clock.
inline double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A one-shot timer on the loop for a moment on the monotonic clock. It is
// only ever moved earlier: its action looks at what has come due and sets it
// again for the next, so firing before anything is due costs one look, where
// a timer made anew for every change would cost a descriptor's calls each
// time. Unset while the system has no timer to give; the next by() tries
// again.
class Alarm {
 public:
  Alarm(RunLoop& loop, std::function<void()> action) : loop_(loop), action_(std::move(action)) {}
  ~Alarm() { cancel(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Fires at `when` at the latest; at once when that has passed.
  void by(double when) {
    if (id_ >= 0 && due_ <= when) return;
    cancel();
    id_ = loop_.addTimer(std::max(0.0, when - monotonic()), false, [this] {
      id_ = -1;
      action_();
    });
    due_ = when;
  }
  void cancel() {
    if (id_ >= 0) loop_.cancelTimer(id_);
    id_ = -1;
  }
  bool set() const { return id_ >= 0; }

 private:
  RunLoop& loop_;
  std::function<void()> action_;
  int id_ = -1;
  double due_ = 0;
};

}  // namespace sim
