/*
 * Ties a test's view to one live controller's private members, read in place.
 */
#include "controller/testing/controller_test_api.h"

namespace varnelle {

// Each member is a reference and nothing is copied, so `c` must outlive this object.
ControllerTestApi::ControllerTestApi(Controller& c)
    : controller(c),
      cycle(c.cycle_),
      status(c.status_),
      mismatchSince(c.mismatchSince_),
      lastMessage(c.lastMessage_),
      machine(c.machine_),
      sleepNotices(c.sleepNotices_),
      batteryAbsent(c.batteryAbsent_),
      batteryReach(c.batteryReach_),
      retryTime(c.retryTime_),
      backstop(c.backstop_),
      chargeType(c.chargeType_),
      stepStatus(c.stepStatus_) {}

}  // namespace varnelle
