/*
 * Turns a typed mode word into a control request and judges from a decoded Status whether that
 * mode can be, or was, taken. refusal() needs only a status, so notTaken() can run the same check
 * on the daemon's reply.
 */
#include "client/mode_choice.h"

#include <algorithm>

namespace varnelle::client {

const std::vector<std::string>& controlWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> all{"auto"};
    for (ControlMode mode :
         {ControlMode::band, ControlMode::hold, ControlMode::thresholds, ControlMode::chargeType})
      all.emplace_back(modeWord(mode));
    return all;
  }();
  return words;
}

std::string wordList(const std::vector<std::string>& words) {
  std::string list;
  for (const std::string& word : words) {
    if (!list.empty()) list += ", ";
    list += word;
  }
  return list;
}

std::optional<std::string> refusal(const Status& status, std::string_view word) {
  if (word == "auto" || status.offered.empty()) return std::nullopt;
  if (std::find(status.offered.begin(), status.offered.end(), word) != status.offered.end()) {
    return std::nullopt;
  }
  return std::string(word) + " is not offered here. " + offersText(status.offered) + ".";
}

Request controlRequest(std::string_view word) {
  return Request::control(std::string(word));
}

std::optional<std::string> notTaken(const Status& reply, std::string_view word) {
  const std::optional<ControlMode>& chosen = reply.cycle.settings.mode;
  // An unset mode is how the settings express "auto", so "auto" counts as stored only when no mode
  // is chosen.
  const bool stored = word == "auto" ? !chosen : chosen && modeWord(*chosen) == word;
  // Being stored is not enough: "hold" stored while only "thresholds" is offered still counts as
  // not taken.
  if (stored && !refusal(reply, word)) return std::nullopt;
  if (!reply.message.empty()) return reply.message;
  return offersText(reply.offered) + ".";
}

}  // namespace varnelle::client
