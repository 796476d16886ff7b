/*
 * Carries one JSON control request to a running simulator and turns the reply into an exit status.
 * A connection is tried on the Mac's socket, then on the Linux one; the request goes out as one
 * frame and one frame comes back. Local failures are shaped like the server's own refusals, an
 * object with "ok" false and "error", so sendControl reports both through one path.
 */
#include "sim/control_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

#include "iokit/machine_transport.h"
#include "iokit/wire.h"
#include "platform/unix_socket.h"
#include "sim/command_line.h"
#include "sim/face.h"

namespace sim {
namespace {

// A connection to whichever face of the machine is served, or -1 with why
// not (the Mac's socket's reason: the face most runs use).
int connectToSimulator(std::string* why) {
  for (const char* path : {pf::kSimSocketPath, kLinuxControlPath}) {
    sockaddr_un address;
    unixAddress(path, &address);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return fd;
    }
    // Read errno before close(), which may overwrite it. Only the first failure is kept, so the
    // reason belongs to the first path.
    if (why->empty()) *why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  return -1;
}

// Sends one control request and returns the server's reply object.
nlohmann::json ask(const nlohmann::json& request, double replySeconds) {
  std::string why;
  int fd = connectToSimulator(&why);
  if (fd < 0) {
    return {
        {"ok", false},
        {"error", std::string("no simulator at ") + pf::kSimSocketPath + " or " +
                      kLinuxControlPath + " (" + why + "); start one with: varnelle-sim serve"}};
  }
  // Rounded up to whole seconds: 0.2 becomes 1. Truncating would give 0, which the socket options
  // take as no time limit at all.
  timeval limit{static_cast<time_t>(std::ceil(replySeconds)), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string reply;
  bool ok = pf::wire::sendFrame(
                fd, pf::wire::Writer().u8(pf::wire::kControl).text(request.dump()).payload()) &&
            pf::wire::receiveFrame(fd, &reply);
  ::close(fd);
  if (!ok) return {{"ok", false}, {"error", "the simulator did not answer"}};
  pf::wire::Reader in(reply);
  // With exceptions off, bad JSON yields a discarded value, which is_object() then rejects along
  // with arrays and plain values.
  nlohmann::json answer = nlohmann::json::parse(in.bytes(), nullptr, false);
  if (!in.ok() || !answer.is_object()) {
    return {{"ok", false}, {"error", "the simulator's answer is malformed"}};
  }
  return answer;
}

}  // namespace

int sendControl(const nlohmann::json& request, bool printResult, double replySeconds) {
  nlohmann::json answer = ask(request, replySeconds);
  if (!answer.value("ok", false)) {
    std::cerr << kProgramName << ": " << answer.value("error", std::string("failed")) << "\n";
    return kRefused;
  }
  if (printResult) std::cout << answer.value("result", nlohmann::json()).dump() << std::endl;
  return 0;
}

}  // namespace sim
