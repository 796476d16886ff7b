// Test helpers for a served machine, shared by the server's and the Linux
// face's tests: waiting for a condition, one control request over the
// simulator's wire, and a process's run state. Tests only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "iokit/wire.h"

namespace sim::test {

// Polls `condition` every 10 ms for up to `seconds`; its last answer.
template <typename F>
bool eventually(F condition, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// One control request on the connection `fd` (closed here; -1 gives null):
// the server's JSON reply, or null when the exchange failed.
inline nlohmann::json controlOn(int fd, const nlohmann::json& request) {
  if (fd < 0) return nullptr;
  std::string reply;
  bool ok = pf::wire::sendFrame(
                fd, pf::wire::Writer().u8(pf::wire::kControl).text(request.dump()).payload()) &&
            pf::wire::receiveFrame(fd, &reply);
  ::close(fd);
  if (!ok) return nullptr;
  pf::wire::Reader in(reply);
  return nlohmann::json::parse(in.bytes());
}

// The state letter of process `pid` in /proc (R, S, T, Z…), 0 when gone.
inline char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

}  // namespace sim::test
