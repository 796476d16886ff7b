// The rule that picks the machine, and the two things that follow from it:
// the Hardware to open and the source of sleep notices, decided together.
#include "backends.h"

#include <sys/stat.h>

#include <utility>

#include "attributes.h"
#include "files.h"
#include "machine_transport.h"
#include "power_supply_hardware.h"
#include "rediscovering_hardware.h"
#include "smc_hardware.h"

namespace varnelle {
namespace {

bool isSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

MachineChoice chooseMachine(const std::string& powerSupplyRoot, const std::string& simSocketPath,
                            MachineUse use) {
  const Discovery found = discoverBattery(SysfsAttributes(powerSupplyRoot));
  if (!found.battery.empty()) return {MachineKind::powerSupply, found.battery};
  if (found.several && use == MachineUse::guard) {
    return {MachineKind::powerSupply, found.usable.front()};
  }
  if (!found.several && isSocket(simSocketPath)) return {MachineKind::smc, ""};
  throw ControlError(found.error);
}

std::string machineRule() {
  return std::string("Machine: the kernel battery in ") + kPowerSupplyRoot +
         " that offers force-discharge (exactly one), else the simulated Mac when " +
         pf::kSimSocketPath + " exists";
}

ControlledMachine openSmcMachine() {
  return {openSmcHardware(), SleepSource::smc};
}

ControlledMachine openChosenMachine(const std::string& powerSupplyRoot,
                                    const std::string& simSocketPath, MachineUse use,
                                    SettleWait settle) {
  const MachineChoice choice = chooseMachine(powerSupplyRoot, simSocketPath, use);
  if (choice.kind == MachineKind::powerSupply) {
    return {
        std::make_unique<PowerSupplyHardware>(std::make_unique<SysfsAttributes>(powerSupplyRoot),
                                              choice.battery, std::move(settle)),
        SleepSource::logind};
  }
  return openSmcMachine();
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
