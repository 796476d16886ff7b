// `varnelle-sim serve`: the machine a Command describes, served in the
// foreground on the process's main run loop until SIGTERM or SIGINT, on the
// Mac's socket or, with the Linux face, as a power-supply tree with a control
// socket of its own. What it serves is said on standard error.
#pragma once

#include "sim/command_line.h"

namespace sim {

// 0 once stopped; kRefused when the machine cannot be served (the tree's
// root is no tmpfs, another server holds the socket…), said on standard
// error.
int serve(const Command& command);

}  // namespace sim
