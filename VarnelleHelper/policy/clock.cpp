#include "clock.h"

#include <chrono>
#include <utility>

namespace varnelle {
namespace {
std::function<double()>& installed() {
  static std::function<double()> clock;
  return clock;
}
}  // namespace

double currentTime() {
  if (auto& clock = installed()) return clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

ScopedClock::ScopedClock(std::function<double()> clock) : previous_(std::move(installed())) {
  installed() = std::move(clock);
}

ScopedClock::~ScopedClock() {
  installed() = std::move(previous_);
}

}  // namespace varnelle
