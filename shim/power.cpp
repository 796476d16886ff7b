// System power notifications for the helper: one registration per process on
// the main run loop, reported to one plain callback as an integer (1: the
// system will sleep, 0: it has powered on). The will-sleep acknowledgement is
// given only after the callback has returned, so the machine sleeps only once
// the daemon has switched the adapter input back on; an idle-sleep query is
// allowed at once and never reaches the callback.
//
// The registration is never undone: it lasts until the process ends.

#include "shim.h"

// Where powerEvent reports; set before registering and kept even when the
// registration fails.
static void (*powerCallback)(int32_t) = nullptr;
static IONotificationPortRef notification = nullptr;
static io_object_t notifier = 0;
// The root power domain connection that acknowledges sleep; 0 until registered.
static io_connect_t powerPort = 0;

// The registration's interest callback, run by the main run loop for each
// power message.
void powerEvent(void* refcon, io_service_t service, natural_t messageType, void* messageArgument) {
  (void)refcon;
  (void)service;
  intptr_t notificationID = reinterpret_cast<intptr_t>(messageArgument);
  switch (messageType) {
    case kIOMessageCanSystemSleep:
      IOAllowPowerChange(powerPort, notificationID);  // never veto an idle sleep
      break;
    case kIOMessageSystemWillSleep:
      if (powerCallback != nullptr) powerCallback(1);
      IOAllowPowerChange(powerPort, notificationID);
      break;
    case kIOMessageSystemHasPoweredOn:
      if (powerCallback != nullptr) powerCallback(0);
      break;
    default:
      break;
  }
}

int32_t vn_sleep_notifications(void (*callback)(int32_t)) {
  powerCallback = callback;
  powerPort = IORegisterForSystemPower(nullptr, &notification, powerEvent, &notifier);
  if (powerPort == 0) return -1;
  CFRunLoopAddSource(CFRunLoopGetMain(), IONotificationPortGetRunLoopSource(notification),
                     kCFRunLoopCommonModes);
  return 0;
}
