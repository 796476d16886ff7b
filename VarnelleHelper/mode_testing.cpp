/*
 * Builds machine options with the input off at a given charge.
 */
#include "mode_testing.h"

namespace varnelle {

sim::MachineOptions inputOff(double percent) {
  sim::MachineOptions options;
  options.inputEnabled = false;
  options.percent = percent;
  return options;
}

}  // namespace varnelle
