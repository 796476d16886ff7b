// The sleep notices of the machine's source: logind's on a Linux laptop,
// the SMC's power notices on the Mac.
#include "sleep_notices.h"

#include <string>

#include "files.h"
#include "logind.h"
#include "shim.h"

namespace varnelle {
namespace {

// The process's own `held`, and whether its notices come from logind.
void (*processHeld)(bool) = nullptr;
bool fromLogind = false;
// Whether the notices were ever seen missing: only then is their coming
// worth a line.
bool missed = false;

void logindHeld(int32_t held, const char* why) {
  if (held != 0) {
    if (missed) log("Sleep notices registered");
  } else {
    missed = true;
    log(std::string("Sleep notices unavailable: ") + why + "; trying again");
  }
  if (processHeld != nullptr) processHeld(held != 0);
}

// A Linux laptop: systemd-logind announces sleep and wake, and a delay lock
// released after the callback is the acknowledgement. logind may come later
// than the helper: the registration waits for it, and `held` hears when it
// is there.
int32_t registerWithLogind(void (*callback)(int32_t), void (*held)(bool)) {
  if (fromLogind) return -1;
  fromLogind = true;
  processHeld = held;
  return logind_sleep_notifications(callback, logindHeld);
}

}  // namespace

int32_t sleepNotifications(SleepSource source, void (*callback)(int32_t), void (*held)(bool)) {
  if (source == SleepSource::logind) return registerWithLogind(callback, held);
  const int32_t result = vn_sleep_notifications(callback);
  if (result == 0 && held != nullptr) held(true);
  return result;
}

double sleepRetryBound() {
  return fromLogind ? kSleepRetryShare * logind_sleep_delay() : kFixedSleepRetryBound;
}

}  // namespace varnelle
