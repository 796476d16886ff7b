/*
 * One ordered table drives everything here: word lookups scan it in both directions, and offered()
 * walks it to list what a battery can carry. Its row order is therefore also the order of
 * preference that offeredWords() prints and chooseMode() falls back on. offers() is the one
 * capability test, applied both to that list and to a user's choice, so the two cannot disagree.
 */
#include "policy/modes.h"

#include <array>
#include <utility>

namespace varnelle {
namespace {

// Reordering rows changes which mode a battery falls back to. A mode without a row is never
// offered and has no word.
constexpr std::array<std::pair<ControlMode, std::string_view>, 4> kModeWords{{
    {ControlMode::band, "band"},
    {ControlMode::hold, "hold"},
    {ControlMode::thresholds, "thresholds"},
    {ControlMode::chargeType, "charge-type"},
}};

}  // namespace

std::string_view modeWord(ControlMode mode) {
  for (const auto& [code, word] : kModeWords)
    if (code == mode) return word;
  return {};
}

std::optional<ControlMode> modeFromWord(std::string_view word) {
  for (const auto& [code, known] : kModeWords)
    if (known == word) return code;
  return std::nullopt;
}

bool offers(const Capabilities& caps, ControlMode mode) {
  switch (mode) {
    case ControlMode::band:
      return caps.inputSwitch;
    case ControlMode::hold:
      return caps.inhibit != Inhibit::none;
    case ControlMode::thresholds:
      return caps.thresholds != ThresholdKind::none;
    case ControlMode::chargeType:
      return !caps.limitingType.empty();
  }
  return false;
}

std::vector<ControlMode> offered(const Capabilities& caps) {
  std::vector<ControlMode> modes;
  for (const auto& [mode, word] : kModeWords)
    if (offers(caps, mode)) modes.push_back(mode);
  return modes;
}

std::vector<std::string> offeredWords(const Capabilities& caps) {
  std::vector<std::string> words;
  for (ControlMode mode : offered(caps)) words.emplace_back(modeWord(mode));
  return words;
}

std::string offersText(const std::vector<std::string>& words) {
  if (words.empty()) return "This battery offers no control Varnelle can use";
  std::string text = "This battery offers only: ";
  for (size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : ", ") + words[i];
  return text;
}

std::optional<ControlMode> chooseMode(const Capabilities& caps, std::optional<ControlMode> chosen) {
  if (chosen && offers(caps, *chosen)) return chosen;
  const std::vector<ControlMode> modes = offered(caps);
  if (modes.empty()) return std::nullopt;
  // With thresholds and a limiting type but no inhibit, a chosen hold fails offers() and this
  // yields thresholds, the earlier row.
  return modes.front();
}

}  // namespace varnelle
