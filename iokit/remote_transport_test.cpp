// The remote transport against servers that misbehave: whatever a server does,
// a platform call comes back within the exchange bound, with an IOKit status
// that says whether the machine was gone or did not answer in time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "iokit/machine_transport.h"
#include "iokit/smc_block.h"
#include "iokit/wire.h"
#include "platform/unix_socket.h"
#include "tests/support/temp_dir.h"

namespace pf {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kShortLimit{300};
// Far above kShortLimit, so that only a call that never gave up fails it.
constexpr auto kGenerous = std::chrono::seconds(30);

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address;
  EXPECT_TRUE(unixAddress(path, &address)) << path;
  return address;
}

// A listening socket in a private directory, served by `behaviour` on one
// thread per accepted connection (none when `accepting` is false).
class FakeServer {
 public:
  using Behaviour = std::function<void(int fd, int index)>;

  FakeServer(Behaviour behaviour, int backlog = 16, bool accepting = true)
      : behaviour_(std::move(behaviour)), path_(dir_.file("sim.sock")) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path_);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, backlog), 0);
    if (accepting) {
      acceptor_ = std::thread([this] {
        for (int index = 0;; ++index) {
          int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            return;
          }
          held_.push_back(fd);
          workers_.emplace_back([this, fd, index] { behaviour_(fd, index); });
        }
      });
    }
  }
  ~FakeServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Wakes the acceptor if it still waits.
    int poke = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path_);
    (void)::connect(poke, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(poke);
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  const std::string& path() const { return path_; }

 private:
  Behaviour behaviour_;
  support::TempDir dir_{"varnelle-remote-test"};
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> held_;
};

// Reads until the peer goes (the connection is held, never answered).
void silent(int fd, int) {
  char buffer[256];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// Every platform call a process makes, with what it gives on failure.
struct Outcome {
  kern_return_t open, call, properties;
  bool service, sources, power;
};

Outcome everyCall(RemoteTransport& remote) {
  Outcome o{};
  o.open = remote.openService("AppleSMC");
  smc_params block{};
  smc_params out;
  size_t size = sizeof out;
  o.call = remote.callStructMethod(kSmcSelector, &block, sizeof block, &out, &size);
  std::optional<PropertyValue> value;
  o.properties = remote.copyProperties("AppleSmartBattery", &value);
  o.service = remote.serviceExists("AppleSMC");
  o.sources = remote.copyPowerSources().has_value();
  int fd = remote.registerPower();
  o.power = fd >= 0;
  if (fd >= 0) ::close(fd);
  return o;
}

TEST(RemoteBounds, ServersThatDoNotAnswerGiveTimeOuts) {
  struct Case {
    std::string what;
    FakeServer::Behaviour behaviour;
  };
  const std::vector<Case> cases = {
      {"accepts and never answers", silent},
      {"answers half a frame, then stalls",
       [](int fd, int) {
         std::string request;
         while (wire::receiveFrame(fd, &request)) {
           std::string reply = wire::frame(wire::Writer().i32(0).u8(1).payload());
           (void)::send(fd, reply.data(), 3, MSG_NOSIGNAL);
         }
       }},
  };
  for (const Case& c : cases) {
    FakeServer server(c.behaviour);
    RemoteTransport remote(server.path(), kShortLimit);
    auto start = Clock::now();
    Outcome o = everyCall(remote);
    EXPECT_EQ(o.open, kIOReturnTimeout) << c.what;
    EXPECT_EQ(o.call, kIOReturnTimeout) << c.what;
    EXPECT_EQ(o.properties, kIOReturnTimeout) << c.what;
    EXPECT_FALSE(o.service) << c.what;
    EXPECT_FALSE(o.sources) << c.what;
    EXPECT_FALSE(o.power) << c.what;
    EXPECT_LT(Clock::now() - start, kGenerous) << c.what;
  }
}

TEST(RemoteBounds, AServerThatTakesNoConnectionGivesATimeOut) {
  // Backlog 0 and never an accept: the queue is full after the first
  // connection or two, and further connects can only wait.
  FakeServer server(silent, 0, false);
  std::vector<int> queued;
  sockaddr_un address = addressOf(server.path());
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (r != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 8u) << "the backlog filled";

  RemoteTransport remote(server.path(), kShortLimit);
  auto start = Clock::now();
  Outcome o = everyCall(remote);
  EXPECT_EQ(o.open, kIOReturnTimeout);
  EXPECT_EQ(o.call, kIOReturnTimeout);
  EXPECT_FALSE(o.service);
  EXPECT_FALSE(o.power);
  EXPECT_LT(Clock::now() - start, kGenerous);
  for (int fd : queued) ::close(fd);
}

TEST(RemoteBounds, AServerThatHangsUpIsGoneNotLate) {
  FakeServer server([](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
  RemoteTransport remote(server.path(), kShortLimit);
  Outcome o = everyCall(remote);
  EXPECT_EQ(o.open, kIOReturnNoDevice);
  EXPECT_EQ(o.call, kIOReturnNoDevice);
  EXPECT_FALSE(o.power);
}

// After a time-out the connection goes: a reply that comes late must never be
// taken for the answer to the next call.
TEST(RemoteBounds, ALateReplyIsNotTakenForTheNextOne) {
  FakeServer server([](int fd, int index) {
    std::string request;
    int n = 0;
    while (wire::receiveFrame(fd, &request)) {
      if (index == 0 && n++ == 0) std::this_thread::sleep_for(kShortLimit * 3);
      // The status tells which connection answered.
      std::string reply = wire::Writer().i32(index == 0 ? 0x1111 : 0x2222).payload();
      if (!wire::sendFrame(fd, reply)) return;
    }
  });
  RemoteTransport remote(server.path(), kShortLimit);
  EXPECT_EQ(remote.openService("AppleSMC"), kIOReturnTimeout);
  std::this_thread::sleep_for(kShortLimit * 4);  // the late reply has come by now
  EXPECT_EQ(remote.openService("AppleSMC"), 0x2222) << "answered on a new connection";
  EXPECT_EQ(remote.openService("AppleSMC"), 0x2222);
}

// A process stopped in the middle of an exchange (a simulated sleep stops
// every attached process) still takes a reply that comes soon after it
// resumes, though the stop lasted longer than the whole bound.
TEST(RemoteBounds, TimeStoppedDoesNotCount) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pair[0]);
    wire::Deadline deadline(milliseconds(2000));
    (void)!::write(ready[1], "x", 1);
    std::string payload;
    wire::Io io = wire::receiveFrame(pair[1], &payload, deadline);
    ::_exit(io == wire::Io::kDone && payload == "late" ? 0 : io == wire::Io::kTimedOut ? 1 : 2);
  }
  ::close(pair[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::this_thread::sleep_for(milliseconds(100));
  ::kill(child, SIGSTOP);
  std::this_thread::sleep_for(milliseconds(4000));
  ::kill(child, SIGCONT);
  std::this_thread::sleep_for(milliseconds(200));
  (void)wire::sendFrame(pair[0], "late");  // fails if the child gave up already
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: timed out, 2: failed";
  ::close(pair[0]);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace pf
