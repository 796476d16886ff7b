/*
 * Turns the policy's value records into words and back, and checks the words and limits they may
 * hold. Bad input is answered, not thrown: a parser returns nullopt, a check returns false, and an
 * unknown error text maps to the general code. recoveryMessage and recoveryFrom share one prefix
 * and two endings, so a change to those texts moves the writer and the reader together.
 */
#include "policy/records.h"

namespace varnelle {

std::optional<Phase> phaseFromText(std::string_view text) {
  if (text == "charging") return Phase::charging;
  if (text == "battery") return Phase::battery;
  return std::nullopt;
}

std::string_view phaseText(Phase phase) {
  return phase == Phase::battery ? "battery" : "charging";
}

bool Settings::valid() const {
  return lower >= 5 && upper <= 100 && lower < upper;
}

bool isChargeTypeWord(std::string_view word) {
  if (word.empty() || word.size() > 32) return false;
  for (char c : word) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_' && c != '-') return false;
  }
  return true;
}

bool isSupplyNameWord(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, bytes above 127 are negative and fail the first test; where it is
    // unsigned they fail the second.
    if (c <= ' ' || c > '~' || c == '/') return false;
  }
  return true;
}

namespace {
constexpr std::string_view kRestored = ". Adapter input restored.";
constexpr std::string_view kNotRestored = ". Restore failed; reconnect charger and inspect logs.";
}  // namespace

ErrorCode errorCodeOf(std::string_view text) {
  return text == kWatchdogUnavailableMessage ? ErrorCode::watchdogUnavailable : ErrorCode::failure;
}

std::string recoveryMessage(const Recovery& recovery) {
  std::string out = kUnavailablePrefix + recovery.error;
  out += recovery.restored ? kRestored : kNotRestored;
  return out;
}

std::optional<Recovery> recoveryFrom(const std::string& message) {
  const std::string_view prefix = kUnavailablePrefix;
  if (message.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(message).substr(prefix.size());
  // Compares the end of the text instead of searching it, so an error that itself quotes an ending
  // survives: only the last one is cut off.
  for (const std::string_view outcome : {kRestored, kNotRestored}) {
    if (rest.size() >= outcome.size() && rest.substr(rest.size() - outcome.size()) == outcome) {
      return Recovery{std::string(rest.substr(0, rest.size() - outcome.size())),
                      outcome == kRestored};
    }
  }
  return std::nullopt;
}

}  // namespace varnelle
