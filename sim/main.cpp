// varnelle-sim: the simulated Mac's server and control command (sim/cli.h).
#include <string>
#include <vector>

#include "sim/cli.h"

int main(int argc, char** argv) {
  return sim::runCli(std::vector<std::string>(argv + 1, argv + argc));
}
