// System power notifications for the helper: one registration per process on
// the main run loop, reported to one plain callback as an integer (1: the
// system will sleep, 0: it has powered on). The will-sleep acknowledgement is
// given only after the callback has returned, so the machine sleeps only once
// the daemon has switched the adapter input back on; an idle-sleep query is
// allowed at once and never reaches the callback.
//
// The registration is never undone: it lasts until the process ends.

#include "shim/shim.h"

// Where powerEvent reports; set before registering and kept even when the
// registration fails.
static void (*powerCallback)(int32_t) = nullptr;
// Or, registered with a context (vn_sleep_notices), where it reports with it.
static void (*contextCallback)(void*, int32_t) = nullptr;
static void* callbackContext = nullptr;
static IONotificationPortRef notification = nullptr;
static io_object_t notifier = 0;
// The root power domain connection that acknowledges sleep; 0 until registered.
static io_connect_t powerPort = 0;

static void tell(int32_t event) {
  if (contextCallback != nullptr) {
    contextCallback(callbackContext, event);
  } else if (powerCallback != nullptr) {
    powerCallback(event);
  }
}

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
      tell(1);
      IOAllowPowerChange(powerPort, notificationID);
      break;
    case kIOMessageSystemHasPoweredOn:
      tell(0);
      break;
    default:
      break;
  }
}

static int32_t registerForSystemPower() {
  powerPort = IORegisterForSystemPower(nullptr, &notification, powerEvent, &notifier);
  if (powerPort == 0) return -1;
  CFRunLoopAddSource(CFRunLoopGetMain(), IONotificationPortGetRunLoopSource(notification),
                     kCFRunLoopCommonModes);
  return 0;
}

int32_t vn_sleep_notifications(void (*callback)(int32_t)) {
  powerCallback = callback;
  contextCallback = nullptr;
  callbackContext = nullptr;
  return registerForSystemPower();
}

int32_t vn_sleep_notices(void (*callback)(void* context, int32_t event), void* context) {
  powerCallback = nullptr;
  contextCallback = callback;
  callbackContext = context;
  return registerForSystemPower();
}

void vn_sleep_notices_end(void* context) {
  if (callbackContext != context) return;
  contextCallback = nullptr;
  callbackContext = nullptr;
}
