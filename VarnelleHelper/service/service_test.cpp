// The request service on a real control socket with the controller on the
// in-process machine and a clock of the test's own. The socket's path is
// fixed, so each test runs as root in a private mount namespace with a fresh
// tmpfs over /run (the host's /run is never touched) and skips without root.
// Clients connect from the test itself: a Unix-domain connect completes in
// the listen queue, so the line is waiting when the test runs the service.
// The test runs as root, which the service serves like the daemon's own
// user.
#include "service/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control_socket.h"
#include "controller/testing/controller_test_api.h"
#include "files/files.h"
#include "iokit/testing/scoped_transport.h"
#include "mac/smc_hardware.h"
#include "sim/machine.h"
#include "tests/support/manual_clock.h"
#include "tests/support/private_run.h"
#include "tests/support/temp_dir.h"

namespace varnelle {
namespace {

constexpr uint32_t kDaemonUser = 1234;
constexpr uid_t kThirdUser = 65534;
const std::string kRecovered =
    "Power control unavailable — Malformed local request. Adapter input restored.";

// A literal with its embedded NULs, without the terminating one.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// A client that has connected and sent its line (as `euid`, when given).
int sendRequest(const std::string& line, uid_t euid = 0) {
  if (euid != 0 && seteuid(euid) != 0) return -1;
  const int fd = support::connectTo(kSocketPath);
  if (euid != 0 && seteuid(0) != 0) std::abort();
  if (fd < 0) return -1;
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  return fd;
}

// Everything the service sent, up to the end of stream it leaves behind.
std::string reply(int fd) {
  std::string all = support::readToEnd(fd, 10);
  close(fd);
  return all;
}

class RequestService : public support::PrivateRunTest {
 protected:
  void SetUp() override {
    PrivateRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    machine_ = std::make_unique<sim::Machine>();
    use_ = std::make_unique<pf::ScopedTransport>(*machine_);
    hardware_ = openSmcHardware();
    controller_ = std::make_unique<Controller>(*hardware_, StateStore(dir_.path()), clock_);
    controller_->tick();
    // Past the window of the step above: a status asked now runs its own.
    clock_.time += 1;
    listener_ = vn_listen(kDaemonUser);
    ASSERT_GE(listener_, 0);
  }

  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    controller_.reset();
    hardware_.reset();
    use_.reset();
    machine_.reset();
    PrivateRunTest::TearDown();
  }

  void fire() { serveRequests(*controller_, listener_, kDaemonUser, clock_); }
  Status decodedReply(int fd) {
    const std::string text = reply(fd);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    return decode<Status>(text);
  }

  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<pf::ScopedTransport> use_;
  std::unique_ptr<Hardware> hardware_;
  support::ManualClock clock_;
  std::unique_ptr<Controller> controller_;
  int listener_ = -1;

