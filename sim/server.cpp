#include "sim/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "iokit/wire.h"
#include "platform/unix_socket.h"
#include "sim/alarm.h"
#include "sim/requests.h"

namespace sim {
namespace {

constexpr size_t kMaxOutput = 16u << 20;
// While this much output waits, a connection's further requests are left
// unread: a client that never reads its replies cannot make them pile up.
constexpr size_t kPauseReading = 64u << 10;
// Descriptors kept out of the connection cap: standard streams, the
// listener, the spare, a probe made by listen(), the run loop's own (its
// epoll set, wake-up and signals), a timer for each deadline, what other
// faces on the same loop hold, and room.
constexpr size_t kOtherDescriptors = 32;
constexpr size_t kMostConnections = 1024;
// How long the listener rests when no descriptor is left even to refuse.
constexpr double kAcceptRest = 0.1;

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
  RunLoop& loop;
  int listener = -1;
  bool listenerWatched = false;
  bool resting = false;  // the listener rests after descriptors ran out even to refuse
  int spare = -1;        // given up to refuse a connection when descriptors run out
  ino_t socketInode = 0;
  Face* face = nullptr;  // shown in place of the Mac's

  struct Connection {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    bool control = false;
    int powerClient = -1;
    std::string in, out;
    double partialSince = 0;  // monotonic time a frame still unfinished began; 0: none
    bool reading = false;     // what the loop watches for it
    bool writing = false;
  };
  std::map<int, Connection> connections;
  // To drop once the handler in progress is done: a write failed or too much
  // is queued, found while the machine may be calling us back.
  std::set<int> doomed;

  // The sleep a control connection asked for, and that connection, to answer
  // after the wake (-1 once it is gone).
  SimulatedSleep sleep{machine, [this] { return connected(); }};
  int sleepRequester = -1;

  Alarm stallAlarm{loop, [this] { served([this] { dropStalled(); }); }};
  Alarm sleepAlarm{loop, [this] { served([this] { stepSleep(); }); }};
  Alarm restAlarm{loop, [this] { served([this] { endRest(); }); }};
  Alarm faceAlarm{loop, [this] { served([] {}); }};

  Impl(Machine& m, std::string p, ServerLimits l, RunLoop& r)
      : machine(m), path(std::move(p)), limits(l), loop(r) {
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

  // ---- Handlers -------------------------------------------------------------

  // Runs one piece of work the loop handed us, then what any handler's work
  // may leave behind: connections doomed meanwhile go, and a sleep moves on
  // (an acknowledgement or a client gone may have let it go further).
  void served(const std::function<void()>& work) {
    work();
    dropDoomed();
    tickFace();
    stepSleep();
    dropDoomed();
  }

  // The face does what is due before the sleep moves on, so that a sleep it
  // has just let go on is frozen in the same pass.
  void tickFace() {
    if (face == nullptr) return;
    faceAlarm.by(monotonic() + std::max(0.0, face->tick()));
  }

  void dropDoomed() {
    while (!doomed.empty()) {
      int fd = *doomed.begin();
      doomed.erase(doomed.begin());
      drop(fd);
    }
  }

  // Brings what the loop watches for a connection in line with its state:
  // its requests while its replies are few, room for its replies while any
  // wait.
  void watch(int fd) {
    Connection& c = connections.at(fd);
    bool reading = c.out.size() < kPauseReading;
    bool writing = !c.out.empty();
    if (reading != c.reading) {
      if (reading) {
        loop.addSource(fd, [this, fd] { served([this, fd] { readFrom(fd); }); });
      } else {
        loop.removeSource(fd);
      }
      c.reading = reading;
    }
    if (writing != c.writing) {
      if (writing) {
        loop.addWritable(fd, [this, fd] { served([this, fd] { writeTo(fd); }); });
      } else {
        loop.removeWritable(fd);
      }
      c.writing = writing;
    }
  }

  // ---- Output ---------------------------------------------------------------

  void queue(int fd, const std::string& payload) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    it->second.out += pf::wire::frame(payload);
    if (!flush(fd)) doomed.insert(fd);
    watch(fd);
  }

