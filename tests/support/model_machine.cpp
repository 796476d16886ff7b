/*
 * Builds a machine model on a frozen clock, switches the requested faults on, and prints fault
 * lists for failure messages.
 */
#include "tests/support/model_machine.h"

#include <gtest/gtest.h>

namespace support {

std::string show(const std::vector<Fault>& faults) {
  std::string text;
  for (const auto& f : faults) text += "[" + f.name + " " + f.value + "]";
  return text.empty() ? "[no fault]" : text;
}

StillMachine::StillMachine(sim::MachineOptions options, const std::vector<Fault>& faults)
    : sim::Machine(options, [] { return kTime; }) {
  for (const auto& f : faults) {
    // An empty string is the model's acceptance; a refused fault is reported and the remaining
    // ones are still tried.
    EXPECT_EQ(setFault(f.name, f.value), "") << f.name << " " << f.value;
  }
}

}  // namespace support
