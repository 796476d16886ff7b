#include "backends.h"

#include "shim.h"
#include "smc_hardware.h"

namespace varnelle {

std::unique_ptr<Hardware> openHardware() {
  return openSmcHardware();
}

int32_t sleepNotifications(void (*callback)(int32_t)) {
  return vn_sleep_notifications(callback);
}

}  // namespace varnelle
