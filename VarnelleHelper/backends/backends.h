// Which machine a helper process controls, decided by one rule for every
// process (daemon, watchdog, deadline process, hardware test, probe,
// restore), and the system's sleep notices that belong to that machine: both
// come out of one decision (ControlledMachine).
//
// The rule (machineRule() words it for the usage text):
//   1. a Linux kernel battery that offers force-discharge, when there is
//      exactly one (several: refused, nothing else is chosen);
//   2. otherwise the simulated Mac, when its socket exists;
//   3. otherwise the error that says what the kernel's supplies hold.
// A real battery always wins: a simulator left running on a laptop cannot
// take its place. A guard (the watchdog, the deadline process, --restore)
// only ever switches the input on, so several batteries do not stop it: it
// takes the first, and its restore switches every one on.
//
// Called on the main thread; each call decides afresh from what the system
// shows at that moment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hardware.h"

namespace varnelle {

enum class MachineKind {
  powerSupply,  // PowerSupplyHardware on `battery`
  smc,          // SmcHardware: here the simulated Mac behind its socket
};

struct MachineChoice {
  MachineKind kind = MachineKind::smc;
  std::string battery;  // the kernel battery, for powerSupply
};

// Who the machine is for: a process that switches the input off needs the
// one battery it holds; a guard takes any number.
enum class MachineUse { control, guard };

// The rule over the power-supply class at `powerSupplyRoot` and the
// simulated Mac's socket at `simSocketPath` (only a socket counts). Throws
// ControlError with the battery discovery's text when neither applies.
MachineChoice chooseMachine(const std::string& powerSupplyRoot, const std::string& simSocketPath,
                            MachineUse use = MachineUse::control);

// The rule in one line, with the production paths.
std::string machineRule();

// Where a machine's sleep and wake notices come from.
enum class SleepSource {
  logind,  // systemd-logind (logind.h): a Linux laptop, its battery found or not yet
  smc,     // the SMC's power notices: the Mac
};

// The machine a process controls: its Hardware and the source of its sleep
// notices, decided together by one look at the system.
struct ControlledMachine {
  std::unique_ptr<Hardware> hardware;
  SleepSource sleepSource = SleepSource::smc;
};

// How a process mode gets its machine: the dispatch passes one of the
// openers below, tests a machine of their own (the in-process model through
// openSmcMachine, say).
using OpenMachine = std::function<ControlledMachine()>;

// Opens the machine this process controls, by the rule over the production
// paths. Throws ControlError (the same path as a failed SMC open): the probe
// exits 1 with its text, and the daemon and the hardware test do not start.
ControlledMachine openHardware();
// The same for a guard (the watchdog, the deadline process, --restore):
// several batteries that offer force-discharge give the first of them, whose
// restore() switches on every one. Throws as openHardware() does otherwise.
ControlledMachine openGuardHardware();

// For a helper that runs for good (the daemon, the recovery watchdog): the
// machine by the rule, followed while its battery comes and goes
// (rediscovering_hardware.h), so that a battery whose driver loads later, or
// that is registered again, is found without a restart. The simulated Mac is
// opened as openHardware() opens it, and throws as that does; a kernel
// battery, or none at all yet, is followed (its notices from logind), and
// absence() says why there is nothing to control.
// `settle` is the kernel battery's wait while a value settles (hardware.h).
ControlledMachine openFollowedHardware(MachineUse use, const SettleWait& settle = {});

// The Mac's SMC with its power notices, without the rule: what the rule
// opens when it chooses the Mac, and what a test opens over the machine
// model it installed. Throws ControlError "SMC access failed: ...".
ControlledMachine openSmcMachine();

// The rule over the given paths (chooseMachine), opened: what openHardware()
// and openGuardHardware() do over the production paths.
ControlledMachine openChosenMachine(const std::string& powerSupplyRoot,
                                    const std::string& simSocketPath, MachineUse use,
                                    SettleWait settle = {});

}  // namespace varnelle
