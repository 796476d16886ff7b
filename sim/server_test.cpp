// The machine served over a socket, reached through the remote transport as a
// helper process reaches it: round trips, privilege by peer credentials,
// power messages and the simulated sleep that stops attached processes, a
// missing server, and clients that misbehave.
#include "sim/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "iokit/wire.h"
#include "platform/runloop.h"
#include "platform/unix_socket.h"
#include "sim/testing/served_testing.h"
#include "sim/testing/smc_user_client.h"
#include "tests/support/private_run.h"
#include "tests/support/temp_dir.h"

namespace sim {
namespace {

using test::eventually;
using test::processState;
using test::SmcUserClient;

int connectTo(const std::string& path) {
  const int fd = support::connectTo(path);
  if (fd < 0) return -1;
  // A test whose server wrongly keeps a connection fails instead of hanging.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

nlohmann::json control(const std::string& path, const nlohmann::json& request) {
  return test::controlOn(connectTo(path), request);
}

// Whether the server ended the connection: end of stream (or a reset) before
// any reply, within the socket's 20 s read limit.
bool dropped(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// One "is there an AppleSMC" exchange on a raw connection: true when answered.
bool answers(int fd) {
  std::string reply;
  return pf::wire::sendFrame(
             fd, pf::wire::Writer().u8(pf::wire::kService).text("AppleSMC").payload()) &&
         pf::wire::receiveFrame(fd, &reply);
}

// A forked child that is killed and reaped however the test ends.
class Reaped {
 public:
  explicit Reaped(pid_t pid) : pid_(pid) {}
  ~Reaped() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Reaped(const Reaped&) = delete;
  Reaped& operator=(const Reaped&) = delete;

 private:
  pid_t pid_;
};

// 'T' when stopped, 'S' or 'R' when running; 0 when gone.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reachable by the unprivileged child of the privilege test.
    ::chmod(dir_.path().c_str(), 0755);
    path_ = dir_.file("sim.sock");
    serve({});
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
    server_.reset();
  }
  // Replaces the server by one with other limits, on the same machine and a
  // run loop of its own (each runs on its own thread).
  // A forked process attached to the machine: it has opened a connection
  // and asked for a service, and waits. Its pid, or -1.
  pid_t attachedProcess() {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
      pf::RemoteTransport remote(path_);
      remote.serviceExists("AppleSMC");
      char one = 1;
      (void)!::write(ready[1], &one, 1);
      while (true) ::pause();
    }
    char byte;
    bool attached = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return attached ? child : -1;
  }

  void serve(ServerLimits limits) {
    if (server_) {
      server_->stop();
      thread_.join();
      server_.reset();
    }
    loop_ = std::make_unique<RunLoop>();
    server_ = std::make_unique<Server>(machine_, path_, limits, *loop_);
    ASSERT_EQ(server_->listen(), "");
    thread_ = std::thread([this] { server_->run(); });
  }

