/*
 * Builds a battery's word list from its driver family in one place, so the membership tests for
 * offering and taking a word cannot disagree with the list shown.
 */
#include "sim/linux_face/behaviour_words.h"

#include <algorithm>

#include "sim/linux_face/families.h"

namespace sim::linux_face {

std::vector<std::string> offered(const PowerSupplyOptions& options, const std::string& battery) {
  using B = PowerSupplyOptions::Behaviour;
  const B b = behaviour(options, battery);
  // With an empty list, offers() and takes() are false for every word, "auto" included.
  if (b == B::kNone) return {};
  std::vector<std::string> words = {"auto"};
  if (b != B::kSwitch && b != B::kAwakeOnly) words.emplace_back("inhibit-charge");
  // kSwitch without forceDischarge is left with "auto" alone.
  if ((b == B::kFull || b == B::kSwitch) && options.forceDischarge) {
    words.emplace_back("force-discharge");
  }
  if (b == B::kInhibitAwake || b == B::kAwakeOnly) words.emplace_back("inhibit-charge-awake");
  return words;
}

bool offers(const PowerSupplyOptions& options, const std::string& word,
            const std::string& battery) {
  std::vector<std::string> words = offered(options, battery);
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool takes(const PowerSupplyOptions& options, const std::string& word, const std::string& battery) {
  // A refused word stays in offered(), so it is still listed though not taken.
  return !options.refused.count(word) && offers(options, word, battery);
}

// Unknown or empty words also give kNone; whether a battery offers the word is not checked here.
ChargeInhibit inhibitOf(const std::string& word) {
  return word == "inhibit-charge"         ? ChargeInhibit::kAlways
         : word == "inhibit-charge-awake" ? ChargeInhibit::kAwake
                                          : ChargeInhibit::kNone;
}

}  // namespace sim::linux_face