 private:
  support::TempDir dir_{"varnelle-service"};
};

// Every client waiting is answered in one call, a refused one (another
// user's) in the middle included; then the queue is empty and a call does
// nothing.
TEST_F(RequestService, AnswersEveryWaitingClientInOneCall) {
  ASSERT_EQ(chmod(kSocketPath, 0666), 0);
  const int first = sendRequest("{\"action\":\"status\"}\n");
  const int refused = sendRequest("{\"action\":\"off\"}\n", kThirdUser);
  const int second = sendRequest("{\"action\":\"newCycle\"}\n");
  const int third = sendRequest("{\"action\":\"status\"}\n");
  ASSERT_GE(first, 0);
  ASSERT_GE(refused, 0);
  ASSERT_GE(second, 0);
  ASSERT_GE(third, 0);

  fire();
  const Status status = decodedReply(first);
  EXPECT_EQ(status.message, "Automation off — normal adapter operation");
  EXPECT_FALSE(status.cycle.error.has_value());
  EXPECT_EQ(reply(refused), "") << "another user's request is closed unanswered";
  EXPECT_FALSE(decodedReply(second).cycle.error.has_value());
  const std::string last = reply(third);
  EXPECT_EQ(last, encoder.encode(controller_->status()) + "\n");

  clock_.time += 1;
  const double served = controller_->status().updated;
  fire();  // nobody waiting: nothing happens
  EXPECT_EQ(controller_->status().updated, served);
}

// A "status" asked within the window of the last step's status is answered
// from it; every other action, a status asked later (or with the clock set
// back), and a status after a recovery (whose message is not a step's) run
// a step of their own.
TEST_F(RequestService, AStatusWithinTheWindowIsAnsweredFromTheLastStep) {
  struct Case {
    const char* line;
    double age;  // seconds since the last status was built when the request is served
    bool ownStep;
    bool afterRecovery = false;  // that status was a recovery's, not a step's
  };
  const Case cases[] = {
      {"{\"action\":\"status\"}\n", 0.0, false},
      {"{\"action\":\"status\"}\n", kStatusWindowSeconds / 2, false},
      {"{\"action\":\"status\"}\n", kStatusWindowSeconds, true},
      {"{\"action\":\"status\"}\n", 5.0, true},
      {"{\"action\":\"status\"}\n", -5.0, true},
      {"{\"action\":\"configure\",\"settings\":{\"enabled\":false,\"upper\":80,\"lower\":20,"
       "\"resetOnReconnect\":true}}\n",
       0.1, true},
      {"{\"action\":\"newCycle\"}\n", 0.1, true},
      {"{\"action\":\"off\"}\n", 0.1, true},
      {"{\"action\":\"status\"}\n", 0.1, true, true},
  };
  for (const Case& c : cases) {
    if (c.afterRecovery) {
      controller_->recover(ControlError("Battery sensors missing"));
    } else {
      controller_->tick();
    }
    const double stepped = controller_->status().updated;
    clock_.time = stepped + c.age;
    const int client = sendRequest(c.line);
    ASSERT_GE(client, 0) << c.line;
    fire();
    const Status answer = decodedReply(client);
    EXPECT_EQ(controller_->status().updated, c.ownStep ? clock_.time : stepped)
        << c.line << " at " << c.age << " s";
    EXPECT_EQ(answer.updated, controller_->status().updated) << c.line;
    clock_.time += 10;
  }
}

TEST_F(RequestService, LinesThatAreNotRequestsRecover) {
  const std::vector<std::string> lines = {
      "\n",
      "status\n",
      "{\"action\":\"status\"\n",
      "{\"action\":1}\n",
      "[\"status\"]\n",
      "{\"action\":\"configure\",\"settings\":{\"enabled\":true,\"upper\":80,\"lower\":20}}\n",
      bytes("{\"act\0ion\":\"status\"}\n"),
  };
  for (const std::string& line : lines) {
    machine_->setInput(false);
    int client = sendRequest(line);
    ASSERT_GE(client, 0) << line;
    fire();
    const Status status = decodedReply(client);
    EXPECT_EQ(status.cycle.error, "Malformed local request") << line;
    EXPECT_EQ(status.message, kRecovered) << line;
    EXPECT_TRUE(machine_->inputEnabled()) << line;
  }
}

TEST_F(RequestService, ReadsOnlyUpToTheFirstNulAndRepairsInvalidUtf8) {
  struct Case {
    std::string line;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {bytes("{\"action\":\"off\"}\0 trailing bytes\n"), std::nullopt},
      // A stray byte inside a string is a character, not a broken request.
      {"{\"action\":\"st\xFFtus\"}\n", "Unknown request"},
      {"{\"action\":\"newCycle\"}\n", std::nullopt},
  };
  for (const Case& test : cases) {
    int client = sendRequest(test.line);
    ASSERT_GE(client, 0) << test.line;
    fire();
    const Status status = decodedReply(client);
    EXPECT_EQ(status.cycle.error, test.error) << test.line;
  }
}

TEST_F(RequestService, AnotherUsersRequestIsClosedUnanswered) {
  // The socket's mode alone would keep this user out; open it so that the
  // service's own peer check is what stops the request.
  ASSERT_EQ(chmod(kSocketPath, 0666), 0);
  int client = sendRequest("{\"action\":\"off\"}\n", kThirdUser);
  ASSERT_GE(client, 0);
  const Status before = controller_->status();
  const Cycle cycleBefore = ControllerTestApi(*controller_).cycle;
  fire();
  EXPECT_EQ(reply(client), "");
  EXPECT_EQ(controller_->status().updated, before.updated) << "the controller never saw it";
  EXPECT_EQ(ControllerTestApi(*controller_).cycle, cycleBefore);
}

}  // namespace
}  // namespace varnelle
