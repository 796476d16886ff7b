// The `varnelle-sim` command line read into a plain Command: `serve` with
// the machine's options (shown as a Mac, the default, or as a Linux laptop
// with `--face linux`: the power-supply tree of power_supply_face.h, its
// options there), or one control request for a running simulator. Help is
// answered and a bad command line told here; nothing is served or sent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "sim/machine.h"
#include "sim/power_supply_face.h"

namespace sim {

inline constexpr const char* kProgramName = "varnelle-sim";

// Exit statuses besides 0 (done).
inline constexpr int kRefused = 1;         // no simulator, or it refused the command
inline constexpr int kBadCommandLine = 2;  // the command line does not parse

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

// A decimal number as a person writes it: "0.5", "100", "0.001", never
// "0.500000" or "1e+06".
std::string plainNumber(double value);

}  // namespace sim
