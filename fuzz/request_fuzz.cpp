// The request line as the daemon's service reads it: the input is every byte
// a client sends on one connection before closing its side. The real
// service (serveRequests) accepts it from a listening socket, reads the line,
// decodes it and lets the controller act, exactly as the daemon's socket
// source does.
// Whatever arrives:
//  - a connection without a newline in its first 4095 bytes gets no reply;
//  - otherwise the reply is exactly one line, the controller's status in its
//    JSON form, readable as a Status;
//  - a line that is not a Request leaves "Malformed local request" in the
//    cycle and the input on;
//  - the input is on whenever the cycle records an error, automation is off
//    or the cycle sleeps.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "controller/controller.h"
#include "fuzz/fuzz_support.h"
#include "mac/smc_hardware.h"
#include "service/service.h"

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A non-blocking listener like vn_listen's, at a path of our own.
int listenAt(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    fuzz::violated("cannot listen for the fuzzed client");
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnelle;
  // More than a request line can hold plus some: the rest is never read, and
  // the whole input must fit in the socket's buffer without a reader.
  if (size > 2 * kRequestCapacity) return 0;
  fuzz::World& w = fuzz::world();
  static const std::string path = w.store.directory + "/control.sock";
  static const int listener = listenAt(path);
  static Hardware* hardware = openSmcHardware().release();
  static Controller* controller = new Controller(*hardware, w.store, w.clock);

  // A fresh heartbeat, so that requests can bring the cycle to switch the
  // input off.
  write(w.now - 1, w.store.watchdogURL);

  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fuzz::violated("cannot connect the fuzzed client");
  }
  if (size > 0 && ::send(client, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    fuzz::violated("the request did not fit in the socket buffer");
  }
  shutdown(client, SHUT_WR);

  serveRequests(*controller, listener, static_cast<uint32_t>(geteuid()), w.clock);

  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
    reply.append(chunk, n);
  close(client);

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t newline = bytes.substr(0, kRequestCapacity - 1).find('\n');
  if (newline == std::string_view::npos) {
    if (!reply.empty()) fuzz::violated("a connection without a request line got a reply");
  } else {
    if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) {
      fuzz::violated("the reply is not exactly one line");
    }
    Status status;
    try {
      status = decode<Status>(reply);
    } catch (const DecodeError&) {
      fuzz::violated("the reply is not a readable Status");
    }
    if (reply != encoder.encode(controller->status()) + "\n") {
      fuzz::violated("the reply is not the controller's status");
    }
    const std::string_view line = bytes.substr(0, newline + 1);
    bool readable = true;
    try {
      decode<Request>(replacingInvalidUtf8(line.substr(0, line.find('\0'))));
    } catch (const DecodeError&) {
      readable = false;
    }
    if (!readable && status.cycle.error != kMalformedRequest) {
      fuzz::violated("a malformed line did not end in the recovery");
    }
  }
  const Cycle& c = controller->status().cycle;
  if ((c.error || !c.settings.enabled || c.sleeping) && !w.machine->inputEnabled()) {
    fuzz::violated("the input is off although the cycle asks for normal charging");
  }
  w.now += 0.2;  // the service's period
  return 0;
}
