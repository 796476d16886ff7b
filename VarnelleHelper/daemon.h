// The daemon (`VarnelleHelper --daemon UID`): takes the one-daemon lock (a
// second daemon ends at once, having switched and written nothing), builds
// the controller, registers for sleep and wake, opens the control socket for
// `uid`, takes over the terminating signals, schedules the one-second control
// tick and the request service on the listening socket (run when a client
// is queued, never on a timer), runs one tick and hands over to the main
// run loop. The kernel battery's settle waits end as soon as a terminating
// signal is pending. From then on every handler runs on the main thread, one
// at a time and to completion. Once the controller exists, every way out
// first switches the adapter input on. While the sleep notices do not hold
// (logind not up yet, or gone for a while) the daemon runs with the input on
// and says so in its status.
#pragma once

#include <cstdint>

namespace varnelle {

// Returns 1 when the start-up fails (logged); otherwise ends from a
// terminating signal with signalExitStatus (process.h).
int runDaemon(uint32_t uid);

}  // namespace varnelle
