/*
 * Parses the text of charge_behaviour, without reading or writing the attribute. offersSwitch()
 * and offersInhibit() judge the word list that offeredBehaviours() makes, while activeBehaviour()
 * goes by the brackets themselves.
 */
#include "powersupply/charge_behaviour.h"

#include <algorithm>

#include "text/driver_text.h"

namespace varnelle {
namespace {

bool bracketed(const std::string& word) {
  // Longer than two, so "[]" does not count and stripping the brackets never leaves an empty word.
  return word.size() > 2 && word.front() == '[' && word.back() == ']';
}

}  // namespace

bool offersSwitch(std::string_view text) {
  const std::vector<std::string> offered = offeredBehaviours(text);
  if (std::find(offered.begin(), offered.end(), kInputOff) != offered.end()) return true;
  // The kernel lists every value it takes; a lone bare word is what a fake
  // tree shows right after a write, and only our own write puts "auto" there.
  return offered.size() == 1 && offered.front() == kInputOn &&
         text.find('[') == std::string_view::npos;
}

bool offersInhibit(std::string_view text) {
  for (const std::string& word : offeredBehaviours(text)) {
    if (word == "inhibit-charge" || word == "inhibit-charge-awake") return true;
  }
  return false;
}

bool knownBehaviour(std::string_view word) {
  return word == kInputOn || word == kInputOff || word == "inhibit-charge" ||
         word == "inhibit-charge-awake";
}

std::optional<std::string> activeBehaviour(std::string_view text) {
  const std::vector<std::string> all = text::words(text);
  std::optional<std::string> active;
  for (const std::string& word : all) {
    if (word.find_first_of("[]") == std::string::npos) continue;
    // A second bracketed word, or a stray bracket as in "[auto", voids the whole text instead of
    // letting the first match win.
    if (!bracketed(word) || active) return std::nullopt;
    active = word.substr(1, word.size() - 2);
    // "[[auto]]" passes bracketed() and still holds brackets once stripped.
    if (active->find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  if (active) return active;
  // Without brackets only a lone word counts: "auto" gives auto, "auto force-discharge" gives
  // nothing.
  if (all.size() == 1) return all.front();
  return std::nullopt;
}

std::vector<std::string> offeredBehaviours(std::string_view text) {
  std::vector<std::string> out;
  for (std::string word : text::words(text)) {
    if (bracketed(word)) word = word.substr(1, word.size() - 2);
    out.push_back(word);
  }
  return out;
}

}  // namespace varnelle
