/*
 * Builds options for a model whose input starts disabled at a given charge.
 */
#include "tests/support/model_machine_rig.h"

namespace varnelle {

sim::MachineOptions inputOff(double percent) {
  sim::MachineOptions options;
  options.inputEnabled = false;
  options.percent = percent;
  return options;
}

}  // namespace varnelle
