#include "VarnelleHelper/guard.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "VarnelleHelper/process.h"
#include "hardware/restore.h"
#include "hardware/sleep_restore.h"
#include "platform/runloop.h"

namespace varnelle {

Guard::Guard(ControlledMachine machine)
    : state_(std::make_shared<State>(State{std::move(machine.hardware), nullptr})),
      source_(machine.sleepSource) {}

Guard::~Guard() = default;

void Guard::sleepEvent(bool sleeping) {
  // The input must be on before the sleep is acknowledged. For the
  // watchdog the lease plays no part: a daemon that died with the input off
  // leaves a lease that looks fresh for up to 12 s. A live daemon restores
  // too; whichever comes second finds the input on and writes nothing.
  if (!sleeping) return;
  restoreBeforeSleep(*state_->hardware, notices_ ? notices_->retryBound() : kFixedSleepRetryBound);
}

bool Guard::watchSleepNotices(SleepNotices::Held held) {
  if (registered_) return false;
  registered_ = true;
  notices_ = SleepNotices::start(
      source_, [this](bool sleeping) { sleepEvent(sleeping); }, std::move(held));
  return notices_ != nullptr;
}

void Guard::restoreOnTerminatingSignals(ExitStatus exitStatus, std::function<void()> first) {
  state_->first = std::move(first);
  // The input on, then the end: with the process gone nobody else might
  // switch it on (the watchdog's daemon stopped with it, the deadline
  // process's test waiting on it).
  onTerminatingSignals(mainRunLoop(), [exitStatus = std::move(exitStatus),
                                       weak = std::weak_ptr<State>(state_)](int signo) {
    if (const std::shared_ptr<State> state = weak.lock()) {
      if (state->first) state->first();
      restore(*state->hardware);
    }
    std::exit(exitStatus(signo));
  });
}

bool serveFor(double seconds, const std::function<bool()>& done) {
  using Steady = std::chrono::steady_clock;
  const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                       std::chrono::duration<double>(seconds));
  for (;;) {
    if (done && done()) return true;
    const double left = std::chrono::duration<double>(end - Steady::now()).count();
    if (!(left > 0)) return false;
    mainRunLoop().runOnce(left);
  }
}

}  // namespace varnelle
