#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "unix_socket.h"
#include "wire.h"

namespace sim {
namespace {

constexpr size_t kMaxOutput = 16u << 20;
// While this much output waits, a connection's further requests are left
// unread: a client that never reads its replies cannot make them pile up.
constexpr size_t kPauseReading = 64u << 10;
constexpr uint32_t kMaxCallOutput = 4096;
// Descriptors kept out of the connection cap: standard streams, the
// listener, the wake pipe, the spare, a probe made by listen(), and room.
constexpr size_t kOtherDescriptors = 16;
constexpr size_t kMostConnections = 1024;
// How long the listener rests when no descriptor is left even to refuse.
constexpr double kAcceptRest = 0.1;

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

struct Server::Impl {
  Machine& machine;
  std::string path;
  ServerLimits limits;
  int listener = -1;
  int wake[2] = {-1, -1};
  int spare = -1;  // given up to refuse a connection when descriptors run out
  double acceptRestUntil = 0;
  ino_t socketInode = 0;
  Face* face = nullptr;  // shown in place of the Mac's

  struct Connection {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    bool control = false;
    int powerClient = -1;
    std::string in, out;
    double partialSince = 0;  // monotonic time a frame still unfinished began; 0: none
  };
  std::map<int, Connection> connections;
  std::set<int> doomed;  // to drop at the end of the pass (write failed or too much queued)

  // The sleep a control connection asked for.
  struct Sleep {
    int requester = -1;  // control connection to answer after the wake; -1 once it is gone
    double seconds = 0;
    bool frozen = false;
    double wakeAt = 0;  // monotonic
    std::set<pid_t> stopped;
  };
  std::optional<Sleep> sleep;

  Impl(Machine& m, std::string p, ServerLimits l) : machine(m), path(std::move(p)), limits(l) {
    if (limits.connections == 0) {
      rlimit files{};
      size_t available = kMostConnections + kOtherDescriptors;
      if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        available = std::min<size_t>(available, files.rlim_cur);
      }
      limits.connections =
          available > 2 * kOtherDescriptors ? available - kOtherDescriptors : available / 2;
    }
    limits.rootReserve = std::min(limits.rootReserve, limits.connections / 2);
  }

  // ---- Output ---------------------------------------------------------------

  void queue(int fd, const std::string& payload) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    it->second.out += pf::wire::frame(payload);
    if (!flush(fd)) doomed.insert(fd);
  }

  // Writes what the socket takes now. False when the connection must go.
  bool flush(int fd) {
    Connection& c = connections.at(fd);
    while (!c.out.empty()) {
      ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return false;
      c.out.erase(0, static_cast<size_t>(n));
    }
    return c.out.size() <= kMaxOutput;
  }

  void drop(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    if (it->second.powerClient >= 0) machine.removePowerClient(it->second.powerClient);
    if (sleep && sleep->requester == fd) sleep->requester = -1;
    connections.erase(it);
    doomed.erase(fd);
    ::close(fd);
  }

  // ---- Requests -------------------------------------------------------------

  // Answers one request; false when the connection must go (malformed).
  bool handle(int fd, const std::string& payload) {
    Connection& c = connections.at(fd);
    pf::wire::Reader in(payload);
    uint8_t op = in.u8();
    pf::wire::Writer out;
    if (face != nullptr && op != pf::wire::kControl) return false;  // no Mac here
    if (c.powerClient >= 0) {
      if (op != pf::wire::kAck) return false;
      uint64_t id = in.u64();
      if (!in.ok()) return false;
      machine.acknowledgePower(c.powerClient, id);
      return true;
    }
    switch (op) {
      case pf::wire::kService: {
        std::string name = in.bytes();
        if (!in.ok()) return false;
        out.u8(machine.serviceExists(name) ? 1 : 0);
        break;
      }
      case pf::wire::kOpen: {
        std::string name = in.bytes();
        if (!in.ok()) return false;
        out.i32(machine.openService(name));
        break;
      }
      case pf::wire::kCall: {
        uint32_t selector = in.u32();
        std::string input = in.bytes();
        uint32_t capacity = std::min(in.u32(), kMaxCallOutput);
        if (!in.ok()) return false;
        std::string output(capacity, '\0');
        size_t size = capacity;
        kern_return_t status =
            machine.smcCall(selector, input.data(), input.size(), output.data(), &size, c.uid == 0);
        out.i32(status).bytes(output.data(), status == kIOReturnSuccess ? size : 0);
        break;
      }
      case pf::wire::kProperties: {
        std::string name = in.bytes();
        if (!in.ok()) return false;
        std::optional<PropertyValue> value;
        kern_return_t status = machine.copyProperties(name, &value);
        out.i32(status).u8(value ? 1 : 0);
        if (value) out.value(*value);
        break;
      }
      case pf::wire::kPowerSources: {
        std::optional<PropertyValue> value = machine.copyPowerSources();
        out.u8(value ? 1 : 0);
        if (value) out.value(*value);
        break;
      }
      case pf::wire::kRegisterPower: {
        int id = machine.addPowerClient(
            [this, fd](uint32_t type, uint64_t notificationID) {
              queue(
                  fd,
                  pf::wire::Writer().u8(pf::wire::kNotify).u32(type).u64(notificationID).payload());
            },
            "pid " + std::to_string(c.pid));
        out.i32(id < 0 ? kIOReturnError : kIOReturnSuccess);
        if (id >= 0) c.powerClient = id;
        break;
      }
      case pf::wire::kControl: {
        std::string text = in.bytes();
        if (!in.ok()) return false;
        c.control = true;
        std::optional<nlohmann::json> reply = control(fd, text);
        if (face != nullptr) face->changed();
        if (!reply) return true;  // answered later (sleep)
        out.text(reply->dump());
        break;
      }
      default:
        return false;
    }
    queue(fd, out.payload());
    return true;
  }

