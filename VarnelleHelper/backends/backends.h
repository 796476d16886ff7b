// Which machine a helper process controls, decided by one rule for every
// process (daemon, watchdog, deadline process, hardware test, probe,
// restore), and the system's sleep notices that belong to that machine: both
// come out of one decision (ControlledMachine).
//
// The rule (machineRule() words it for the usage text) is a registry of
// backends, asked in turn; each probes the system and, where it finds its
// machine, returns its Hardware with the machine's capabilities and sleep
// source (Backend, backends()):
//   1. the kernel's power-supply class: every system battery that offers
//      any control (capabilities.h: force-discharge, an inhibit, thresholds,
//      a limiting charge type), one Hardware over all of them (a ThinkPad's
//      BAT0 and BAT1);
//   2. otherwise the simulated Mac, when its socket exists;
//   3. otherwise the kernel's system batteries that are there but offer no
//      control (charge_behaviour [auto] alone, or nothing at all), one
//      Hardware over them whose capabilities() are empty: the machine is
//      read and shown, never switched (its restoreInput() writes auto
//      wherever a charge_behaviour stands, which changes nothing), and
//      Hardware::uncontrolled() says why ("This battery offers no control
//      Varnelle can use: BAT0 (charge_behaviour: [auto], no thresholds, no
//      charge_types)");
//   4. otherwise the error that says what the kernel's supplies hold, the
//      first backend's ("No system battery in /sys/class/power_supply").
// A real battery with a control always wins: a simulator left running on a
// laptop cannot take its place. One with none gives way to the simulator,
// which has something to control. The same probe runs at a start and whenever a long-running
// helper looks again (RediscoveringHardware), so a battery that appears later
// is found the way one there at the start is.
//
// Called on the main thread; each call decides afresh from what the system
// shows at that moment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/hardware.h"

namespace varnelle {

enum class MachineKind {
  powerSupply,  // PowerSupplyHardware on `battery`
  smc,          // SmcHardware: here the simulated Mac behind its socket
};

struct MachineChoice {
  MachineKind kind = MachineKind::smc;
  std::vector<std::string> batteries;  // the kernel batteries, for powerSupply
};

// Who the machine is for: a process that switches the input off, or a guard
// that only ever switches it on. Both take every battery that offers a
// control now (two batteries are one machine); the distinction stays for
// the processes that name it.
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

// One backend of the registry. `find` probes the system (the power-supply
// class at `powerSupplyRoot`, the simulated Mac's socket at `simSocketPath`)
// and returns the machine it found, or nullopt with `why` saying what it
// found instead; probing writes nothing. `open` opens what `find` found:
// its Hardware, whose capabilities() say what it offers, and its sleep
// source.
struct ProbePlaces {
  std::string powerSupplyRoot;
  std::string simSocketPath;
  SettleWait settle;
};
struct Backend {
  const char* name;  // "kernel power-supply class", "simulated Mac"
  std::function<std::optional<MachineChoice>(const ProbePlaces&, std::string* why)> find;
  std::function<ControlledMachine(const MachineChoice&, const ProbePlaces&)> open;
};
// The registry, in the rule's order.
const std::vector<Backend>& backends();

// How a process mode gets its machine: the dispatch passes one of the
// openers below, tests a machine of their own (the in-process model through
// openSmcMachine, say).
using OpenMachine = std::function<ControlledMachine()>;

// Opens the machine this process controls, by the rule over the production
// paths. Throws ControlError (the same path as a failed SMC open): the probe
// exits 1 with its text, and the daemon and the hardware test do not start.
ControlledMachine openHardware();
// The same for a guard (the watchdog, the deadline process, --restore):
// the same machine, whose restore() switches on every battery. Throws as
// openHardware() does.
ControlledMachine openGuardHardware();

// For a helper that runs for good (the daemon, the recovery watchdog): the
// machine by the rule, followed while its battery comes and goes
// (rediscovering_hardware.h), so that a battery whose driver loads later, or
// that is registered again, is found without a restart. The simulated Mac is
// opened as openHardware() opens it, and throws as that does; a kernel
// battery, or none at all yet, is followed (its notices from logind), and
// absence() says why there is no battery; a battery that offers no control
// is the machine, with empty capabilities(), until a driver adds one.
// `settle` is the kernel battery's wait while a value settles (hardware.h).
ControlledMachine openFollowedHardware(MachineUse use, const SettleWait& settle = {});

// The Mac's SMC with its power notices, without the rule: what the rule
// opens when it chooses the Mac, and what a test opens over the machine
// model it installed. Throws ControlError "SMC access failed: ...".
ControlledMachine openSmcMachine();

// The rule over the given paths, the registry's backends asked in turn,
// opened: what openHardware() and openGuardHardware() do over the production
// paths. Throws ControlError with the first backend's text when none finds
// its machine.
ControlledMachine openChosenMachine(const std::string& powerSupplyRoot,
                                    const std::string& simSocketPath, MachineUse use,
                                    SettleWait settle = {});

}  // namespace varnelle