  // The client made room: what waits goes out, then the requests that waited
  // for it are taken up.
  void writeTo(int fd) {
    if (!flush(fd)) {
      drop(fd);
      return;
    }
    watch(fd);
    serveFrames(fd);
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
    if (sleepRequester == fd) sleepRequester = -1;
    loop.removeSource(fd);
    loop.removeWritable(fd);
    connections.erase(it);
    doomed.erase(fd);
    ::close(fd);
    watchListener();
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
    if (answerPlatformRequest(machine, op, in, out, c.uid == 0)) {
      queue(fd, out.payload());
      return true;
    }
    switch (op) {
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

  std::optional<nlohmann::json> control(int fd, const std::string& text) {
    const Connection& c = connections.at(fd);
    if (c.uid != 0 && c.uid != ::geteuid()) {
      return controlFailure(
          "control commands are taken from root or the simulator's own user only");
    }
    nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      return controlFailure("malformed control request");
    }
    if (std::optional<nlohmann::json> reply = runImmediateControl(machine, request)) return reply;
    std::string command = request["command"];
    try {
      if (face != nullptr && request.contains("setting") && request["setting"].is_boolean()) {
        if (std::optional<std::string> refused = face->command(command, request["setting"])) {
          return refused->empty() ? controlSuccess() : controlFailure(*refused);
        }
      }
      if (command == "sleep") {
        double seconds = request.at("seconds").get<double>();
        double modelSeconds = request.value("modelSeconds", 0.0);
        std::string refused = sleep.begin(seconds, modelSeconds);
        if (!refused.empty()) return controlFailure(refused);
        sleepRequester = fd;
        return std::nullopt;
      }
    } catch (const nlohmann::json::exception&) {
      return controlFailure("malformed control request for " + command);
    }
    return controlFailure("unknown control command: " + command);
  }

  // ---- Sleep ----------------------------------------------------------------

  SimulatedSleep::Connected connected() const {
    SimulatedSleep::Connected result;
    for (const auto& [fd, c] : connections) {
      result.clients.insert(c.pid);
      if (c.control) result.controllers.insert(c.pid);
    }
    return result;
  }

  // The processes a sleep stopped are running again: a frame one of them
  // left unfinished gets its full time again.
  void resumed() {
    double now = monotonic();
    for (auto& [fd, c] : connections) {
      if (c.partialSince > 0) c.partialSince = now;
    }
    armStall();
  }

  // Moves a sleep on as far as it goes now, and sets the alarm for its next
  // step; after the wake, answers the connection that asked for it.
  void stepSleep() {
    if (!sleep.active()) return;
    SimulatedSleep::Progress progress = sleep.step();
    if (progress.next) sleepAlarm.by(*progress.next);
    if (!progress.woke) return;
    resumed();
    int requester = sleepRequester;
    sleepRequester = -1;
    if (requester >= 0) {
      queue(requester, pf::wire::Writer().text(controlSuccess(*progress.woke).dump()).payload());
    }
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

  // At the cap, or resting, the listener is left alone: its waiting
  // connections stay queued until a connection ends, instead of waking the
  // loop for nothing.
  void watchListener() {
    bool wanted = listener >= 0 && !resting && connections.size() < limits.connections;
    if (wanted == listenerWatched) return;
    if (wanted) {
      loop.addSource(listener, [this] { served([this] { accept(); }); });
    } else {
      loop.removeSource(listener);
    }
    listenerWatched = wanted;
  }

  // Out of descriptors even to refuse: the listener rests a while. The timer
  // takes a descriptor too; should none be left for it, the spare makes
  // room, and without either the listener stays watched (busy, but never
  // deaf).
  void rest() {
    restAlarm.by(monotonic() + kAcceptRest);
    if (!restAlarm.set() && spare >= 0) {
      ::close(spare);
      spare = -1;
      restAlarm.by(monotonic() + kAcceptRest);
    }
    resting = restAlarm.set();
  }

  void endRest() {
    resting = false;
    if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    watchListener();
  }

  void accept() {
    while (connections.size() < limits.connections) {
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
          rest();
        } else if (errno == ENOBUFS || errno == ENOMEM) {
          rest();
        }
        break;  // EAGAIN: nothing more waits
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
      watch(fd);
    }
    watchListener();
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
      if (timed(c)) stallAlarm.by(c.partialSince + limits.partialSeconds);
    }
  }

  // Whether an unfinished frame of `c` is on the clock: not while a sleep
  // keeps its process stopped (that is our doing, not the client's).
  bool timed(const Connection& c) const { return c.partialSince > 0 && !sleep.holds(c.pid); }

  // Sets the alarm for the first unfinished frame to run out of time.
  void armStall() {
    for (const auto& [fd, c] : connections) {
      if (timed(c)) stallAlarm.by(c.partialSince + limits.partialSeconds);
    }
  }

  void dropStalled() {
    double now = monotonic();
    for (const auto& [fd, c] : connections) {
      if (timed(c) && now - c.partialSince >= limits.partialSeconds) doomed.insert(fd);
    }
    dropDoomed();
    armStall();
  }

  // Ends the service: every stopped process resumes, the machine wakes, every
  // client sees its connection end and the socket goes.
  void shutDown() {
    sleep.end();
    while (!connections.empty()) drop(connections.begin()->first);
    doomed.clear();
    if (listenerWatched) loop.removeSource(listener);
    listenerWatched = false;
    struct stat st;
    if (listener >= 0 && ::stat(path.c_str(), &st) == 0 && st.st_ino == socketInode) {
      ::unlink(path.c_str());
    }
    if (listener >= 0) ::close(listener);
    listener = -1;
    stallAlarm.cancel();
    sleepAlarm.cancel();
    restAlarm.cancel();
    faceAlarm.cancel();
    if (face != nullptr && face->descriptor() >= 0) loop.removeSource(face->descriptor());
  }
};

Server::Server(Machine& machine, std::string path, ServerLimits limits, RunLoop& loop)
    : impl_(new Impl(machine, std::move(path), limits, loop)) {
  impl_->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Server::~Server() {
  impl_->sleep.resume();
  for (auto& [fd, c] : impl_->connections) {
    impl_->loop.removeSource(fd);
    impl_->loop.removeWritable(fd);
    ::close(fd);
  }
  if (impl_->listenerWatched) impl_->loop.removeSource(impl_->listener);
  if (impl_->listener >= 0) ::close(impl_->listener);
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
  s.watchListener();
  return "";
}

void Server::run() {
  if (impl_->listener >= 0) impl_->loop.run();
  impl_->shutDown();
}

void Server::show(Face& face) {
  Impl& s = *impl_;
  s.face = &face;
  s.sleep.show(face);
  if (face.descriptor() >= 0) {
    s.loop.addSource(face.descriptor(), [&s] { s.served([&s] { s.face->readable(); }); });
  }
  s.faceAlarm.by(monotonic());
}

void Server::stop() {
  impl_->loop.stop();
}

}  // namespace sim