  Machine machine_;
  support::TempDir dir_{"varnelle-sim-test"};
  std::string path_;
  std::unique_ptr<RunLoop> loop_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, SocketIsReachableByEveryone) {
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(ServerTest, RoundTripThroughTheRemoteTransport) {
  pf::RemoteTransport remote(path_);
  pf::ScopedTransport use(remote);
  long before = pf::outstandingObjects();
  SmcUserClient smc;
  ASSERT_EQ(smc.status, 0);
  EXPECT_EQ(smc.read("AC-W").bytes[0], 1);
  EXPECT_GT(smc.si16("B0AC"), 0);
  EXPECT_EQ(smc.info("CH0J").result, 0x84);

  kern_return_t st = -1;
  smc.write("CH0I", 1, &st);
  if (::geteuid() == 0) {
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(machine_.inputEnabled());
  } else {
    EXPECT_EQ(st, kIOReturnNotPrivileged) << "the server checks the peer's uid";
  }

  CFTypeRef blob = IOPSCopyPowerSourcesInfo();
  ASSERT_NE(blob, nullptr);
  CFTypeRef list = IOPSCopyPowerSourcesList(blob);
  CFTypeRef d = IOPSGetPowerSourceDescription(blob, &std::get<PropertyArray>(list->value)[0]);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(
      std::get<int64_t>(std::get<PropertyDictionary>(d->value).entries.at("Max Capacity").value),
      100);
  CFRelease(list);
  CFRelease(blob);
  EXPECT_EQ(pf::outstandingObjects(), before);
  EXPECT_EQ(machine_.calls("AC-W", 5), 1u);
}

TEST_F(ServerTest, WritesFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    pf::RemoteTransport remote(path_);
    pf::ScopedTransport use(remote);
    SmcUserClient smc;
    if (smc.status != 0) ::_exit(11);
    kern_return_t st = 0;
    smc.write("CH0I", 1, &st);
    if (st != kIOReturnNotPrivileged) ::_exit(12);
    if (smc.read("CH0I").bytes[0] != 0) ::_exit(13);
    nlohmann::json reply = control(path_, {{"command", "unplug"}});
    if (reply.is_null() || reply.value("ok", true)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 open, 12 write, 13 read, 14 control";
  EXPECT_TRUE(machine_.inputEnabled());
  EXPECT_TRUE(machine_.state()["physical"].get<bool>());
}

TEST_F(ServerTest, ControlCommands) {
  EXPECT_TRUE(control(path_, {{"command", "unplug"}})["ok"].get<bool>());
  EXPECT_FALSE(machine_.state()["physical"].get<bool>());
  nlohmann::json state = control(path_, {{"command", "state"}})["result"];
  EXPECT_FALSE(state["physical"].get<bool>());
  EXPECT_LT(state["currentMA"].get<int>(), 0);

  nlohmann::json bad = control(path_, {{"command", "fault"}, {"name", "bogus"}});
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_NE(bad["error"].get<std::string>().find("bogus"), std::string::npos);
  EXPECT_TRUE(control(path_, {{"command", "fault"}, {"name", "acw"}, {"value", "3"}})["ok"]);
  EXPECT_EQ(machine_.state()["faults"][0], "acw 3");
  EXPECT_FALSE(control(path_, {{"command", "percent"}, {"value", 101}})["ok"].get<bool>());
  EXPECT_FALSE(control(path_, {{"command", "sleep"}, {"seconds", "x"}})["ok"].get<bool>());
  EXPECT_FALSE(control(path_, {{"command", "dance"}})["ok"].get<bool>());
}

// The power-message callback of the sleep test.
io_connect_t powerPort = 0;
std::vector<uint32_t>* messages = nullptr;
void onPower(void*, io_service_t, natural_t type, void* argument) {
  messages->push_back(type);
  if (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep) {
    IOAllowPowerChange(powerPort, reinterpret_cast<intptr_t>(argument));
  }
}

TEST_F(ServerTest, SleepAsksEveryClientAndStopsAttachedProcesses) {
  // An attached process: it opens a connection, says so, and waits.
  pid_t child = attachedProcess();
  ASSERT_GT(child, 0);

  pf::RemoteTransport remote(path_);
  pf::ScopedTransport use(remote);
  std::vector<uint32_t> received;
  messages = &received;
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  powerPort = IORegisterForSystemPower(nullptr, &port, onPower, &notifier);
  ASSERT_NE(powerPort, 0u);
  RunLoopSource* source = IONotificationPortGetRunLoopSource(port);

  nlohmann::json record;
  std::thread sleeper([&] { record = control(path_, {{"command", "sleep"}, {"seconds", 1.0}}); });
  bool stopped = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.size() < 4 && std::chrono::steady_clock::now() < end) {
    pollfd p{source->fd, POLLIN, 0};
    if (::poll(&p, 1, 20) == 1) source->onReadable();
    if (processState(child) == 'T') stopped = true;
  }
  sleeper.join();
  EXPECT_TRUE(stopped) << "the attached process was stopped while the machine slept";
  EXPECT_TRUE(eventually([&] { return processState(child) != 'T'; })) << "and resumed at the wake";
  EXPECT_EQ(received,
            (std::vector<uint32_t>{kIOMessageCanSystemSleep, kIOMessageSystemWillSleep,
                                   kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn}));
  ASSERT_TRUE(record["ok"].get<bool>()) << record.dump();
  EXPECT_TRUE(record["result"]["acknowledged"].get<bool>());
  EXPECT_TRUE(record["result"]["inputEnabledAtSleep"].get<bool>());
  EXPECT_GE(record["result"]["wokeAt"].get<double>() - record["result"]["asleepAt"].get<double>(),
            1.0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  messages = nullptr;
}

// A sleep may stand for hours: the model's time jumps ahead once the machine
// is asleep, and the record gives the charge at the sleep and at the wake.
// Asleep on the charger the machine's 0.5 W come from the charger, so the
// battery never drains; with the input off the battery carries them.
TEST_F(ServerTest, SleepLetsModelTimePass) {
  EXPECT_TRUE(machine_.state()["thresholds"].is_null()) << "a Mac's battery has none";
  struct Case {
    const char* what;
    bool input;
    double percentAtWake;
  };
  const Case cases[] = {
      // 0.5 W for an hour from a 40 Wh battery: 1.25 %.
      {"input off", false, 48.75},
      {"input on", true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.setInput(c.input);
    machine_.setPercent(50);
    machine_.advance(1);  // past the lag
    machine_.setPercent(50);
    nlohmann::json record =
        control(path_, {{"command", "sleep"}, {"seconds", 0.2}, {"modelSeconds", 3600}});
    ASSERT_EQ(record["ok"], true) << record;
    const nlohmann::json& sleep = record["result"];
    EXPECT_NEAR(sleep["percentAtSleep"].get<double>(), 50, 0.001);
    EXPECT_NEAR(sleep["percentAtWake"].get<double>(), c.percentAtWake, 0.01);
    // Only the charge went on for the hour: the clock did not jump.
    EXPECT_GE(sleep["wokeAt"].get<double>() - sleep["asleepAt"].get<double>(), 0.2);
    EXPECT_LT(sleep["wokeAt"].get<double>() - sleep["asleepAt"].get<double>(), 60);
  }
  for (const nlohmann::json& modelSeconds :
       {nlohmann::json(-1), nlohmann::json("x"), nlohmann::json(8 * 86400)}) {
    nlohmann::json refused =
        control(path_, {{"command", "sleep"}, {"seconds", 0.2}, {"modelSeconds", modelSeconds}});
    EXPECT_EQ(refused["ok"], false) << modelSeconds;
  }
  EXPECT_FALSE(machine_.asleep());
}

// A server told to stop in the middle of a sleep must not leave the processes
// it stopped behind; while they are stopped it keeps serving everyone else.
TEST_F(ServerTest, StoppingDuringASleepResumesStoppedProcesses) {
  pid_t child = attachedProcess();
  ASSERT_GT(child, 0);

  nlohmann::json record = 0;
  std::thread sleeper([&] { record = control(path_, {{"command", "sleep"}, {"seconds", 600}}); });
  EXPECT_TRUE(eventually([&] { return processState(child) == 'T'; }));
  nlohmann::json state = control(path_, {{"command", "state"}});
  ASSERT_FALSE(state.is_null());
  EXPECT_TRUE(state["result"]["asleep"].get<bool>());

  server_->stop();
  thread_.join();
  sleeper.join();
  EXPECT_TRUE(record.is_null()) << "the sleep never completed: no answer";
  EXPECT_TRUE(eventually([&] { return processState(child) != 'T'; }));
  EXPECT_FALSE(machine_.asleep());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  thread_ = std::thread([] {});  // TearDown joins a thread and stops the server again
}

TEST_F(ServerTest, MisbehavingClientsDoNotHoldOthersUp) {
  int stalled = connectTo(path_);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(::send(stalled, "\x10\x00", 2, 0), 2);  // half a length prefix, then nothing
  int liar = connectTo(path_);
  ASSERT_EQ(::send(liar, "\xff\xff\xff\x7f", 4, 0), 4);  // a 2 GB frame
  int junk = connectTo(path_);
  std::string payload = "\x63garbage";
  ASSERT_TRUE(pf::wire::sendFrame(junk, payload));

  char c;
  EXPECT_EQ(::recv(liar, &c, 1, 0), 0) << "dropped";
  EXPECT_EQ(::recv(junk, &c, 1, 0), 0) << "dropped";
  EXPECT_TRUE(control(path_, {{"command", "state"}})["ok"].get<bool>());
  ::close(stalled);
  ::close(liar);
  ::close(junk);
}

// What one client may cost the server: a frame above the largest request is
// refused before it is kept, a frame begun and left unfinished runs out of
// time, and neither touches a connection that is merely idle between frames
// (the daemon's and the watchdog's live as long as they do).
TEST_F(ServerTest, OversizedAndUnfinishedFramesEndTheirConnection) {
  ServerLimits limits;
  limits.partialSeconds = 0.5;
  serve(limits);

  int idle = connectTo(path_);
  ASSERT_TRUE(answers(idle));
  pf::RemoteTransport remote(path_);
  int power = remote.registerPower();
  ASSERT_GE(power, 0);
  ASSERT_EQ(machine_.state()["powerClients"], 1);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a frame above the largest request", pf::wire::Writer().u32(64u << 10 | 1).payload()},
      {"a 16 MiB frame, half sent", pf::wire::Writer().u32(16u << 20).payload() + "\x03"},
      {"half a length prefix", std::string("\x10\x00", 2)},
      {"a request cut short",
       pf::wire::frame(pf::wire::Writer().u8(pf::wire::kService).text("AppleSMC").payload())
           .substr(0, 9)},
  };
  for (const auto& [what, sent] : cases) {
    int fd = connectTo(path_);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size())) << what;
    EXPECT_TRUE(dropped(fd)) << what;
    ::close(fd);
  }
  EXPECT_TRUE(answers(idle)) << "an idle connection stays";
  EXPECT_TRUE(remote.serviceExists("AppleSMC"));
  EXPECT_EQ(machine_.state()["powerClients"], 1) << "the power registration stays";
  ::close(power);
  ::close(idle);
}

// A process stopped by a sleep in the middle of a frame is not to blame for
// the wait: its connection stays through a sleep longer than a frame may
// take, and the frame's time runs again from the wake.
TEST_F(ServerTest, AFrameCutShortBySleepGetsItsTimeAgainAfterTheWake) {
  ServerLimits limits;
  limits.partialSeconds = 0.5;
  serve(limits);
  // Made here and connected by the child: the server takes the connection
  // for the child's (and stops the child), while this process can still
  // look at it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sockaddr_un address;
    if (!unixAddress(path_, &address) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    while (true) ::pause();
  }
  Reaped reaped(child);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(::send(fd, "\x10\x00", 2, MSG_NOSIGNAL), 2);  // half a length prefix

  nlohmann::json record;
  std::thread sleeper([&] { record = control(path_, {{"command", "sleep"}, {"seconds", 3.0}}); });
  EXPECT_TRUE(eventually([&] { return processState(child) == 'T'; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // twice the frame's time
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the connection ended while its process was stopped";
  sleeper.join();
  ASSERT_TRUE(record.value("ok", false)) << record.dump();
  EXPECT_TRUE(dropped(fd)) << "the frame's time ran out after the wake";
  ::close(fd);
}

// A client that sends requests and never reads the replies: once its replies
// pile up, its further requests wait unread, and none is lost.
TEST_F(ServerTest, RequestsWaitWhileRepliesGoUnread) {
  int fd = connectTo(path_);
  std::string request = pf::wire::frame(pf::wire::Writer().u8(pf::wire::kPowerSources).payload());
  size_t sent = 0;
  while (sent < 40000) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(request.size())) {
      ++sent;
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "dropped after " << sent;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) break;  // the server stopped reading
  }
  // How many fit before the server stops depends on how the kernel packs
  // the replies into its buffers, which varies with how busy the machine
  // is (up to about 7000 seen on a loaded one); a server that never stops
  // takes all 40000.
  EXPECT_LT(sent, 20000u) << "the server went on answering into a buffer nobody reads";
  for (size_t i = 0; i < sent; ++i) {
    std::string reply;
    ASSERT_TRUE(pf::wire::receiveFrame(fd, &reply)) << "reply " << i << " of " << sent;
    ASSERT_EQ(reply.substr(0, 1), "\x01") << "reply " << i;
  }
  ::close(fd);
}

// One ordinary user holding connections cannot lock root out: beyond its
// share its connections are closed at once, and root's still get through.
TEST_F(ServerTest, OneUserCannotTakeEveryConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ServerLimits limits;
  limits.perUser = 4;
  limits.connections = 12;
  limits.rootReserve = 4;
  serve(limits);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    std::vector<int> held;
    unsigned char answered = 0;
    for (int i = 0; i < 20; ++i) {
      int fd = connectTo(path_);
      if (fd >= 0 && answers(fd)) ++answered;
      held.push_back(fd);
    }
    (void)!::write(report[1], &answered, 1);
    while (true) ::pause();
  }
  Reaped reaped(child);
  ::close(report[1]);
  unsigned char answered = 0;
  ASSERT_EQ(::read(report[0], &answered, 1), 1);
  EXPECT_EQ(answered, 4) << "one user's share";

  std::vector<int> mine;
  for (int i = 0; i < 4; ++i) {
    mine.push_back(connectTo(path_));
    EXPECT_TRUE(answers(mine.back())) << "root's connection " << i;
  }
  for (int fd : mine) ::close(fd);
  ::close(report[0]);
}

// With every connection taken the listener is left alone: a new connection
// waits in the queue (its call times out) and is served once one ends.
TEST_F(ServerTest, AtTheCapNewConnectionsWait) {
  ServerLimits limits;
  limits.connections = 3;
  serve(limits);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connectTo(path_));
    ASSERT_TRUE(answers(held.back()));
  }
  pf::RemoteTransport waiting(path_, std::chrono::milliseconds(300));
  EXPECT_EQ(waiting.openService("AppleSMC"), kIOReturnTimeout);
  ::close(held.back());
  held.pop_back();
  pf::RemoteTransport next(path_);
  EXPECT_EQ(next.openService("AppleSMC"), kIOReturnSuccess);
  for (int fd : held) ::close(fd);
}

