// Which machine a helper process controls, decided by one rule for every
// process (daemon, watchdog, deadline process, hardware test, probe,
// restore), and the system's sleep notices that belong to that machine.
//
// Called on the main thread; each call decides afresh from what the system
// shows at that moment.
#pragma once

#include <cstdint>
#include <memory>

#include "hardware.h"

namespace varnelle {

// Opens the hardware this process controls. Throws ControlError (the same
// path as a failed SMC open): probe and restore exit 1 with its text, and
// the daemon and the guards do not start.
std::unique_ptr<Hardware> openHardware();

// Registers `callback` for the system's sleep (1) and power-on (0) notices
// on the main run loop, from the source that belongs with openHardware()'s
// machine. The will-sleep notice is acknowledged only after the callback has
// returned. 0 on success, -1 when the registration failed. Once per process.
int32_t sleepNotifications(void (*callback)(int32_t));

}  // namespace varnelle
