/*
 * Parses the words once, then returns the status that parsing already settled, or serves, or sends
 * one request; each path's result becomes the exit status.
 */
#include "sim/cli.h"

#include "sim/control_client.h"
#include "sim/serve.h"

namespace sim {

int runCli(std::vector<std::string> args) {
  std::variant<Command, int> parsed = parseCommandLine(std::move(args));
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Command& command = std::get<Command>(parsed);
  if (command.serve) return serve(command);
  return sendControl(command.request, command.printResult, command.replySeconds);
}

}  // namespace sim
