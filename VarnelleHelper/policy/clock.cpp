/*
 * Gives wall-clock time through one shared, stateless object built on first use; readings can go
 * backwards when the system clock is set.
 */
#include "clock.h"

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

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

double currentTime() {
  return systemClock().now();
}

}  // namespace varnelle
