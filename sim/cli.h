// The `varnelle-sim` command line: `serve` runs the machine in the
// foreground; every other command is one control request to a running
// server over the machine's socket. Exit statuses: 0 done, 1 the server is
// missing or refused the command, 2 a command line that does not parse.
// Messages go to standard error; results (state, history, a sleep's record)
// to standard output as one JSON line.
#pragma once

#include <string>
#include <vector>

namespace sim {

int runCli(const std::vector<std::string>& args);
// The --help text, fault switches included.
std::string usage();

}  // namespace sim
