// How `varnelle` shows the daemon's status to a person: the one-shot
// summary of `varnelle status` and the pieces of the live `varnelle watch`
// screen (charge bar with the two limits marked, sparkline). Pure functions
// of the status, so they are tested without a terminal or a daemon.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "policy/json.h"

namespace varnelle::client {

// Text the daemon sent, as a terminal may show it: C0 controls and DEL as
// \xNN, C1 controls (U+0080..U+009F, which terminals act on like ESC
// sequences) as \u00NN, a byte that is not UTF-8 as \xNN. Everything else
// passes unchanged, "—", "…" and "≤" included. Every text from the daemon
// goes through this before it is printed for a person.
std::string printable(std::string_view text);

// A status line that read as JSON, printed as JSON yet safe on a terminal:
// DEL and C1 characters, which JSON lets through raw, written as \u00NN
// escapes, and the raw white space JSON allows between tokens (CR, tab,
// line feed) as spaces. The value is the same; a line without them (every
// line the daemon writes from ordinary texts) is kept byte for byte.
// REQUIRES: `line` is valid JSON; then no raw control byte is left.
std::string jsonForTerminal(std::string_view line);

// Several lines, each "Label  value", ending in a newline. Besides the
// charge, phase and messages: a "Control" row (controlLine) where the status
// names the control, and a "Battery" row each where it lists more than one
// battery ("BAT1     30%, offers band, thresholds").
std::string summary(const Status& status);

// What `varnelle control` alone prints: the "Control" row (controlLine),
// what the machine offers (offersText), each battery where there are
// several, and how to choose.
std::string controlSummary(const Status& status);

// The "Control" row's value: the control in use and its mode, "the input
// switch (force-discharge) — mode band (auto)", with the user's choice where
// it is not the mode in use ("mode thresholds (hold chosen, not offered
// here)"); empty when the status names neither (no battery yet, an older
// daemon), and then no row is shown.
std::string controlLine(const Status& status);

// One line for non-terminal output of `watch`: time, charge, phase, input,
// power flow and message.
std::string plainLine(const Status& status);

// A bar `width` cells wide for `percent`, with '|' marks at `lower` and
// `upper` (the band the helper holds the charge in).
std::string chargeBar(long percent, long lower, long upper, int width);

// The last `width` samples as block characters, 0 % to 100 %.
std::string sparkline(const std::deque<double>& samples, size_t width);

// True when the status was built by the daemon's error recovery, that is,
// the request or the control step that answered it failed.
bool recovered(const Status& status);

// What `varnelle enable` and `limits` say, in one line, when the daemon's
// status shows a laptop that offers no control at all (its battery read,
// nothing to hold it with): the limits are kept all the same, for a driver
// that loads later. Nothing for any other status, an older daemon's
// included (it never says so).
std::optional<std::string> nothingHolds(const Status& status);

// "on", "off" or "unknown" for the adapter input as the reading shows it.
std::string inputText(const Status& status);

}  // namespace varnelle::client
