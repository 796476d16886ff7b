// The rule that picks the machine, and the two things that follow from it:
// the Hardware to open and the source of sleep notices, decided together.
#include "backends/backends.h"

#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "backends/rediscovering_hardware.h"
#include "files/files.h"
#include "iokit/machine_transport.h"
#include "mac/smc_hardware.h"
#include "powersupply/attributes.h"
#include "powersupply/discovery.h"
#include "powersupply/power_supply_hardware.h"

namespace varnelle {
namespace {

bool isSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The kernel's batteries a discovery named, one Hardware over them all,
// whether they offer a control or not.
ControlledMachine openPowerSupply(const MachineChoice& choice, const ProbePlaces& places) {
  return ControlledMachine{std::make_unique<PowerSupplyHardware>(
                               std::make_unique<SysfsAttributes>(places.powerSupplyRoot),
                               choice.batteries, places.settle),
                           SleepSource::logind};
}

}  // namespace

const std::vector<Backend>& backends() {
  static const std::vector<Backend> registry = {
      {"kernel power-supply class",
       [](const ProbePlaces& places, std::string* why) -> std::optional<MachineChoice> {
         Discovery found = discoverBattery(SysfsAttributes(places.powerSupplyRoot));
         if (found.batteries.empty()) {
           *why = found.error;
           return std::nullopt;
         }
         return MachineChoice{MachineKind::powerSupply, std::move(found.batteries)};
       },
       openPowerSupply},
      {"simulated Mac",
       [](const ProbePlaces& places, std::string* why) -> std::optional<MachineChoice> {
         if (isSocket(places.simSocketPath)) return MachineChoice{MachineKind::smc, {}};
         *why = "No simulated Mac at " + places.simSocketPath;
         return std::nullopt;
       },
       [](const MachineChoice&, const ProbePlaces&) { return openSmcMachine(); }},
      {"kernel battery with no control",
       [](const ProbePlaces& places, std::string* why) -> std::optional<MachineChoice> {
         Discovery found = discoverBattery(SysfsAttributes(places.powerSupplyRoot));
         if (found.uncontrolled.empty()) {
           *why = found.error;
           return std::nullopt;
         }
         return MachineChoice{MachineKind::powerSupply, std::move(found.uncontrolled)};
       },
       openPowerSupply},
  };
  return registry;
}

namespace {

// The first backend that finds its machine, and what it found; throws the
// first backend's text when none does.
std::pair<const Backend*, MachineChoice> probe(const ProbePlaces& places) {
  std::string first;
  for (const Backend& backend : backends()) {
    std::string why;
    if (std::optional<MachineChoice> found = backend.find(places, &why)) {
      return {&backend, std::move(*found)};
    }
    if (first.empty()) first = why;
  }
  throw ControlError(first);
}

}  // namespace

MachineChoice chooseMachine(const std::string& powerSupplyRoot, const std::string& simSocketPath,
                            MachineUse use) {
  (void)use;
  return probe({powerSupplyRoot, simSocketPath, {}}).second;
}

std::string machineRule() {
  return std::string("Machine: every kernel battery in ") + kPowerSupplyRoot +
         " that offers a control (force-discharge, an inhibit, thresholds or a limiting charge "
         "type), else the simulated Mac when " +
         pf::kSimSocketPath +
         " exists, else the kernel's batteries that offer none (read, never switched)";
}

ControlledMachine openSmcMachine() {
  return {openSmcHardware(), SleepSource::smc};
}

ControlledMachine openChosenMachine(const std::string& powerSupplyRoot,
                                    const std::string& simSocketPath, MachineUse use,
                                    SettleWait settle) {
  (void)use;
  const ProbePlaces places{powerSupplyRoot, simSocketPath, std::move(settle)};
  const auto [backend, choice] = probe(places);
  return backend->open(choice, places);
}

ControlledMachine openHardware() {
  return openChosenMachine(kPowerSupplyRoot, pf::kSimSocketPath, MachineUse::control);
}

ControlledMachine openGuardHardware() {
  return openChosenMachine(kPowerSupplyRoot, pf::kSimSocketPath, MachineUse::guard);
}

ControlledMachine openFollowedHardware(MachineUse use, const SettleWait& settle) {
  try {
    if (chooseMachine(kPowerSupplyRoot, pf::kSimSocketPath, use).kind == MachineKind::smc) {
      return openSmcMachine();
    }
  } catch (const ControlError&) {
    // No machine yet: a Linux laptop whose battery driver has not loaded.
  }
  // Whatever battery comes, a laptop's sleep comes from logind: a second
  // battery that appears later changes nothing in that, and neither does a
  // battery whose driver has not loaded yet.
  return {
      std::make_unique<RediscoveringHardware>(
          [use, settle] {
            return openChosenMachine(kPowerSupplyRoot, pf::kSimSocketPath, use, settle).hardware;
          },
          kPowerSupplyRoot),
      SleepSource::logind};
}

}  // namespace varnelle
