// The `varnelle-sim` command line: parsed (command_line.h), then either
// served (serve.h) or sent to a running simulator as one control request
// (control_client.h). Exit statuses: 0 done, 1 the server is missing or
// refused the command, 2 a command line that does not parse. Messages go to
// standard error; results (state, history, a sleep's record) to standard
// output as one JSON line.
#pragma once

#include <string>
#include <vector>

#include "sim/command_line.h"

namespace sim {

int runCli(std::vector<std::string> args);

}  // namespace sim
