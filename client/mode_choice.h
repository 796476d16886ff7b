// How `varnelle control` chooses the way the helper holds the charge: the
// words it takes, the refusal of a mode the machine does not offer (judged
// here against the daemon's status before anything is sent, and again by
// the daemon). Pure functions of a decoded status, so they are tested
// without a daemon; how the choice is shown is view.h's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/json.h"

namespace varnelle::client {

// The words `varnelle control` takes, in the order its help lists them:
// "auto" (the richest mode the machine offers) and each mode's word
// (modeWord): "band", "hold", "thresholds", "charge-type".
const std::vector<std::string>& controlWords();

// Why `word` (one of controlWords()) may not be asked for on the machine
// `status` describes, or nullopt when it may: "auto" always may; a mode the
// status's `offered` lacks is refused, naming what it offers. A status that
// names no offered modes (an older daemon, no battery found yet) refuses
// nothing here: the daemon decides.
std::optional<std::string> refusal(const Status& status, std::string_view word);

// The request `varnelle control WORD` sends.
Request controlRequest(std::string_view word);

// Why the daemon's `reply` to controlRequest(word) shows the choice not
// taken, or nullopt when it was: taken means the reply's settings carry the
// word (no choice for "auto") and the reply does not say the machine lacks
// it. The daemon refuses a mode the battery lacks without recording an
// error, so this, not the recovery message, tells a refusal; the reason is
// the daemon's message, or what the machine offers where it sent none.
std::optional<std::string> notTaken(const Status& reply, std::string_view word);

// Words joined for a person: "band, thresholds".
std::string wordList(const std::vector<std::string>& words);

}  // namespace varnelle::client