// CPU time (user + system) of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A server out of descriptors refuses the waiting connections instead of
// spinning on a listener it cannot serve, and serves again once some end.
TEST(ServerDescriptors, RunningOutDoesNotSpin) {
  support::TempDir dir("varnelle-sim-test");
  std::string path = dir.file("sim.sock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    rlimit few{24, 24};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(10);
    Machine machine;
    ServerLimits limits;
    limits.connections = 1000;  // more than the descriptors: only they can run out
    RunLoop loop;
    Server server(machine, path, limits, loop);
    if (!server.listen().empty()) ::_exit(11);
    (void)!::write(ready[1], "x", 1);
    server.run();
    ::_exit(0);
  }
  Reaped reaped(child);
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the server in the child came up";
  // Forty requests at once; each is answered or its connection refused.
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(connectTo(path));
    ASSERT_GE(held.back(), 0);
    // A connection refused already fails the send; its reply read says so.
    (void)pf::wire::sendFrame(held.back(),
                              pf::wire::Writer().u8(pf::wire::kService).text("AppleSMC").payload());
  }
  int answered = 0, refused = 0;
  pf::wire::Deadline deadline(std::chrono::seconds(10));
  for (int fd : held) {
    std::string reply;
    pf::wire::Io io = pf::wire::receiveFrame(fd, &reply, deadline);
    if (io == pf::wire::Io::kDone) ++answered;
    if (io == pf::wire::Io::kFailed) ++refused;
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 24) << "the descriptors ran out";
  EXPECT_EQ(answered + refused, 40) << "none left waiting";
  double before = cpuSeconds(child);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(cpuSeconds(child) - before, 1.0) << "the server spun while out of descriptors";
  for (int fd : held) ::close(fd);
  held.clear();
  EXPECT_TRUE(eventually([&] {
    int fd = connectTo(path);
    bool ok = fd >= 0 && answers(fd);
    if (fd >= 0) ::close(fd);
    return ok;
  })) << "serves again";
  ::close(ready[0]);
}

