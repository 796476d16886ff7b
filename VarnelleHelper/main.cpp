// VarnelleHelper: the one executable of every helper process. The process
// start is the same for every mode: the process-wide values first, then the
// command line decides (modes.h).
#include <string>
#include <vector>

#include "VarnelleHelper/files.h"
#include "VarnelleHelper/modes.h"

int main(int argc, char** argv) {
  varnelle::setDirectory();
  const std::vector<std::string> args(argv, argv + argc);
  return varnelle::dispatch(args);
}