  static nlohmann::json failure(const std::string& text) {
    return {{"ok", false}, {"error", text}};
  }
  static nlohmann::json success(nlohmann::json result = nullptr) {
    nlohmann::json r = {{"ok", true}};
    if (!result.is_null()) r["result"] = std::move(result);
    return r;
  }

  std::optional<nlohmann::json> control(int fd, const std::string& text) {
    const Connection& c = connections.at(fd);
    if (c.uid != 0 && c.uid != ::geteuid()) {
      return failure("control commands are taken from root or the simulator's own user only");
    }
    nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      return failure("malformed control request");
    }
    std::string command = request["command"];
    try {
      if (command == "state") return success(machine.state());
      if (command == "history") return success(machine.history());
      if (command == "plug") {
        machine.plug();
        return success();
      }
      if (command == "unplug") {
        machine.unplug();
        return success();
      }
      if (command == "input") {
        machine.setInput(request.at("enabled").get<bool>());
        return success();
      }
      if (command == "percent") {
        double p = request.at("value").get<double>();
        if (!(p >= 0 && p <= 100)) return failure("percent must be within 0 to 100");
        machine.setPercent(p);
        return success();
      }
      if (command == "fault") {
        std::string error = machine.setFault(request.at("name").get<std::string>(),
                                             request.value("value", std::string()));
        return error.empty() ? success() : failure(error);
      }
      if (command == "clear-faults") {
        machine.clearFaults();
        return success();
      }
      if (command == "sleep") {
        double seconds = request.at("seconds").get<double>();
        if (!(seconds > 0 && seconds <= 86400)) {
          return failure("the sleep lasts more than 0 and at most 86400 seconds");
        }
        if (sleep) return failure("a sleep is already in progress");
        if (face != nullptr) {
          std::string refused = face->sleepRefused();
          if (!refused.empty()) return failure("cannot announce the sleep: " + refused);
        }
        sleep = Sleep{fd, seconds, false, 0, {}};
        machine.announceSleep();
        return std::nullopt;
      }
    } catch (const nlohmann::json::exception&) {
      return failure("malformed control request for " + command);
    }
    return failure("unknown control command: " + command);
  }

  // ---- Sleep ----------------------------------------------------------------

  void freeze() {
    std::set<pid_t> controllers;
    for (const auto& [fd, c] : connections) {
      if (c.control) controllers.insert(c.pid);
    }
    // With a face the socket has control clients only (one may have
    // connected without having said so yet): the face names who to stop.
    std::set<pid_t> attached;
    if (face != nullptr) {
      attached = face->sleepers();
    } else {
      for (const auto& [fd, c] : connections) attached.insert(c.pid);
    }
    for (pid_t pid : attached) {
      if (pid <= 0 || pid == ::getpid() || controllers.count(pid)) continue;
      if (sleep->stopped.insert(pid).second) ::kill(pid, SIGSTOP);
    }
    sleep->frozen = true;
    sleep->wakeAt = monotonic() + sleep->seconds;
  }

  void thaw() {
    if (!sleep) return;
    for (pid_t pid : sleep->stopped) ::kill(pid, SIGCONT);
    sleep->stopped.clear();
    // A process stopped in the middle of a frame gets its full time again.
    double now = monotonic();
    for (auto& [fd, c] : connections) {
      if (c.partialSince > 0) c.partialSince = now;
    }
  }

  // Moves a sleep on; returns how long the loop may wait before the next step.
  double stepSleep() {
    if (!sleep) return -1;
    if (!sleep->frozen) {
      std::optional<double> deadline = machine.pumpSleep();
      if (machine.asleep()) {
        freeze();
      } else {
        return deadline ? std::max(0.0, *deadline - machine.now()) : 1.0;
      }
    }
    double left = sleep->wakeAt - monotonic();
    if (left > 0) return left;
    thaw();
    machine.announceWake();
    int requester = sleep->requester;
    sleep.reset();
    if (requester >= 0)
      queue(requester,
            pf::wire::Writer().text(success(machine.state()["lastSleep"]).dump()).payload());
    return -1;
  }

  // ---- Connections ----------------------------------------------------------

  // Whether a connection of `uid` would stay within the caps.
  bool room(uid_t uid) const {
    if (connections.size() >= limits.connections) return false;
    if (uid == 0) return true;
    size_t others = 0, mine = 0;
    for (const auto& [fd, c] : connections) {
      if (c.uid == 0) continue;
      ++others;
      if (c.uid == uid) ++mine;
    }
    return mine < limits.perUser && others < limits.connections - limits.rootReserve;
  }

  bool listening() const {
    return connections.size() < limits.connections && monotonic() >= acceptRestUntil;
  }

  void accept() {
    while (listening()) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // The waiting connection would keep the listener readable and the
          // loop spinning: give up the spare to take it, and refuse it.
          if (spare >= 0) {
            ::close(spare);
            int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (refused >= 0) ::close(refused);
            spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (refused >= 0) continue;
          }
          acceptRestUntil = monotonic() + kAcceptRest;
        } else if (errno == ENOBUFS || errno == ENOMEM) {
          acceptRestUntil = monotonic() + kAcceptRest;
        }
        return;  // EAGAIN: nothing more waits
      }
      Connection c;
      ucred cred{};
      socklen_t size = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) {
        c.pid = cred.pid;
        c.uid = cred.uid;
      }
      if (!room(c.uid)) {
        ::close(fd);  // refused: the client sees its connection end
        continue;
      }
      connections.emplace(fd, std::move(c));
    }
  }

  // One read of what a client sent, then the whole requests it completes.
  void readFrom(int fd) {
    char buffer[65536];
    ssize_t n;
    do {
      n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      drop(fd);
      return;
    }
    connections.at(fd).in.append(buffer, static_cast<size_t>(n));
    serveFrames(fd);
  }

  // Answers the whole requests waiting in a connection's input while its
  // output is small; a frame announced above the largest request ends the
  // connection before any of it is kept.
  void serveFrames(int fd) {
    while (true) {
      auto it = connections.find(fd);
      if (it == connections.end()) return;
      if (it->second.out.size() >= kPauseReading) break;
      bool bad = false;
      std::optional<std::string> payload =
          pf::wire::takeFrame(&it->second.in, &bad, limits.maxRequest);
      if (bad || (payload && !handle(fd, *payload))) {
        drop(fd);
        return;
      }
      if (!payload) break;
    }
    // An unfinished frame starts the clock; whole ones waiting for the
    // client to read its replies do not.
    Connection& c = connections.at(fd);
    bool partial = !c.in.empty() && c.out.size() < kPauseReading;
    if (!partial) {
      c.partialSince = 0;
    } else if (c.partialSince == 0) {
      c.partialSince = monotonic();
    }
  }

  // Whether an unfinished frame of `c` is on the clock: not while a sleep
  // keeps its process stopped (that is our doing, not the client's).
  bool timed(const Connection& c) const {
    return c.partialSince > 0 && !(sleep && sleep->stopped.count(c.pid));
  }

  // Seconds until the first unfinished frame runs out of time; -1: none.
  double nextPartialExpiry(double now) const {
    double first = -1;
    for (const auto& [fd, c] : connections) {
      if (!timed(c)) continue;
      double left = std::max(0.0, c.partialSince + limits.partialSeconds - now);
      if (first < 0 || left < first) first = left;
    }
    return first;
  }

  void dropStalled(double now) {
    for (const auto& [fd, c] : connections) {
      if (timed(c) && now - c.partialSince >= limits.partialSeconds) doomed.insert(fd);
    }
  }
};

