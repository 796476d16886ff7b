// VarnelleHelper: the one executable of every helper process. The process
// start is the same for every mode: SIGPIPE ignored, then the command line
// decides (dispatch.h).
#include <csignal>
#include <string>
#include <vector>

#include "VarnelleHelper/dispatch.h"

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader has gone (standard error into a
  // `head` that has quit, a client that hung up) fails instead of ending the
  // process: a daemon must not stop with the input off because its log
  // reader went away.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  return varnelle::dispatch(args);
}