TEST_F(ServerTest, SecondServerOnTheSamePathIsRefused) {
  Machine other;
  RunLoop loop;
  Server second(other, path_, {}, loop);
  EXPECT_NE(second.listen().find("another varnelle-sim"), std::string::npos);
}

TEST(ServerListen, ReplacesAStaleSocketButNotAFile) {
  support::TempDir dir("varnelle-sim-test");
  std::string path = dir.file("sim.sock");
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address;
  ASSERT_TRUE(unixAddress(path, &address));
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);  // the socket file stays, nobody listens

  Machine machine;
  RunLoop loop;
  {
    Server server(machine, path, {}, loop);
    EXPECT_EQ(server.listen(), "");
  }
  ::unlink(path.c_str());
  std::ofstream(path) << "not a socket";
  Server refused(machine, path, {}, loop);
  EXPECT_NE(refused.listen().find("not a socket"), std::string::npos);
}

TEST(NoServer, CallsFailWithStatusesAtOnce) {
  pf::RemoteTransport remote("/tmp/varnelle-sim-test-absent/none.sock");
  pf::ScopedTransport use(remote);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SmcUserClient().status, kIOReturnNotFound);
  EXPECT_EQ(IOServiceGetMatchingService(0, IOServiceMatching("AppleSmartBattery")), 0u);
  EXPECT_EQ(IOPSCopyPowerSourcesInfo(), nullptr);
  IONotificationPortRef port = nullptr;
  EXPECT_EQ(IORegisterForSystemPower(nullptr, &port, onPower, nullptr), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace sim