Server::Server(Machine& machine, std::string path, ServerLimits limits)
    : impl_(new Impl(machine, std::move(path), limits)) {
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
  impl_->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Server::~Server() {
  impl_->thaw();
  for (auto& [fd, c] : impl_->connections) ::close(fd);
  if (impl_->listener >= 0) ::close(impl_->listener);
  for (int fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
  }
  if (impl_->spare >= 0) ::close(impl_->spare);
  delete impl_;
}

std::string Server::listen() {
  Impl& s = *impl_;
  sockaddr_un address;
  if (!unixAddress(s.path, &address)) return "socket path too long: " + s.path;
  std::string directory = dirname(s.path);
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    return "cannot create " + directory + ": " + std::strerror(errno);
  }
  struct stat st;
  if (::lstat(s.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return s.path + " exists and is not a socket";
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 &&
                ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return "another varnelle-sim is serving " + s.path;
    ::unlink(s.path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string error = "cannot bind " + s.path + ": " + std::strerror(errno);
    ::close(fd);
    return error;
  }
  // Every process may reach the machine; the machine itself refuses what
  // needs root.
  if (::chmod(s.path.c_str(), 0666) != 0 || ::listen(fd, 128) != 0) {
    std::string error = "cannot listen on " + s.path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(s.path.c_str());
    return error;
  }
  if (::stat(s.path.c_str(), &st) == 0) s.socketInode = st.st_ino;
  s.listener = fd;
  return "";
}

void Server::run() {
  Impl& s = *impl_;
  bool running = s.listener >= 0;
  while (running) {
    // The face first: a sleep it let go on is then frozen in this pass.
    double wait = s.face != nullptr ? s.face->tick() : -1;
    double step = s.stepSleep();
    if (step >= 0 && (wait < 0 || step < wait)) wait = step;
    double now = monotonic();
    double stall = s.nextPartialExpiry(now);
    if (stall >= 0 && (wait < 0 || stall < wait)) wait = stall;
    bool listening = s.listening();
    if (!listening && s.acceptRestUntil > now) {
      double rest = s.acceptRestUntil - now;
      if (wait < 0 || rest < wait) wait = rest;
    }
    std::vector<pollfd> fds;
    fds.push_back({s.wake[0], POLLIN, 0});
    // At the cap the listener is left alone: its waiting connections stay
    // queued until a connection ends, instead of waking the loop for nothing.
    fds.push_back({listening ? s.listener : -1, POLLIN, 0});
    fds.push_back({s.face != nullptr ? s.face->descriptor() : -1, POLLIN, 0});
    for (const auto& [fd, c] : s.connections) {
      short events = c.out.size() < kPauseReading ? POLLIN : 0;
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({fd, events, 0});
    }
    int timeout = wait < 0 ? -1 : static_cast<int>(std::ceil(std::min(wait, 3600.0) * 1000));
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      char drain[64];
      while (::read(s.wake[0], drain, sizeof drain) > 0) {
      }
      running = false;
      break;
    }
    if (fds[2].revents & POLLIN) s.face->readable();
    for (size_t i = 3; i < fds.size(); ++i) {
      int fd = fds[i].fd;
      if (!s.connections.count(fd)) continue;  // dropped earlier in this pass
      if (fds[i].revents & POLLOUT) {
        if (!s.flush(fd)) {
          s.drop(fd);
          continue;
        }
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        s.readFrom(fd);
      } else if (fds[i].revents & POLLOUT) {
        s.serveFrames(fd);  // replies went out: take up the requests that waited
      }
    }
    if (fds[1].revents & POLLIN) s.accept();
    s.dropStalled(monotonic());
    while (!s.doomed.empty()) {
      int fd = *s.doomed.begin();
      s.doomed.erase(s.doomed.begin());
      s.drop(fd);
    }
  }
  s.thaw();
  if (s.sleep) {
    s.machine.announceWake();
    s.sleep.reset();
  }
  // The machine is going away: every client sees its connection end.
  while (!s.connections.empty()) s.drop(s.connections.begin()->first);
  struct stat st;
  if (s.listener >= 0 && ::stat(s.path.c_str(), &st) == 0 && st.st_ino == s.socketInode) {
    ::unlink(s.path.c_str());
  }
  if (s.listener >= 0) ::close(s.listener);
  s.listener = -1;
}

void Server::show(Face& face) {
  impl_->face = &face;
}

void Server::stop() {
  if (impl_->wake[1] >= 0) {
    char one = 1;
    (void)!::write(impl_->wake[1], &one, 1);
  }
}

}  // namespace sim
