// The sleep notices of the machine's source: logind's on a Linux laptop,
// the SMC's power notices on the Mac.
#include "backends/sleep_notices.h"

#include <string>
#include <utility>

#include "files/files.h"
#include "platform/logind.h"
#include "platform/runloop.h"
#include "shim/shim.h"

namespace varnelle {

SleepNotices::SleepNotices(SleepSource source, Event event, Held held)
    : source_(source), event_(std::move(event)), held_(std::move(held)) {}

std::unique_ptr<SleepNotices> SleepNotices::start(SleepSource source, Event event, Held held) {
  std::unique_ptr<SleepNotices> notices(
      new SleepNotices(source, std::move(event), std::move(held)));
  SleepNotices* self = notices.get();
  const auto deliver = [self](int32_t value) {
    if (self->event_) self->event_(value == 1);
  };
  if (source == SleepSource::logind) {
    // A Linux laptop: systemd-logind announces sleep and wake, and a delay
    // lock released after the event is the acknowledgement. logind may come
    // later than the helper: the registration waits for it, and `held`
    // hears when it is there.
    self->logind_ = LogindSleepNotices::start(
        mainRunLoop(), deliver, LogindSleepNotices::Timing{},
        [self](bool holding, const std::string& why) { self->logindHeld(holding, why); });
    return notices;
  }
  const auto tell = [](void* context, int32_t value) {
    auto* me = static_cast<SleepNotices*>(context);
    if (me->event_) me->event_(value == 1);
  };
  if (vn_sleep_notices(tell, self) != 0) return nullptr;
  if (self->held_) self->held_(true);
  return notices;
}

SleepNotices::~SleepNotices() {
  // The Mac's registration lasts as long as the process; only its way to
  // this object is cut.
  if (source_ == SleepSource::smc) vn_sleep_notices_end(this);
}

void SleepNotices::logindHeld(bool held, const std::string& why) {
  if (held) {
    if (missed_) log("Sleep notices registered");
  } else {
    missed_ = true;
    log("Sleep notices unavailable: " + why + "; trying again");
  }
  if (held_) held_(held);
}

double SleepNotices::retryBound() const {
  return logind_ ? kSleepRetryShare * logind_->delayLimit() : kFixedSleepRetryBound;
}

}  // namespace varnelle
