#include "sim/serve.h"

#include <signal.h>

#include <iostream>
#include <memory>

#include "iokit/machine_transport.h"
#include "platform/runloop.h"
#include "sim/machine.h"
#include "sim/power_supply_face.h"
#include "sim/server.h"

namespace sim {

int serve(const Command& command) {
  const MachineOptions& options = command.options;
  bool linuxFace = command.face == "linux";
  // The tree's root is checked before anything is made, the socket taken
  // before the tree is, so that a second server replaces no one's tree.
  std::string error = linuxFace ? checkTmpfs(command.tree.root) : "";
  Machine machine(options);
  std::unique_ptr<PowerSupplyFace> face;
  std::string path = linuxFace ? kLinuxControlPath : pf::kSimSocketPath;
  // The process's main run loop, as the helper's: the socket, the face, the
  // deadlines and the signals that end the service are all served on it.
  RunLoop& loop = mainRunLoop();
  Server server(machine, path, {}, loop);
  if (error.empty()) error = server.listen();
  if (error.empty() && linuxFace) {
    face = std::make_unique<PowerSupplyFace>(machine, command.tree);
    error = face->open();
    if (error.empty()) server.show(*face);
  }
  if (!error.empty()) {
    std::cerr << kProgramName << ": " << error << "\n";
    return kRefused;
  }
  // On the loop, so a stop comes between two handlers and the server ends
  // its service in order: stopped processes resumed, socket removed.
  loop.addSignal(SIGTERM, [&server] { server.stop(); });
  loop.addSignal(SIGINT, [&server] { server.stop(); });
  ::signal(SIGPIPE, SIG_IGN);
  std::cerr << kProgramName << ": serving " << path
            << (linuxFace ? " and the power supplies in " + command.tree.root : "") << " ("
            << plainNumber(options.percent) << " %, " << options.controlKey << ", speed "
            << plainNumber(options.speed) << ")" << std::endl;
  server.run();
  return 0;
}

}  // namespace sim
