// The `varnelle-sim` command line: `serve` runs the machine in the
// foreground, showing it as a Mac (the default: the machine's socket) or as
// a Linux laptop (`--face linux`: the power-supply tree of
// power_supply_face.h, its options there, and a control socket of its own);
// every other command is one control request to whichever is running. Exit statuses: 0 done, 1 the
// server is missing or refused the command, 2 a command line that does not parse. Messages go to
// standard error; results (state, history, a sleep's record) to standard output as one JSON line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "machine.h"
#include "power_supply_face.h"

namespace sim {

// What a command line asks for: a machine to serve, or one control request
// to a running one.
struct Command {
  bool serve = false;
  MachineOptions options;    // the machine to serve
  std::string face = "mac";  // or "linux": shown as a Linux laptop
  PowerSupplyOptions tree;   // how, then
  nlohmann::json request;    // the control request otherwise
  bool printResult = false;
  double replySeconds = 10;  // how long the server may take to answer
};

// Parses `args`, the words after the program's name. A request for help is
// answered here, on standard output, and a command line that is not
// understood is told on standard error: either gives the exit status in
// place of a command.
std::variant<Command, int> parseCommandLine(std::vector<std::string> args);

int runCli(std::vector<std::string> args);

}  // namespace sim
