// The one-shot commands. Each creates its own Hardware (and so its own SMC
// connection), returns 0 on success and 1 on failure, reported as one log
// line with the error's description.
#pragma once

namespace varnelle {

// `--probe`: prints one reading; never switches the adapter. Any user. On a
// battery that offers no control, the reading is printed all the same
// (status 0), with one log line on standard error saying why
// (Hardware::uncontrolled()).
int runProbe();
// `--restore`: switches the adapter input on.
int runRestore();
// `--restore-firmware`: puts back the battery's charge thresholds as the
// daemon found them before it first changed them (the package's removal
// runs it after the daemon has stopped). Nothing kept, nothing to do.
int runRestoreFirmware();

}  // namespace varnelle
