// The hardware test (`VarnelleHelper --hardware-test`): switches the
// charger's input off for about eight seconds and checks that the battery
// then carries the machine, switches it on again and checks that power flows
// in. The deadline process (deadline.h), started first and never signalled,
// guards the whole run: nothing is written to the SMC before it has said
// "READY", and every way out after that restores the adapter.
//
// The classification and the verdict are pure; hardwareTest() takes the
// clock it waits on and the deadline program's lookup as arguments, so the whole run is
// tested against the machine model without real waits or the real helper.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "VarnelleHelper/process.h"
#include "backends/backends.h"
#include "hardware/hardware.h"
#include "platform/os.h"
#include "policy/clock.h"
#include "policy/records.h"

namespace varnelle {

inline constexpr int kTestSamplesPerPhase = 8;
inline constexpr double kTestSamplePause = 1.0;

inline constexpr const char* kPreconditionFailed =
    "Test precondition failed: powered charger must be connected, input power > 0 and battery "
    "\u226520%. No write made.";
inline constexpr const char* kNotArmed = "Recovery process did not arm";
inline constexpr const char* kTestPassLine =
    "PASS: sustained battery discharge with AC-W connected; external input restored. Full "
    "100\u219220 cycle NOT tested.";

// Charger connected and usable, input power above 1000 mW, charge >= 20 %.
bool testPreconditionMet(const Reading& reading);
// Input off and the battery carrying the machine although the charger is
// connected: physical, adapter and external input off, current < -100 mA,
// input < 500 mW.
bool isBatterySample(const Reading& reading);
// Input on and power flowing in: physical, adapter on, external usable,
// input > 1000 mW. Battery current plays no part.
bool isExternalSample(const Reading& reading);

// The verdict's failure text, or "" for a pass: more than 2 samples of each
// kind and a deadline process that ended with status 0.
std::string verdictFailure(int batterySamples, int externalSamples, int deadlineStatus);

// The whole hardware test on the machine `open` gives (the mode passes
// openHardware, tests the model), with `clock`'s wait between samples. The deadline process
// is the file that `deadlineProgram` names (the helper's own executable; tests
// pass a stand-in), started with `args[0]` as its program name: the name the
// helper was started by is only a name, and resolving it against the current
// directory would run whatever file of that name another user left there.
// Returns the exit status.
int hardwareTest(const std::vector<std::string>& args, const OpenMachine& open,
                 const Clock& clock = systemClock(),
                 const std::function<std::string()>& deadlineProgram = ownExecutablePath);

// The mode itself: hardwareTest() on the machine by the rule, with the
// system's clock and the helper's own executable.
int runHardwareTest(const std::vector<std::string>& args);

}  // namespace varnelle
