#include "clock.h"

#include <chrono>
#include <utility>

namespace varnelle {
namespace {
std::function<double()>& installed() {
  static std::function<double()> clock;
  return clock;
}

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
  if (auto& clock = installed()) return clock();
  return systemClock().now();
}

ScopedClock::ScopedClock(std::function<double()> clock) : previous_(std::move(installed())) {
  installed() = std::move(clock);
}

ScopedClock::~ScopedClock() {
  installed() = std::move(previous_);
}

}  // namespace varnelle
