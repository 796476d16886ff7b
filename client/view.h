// How `varnelle` shows the daemon's status to a person: the one-shot
// summary of `varnelle status` and the pieces of the live `varnelle watch`
// screen (charge bar with the two limits marked, sparkline). Pure functions
// of the status, so they are tested without a terminal or a daemon.
#pragma once

#include <deque>
#include <string>

#include "json.h"

namespace varnelle::client {

// Several lines, each "Label  value", ending in a newline.
std::string summary(const Status& status);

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

// "on", "off" or "unknown" for the adapter input as the reading shows it.
std::string inputText(const Status& status);

}  // namespace varnelle::client
