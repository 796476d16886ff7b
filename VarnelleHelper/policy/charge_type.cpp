/*
 * Picks the type to aim for and derives the flags from it; with no type to aim for, every flag
 * stays false.
 */
#include "policy/charge_type.h"

namespace varnelle {

ChargeTypeStep chargeTypeStep(const ChargeTypeLook& look) {
  ChargeTypeStep step;
  if (look.enabled) {
    if (!look.limiting.empty()) step.wanted = look.limiting;
  } else if (look.kept && !look.kept->empty()) {
    step.wanted = look.kept;
  }
  if (!step.wanted) return step;
  const bool changedElsewhere = look.seen && look.active != *look.seen;
  // After a refusal active still equals seen and asked equals wanted, so nothing is written.
  step.write = look.active != *step.wanted && (look.asked != step.wanted || changedElsewhere);
  step.keepFirst = step.write && look.enabled && !look.kept;
  step.forgetKept = !look.enabled && look.active == *step.wanted;
  return step;
}

}  // namespace varnelle
