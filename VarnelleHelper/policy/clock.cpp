/*
 * Reads the system's wall clock, and waits with nanosleep, which hands back the time left so an
 * interrupted wait goes on with the rest.
 */
#include "policy/clock.h"

#include <time.h>

#include <cerrno>
#include <chrono>

namespace varnelle {
namespace {
class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};
}  // namespace

void Clock::wait(double seconds) const {
  // Negated so that NaN returns here too, before the cast to time_t.
  if (!(seconds > 0)) return;
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(seconds);
  // 2.5 becomes 2 s and 500000000 ns.
  remaining.tv_nsec = static_cast<long>((seconds - static_cast<double>(remaining.tv_sec)) * 1e9);
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

double currentTime() {
  return systemClock().now();
}

}  // namespace varnelle
