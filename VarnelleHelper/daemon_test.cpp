// The daemon object over seams of the test's own (the machine model, a
// state directory of its own, a clock standing still, a request source that
// is never readable): a start-up that fails at each seam ends it with the
// input as it must be and one line saying why, and the sleep notices reach
// the controller. The run loop's life is the end-to-end tests'.
#include "VarnelleHelper/daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "controller/controller.h"
#include "files/instance_lock.h"
#include "tests/support/capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/model_machine_rig.h"

namespace varnelle {

// What a test reaches inside a Daemon: its start without the run loop, the
// sleep notices' two callbacks as they would arrive, and the status the
// controller built.
class DaemonTestApi {
 public:
  explicit DaemonTestApi(Daemon& daemon) : daemon_(daemon) {}
  bool start() { return daemon_.start(); }
  void sleepEvent(bool sleeping) { daemon_.sleepEvent(sleeping); }
  void noticesHeld(bool held) { daemon_.noticesHeld(held); }
  void step() { daemon_.step(); }
  const Status& status() const { return daemon_.controller_->status(); }

 private:
  Daemon& daemon_;
};

namespace {

constexpr uint32_t kUid = 501;

// The seams over `bench`: the model's SMC, its state directory, `clock`,
// the Mac's notices, and one end of a pipe that nobody writes as the
// listening socket (the service never runs). Each seam notes that it was
// reached in `reached`.
struct Seams {
  explicit Seams(ModelMachineRig& rig) : bench(rig) { EXPECT_EQ(::pipe(pipe), 0); }
  ~Seams() {
    ::close(pipe[1]);
    if (!listenedOnce) ::close(pipe[0]);
  }

  DaemonCollaborators collaborators() {
    return {
        [this](const SettleWait&) {
          reached.push_back("open");
          if (!openFails.empty()) throw ControlError(openFails);
          return openSmcMachine();
        },
        bench.store,
        clock,
        [this](SleepSource source, SleepNotices::Event event, SleepNotices::Held held) {
          reached.push_back("notices");
          return noticesFail ? nullptr
                             : SleepNotices::start(source, std::move(event), std::move(held));
        },
        [this](uint32_t uid) {
          reached.push_back("listen " + std::to_string(uid));
          if (listenFails) return -1;
          listenedOnce = true;
          return pipe[0];
        },
        [this] {
          reached.push_back("upower");
          return UPowerAnswer{UPowerAnswer::Outcome::absent, std::nullopt};
        },
    };
  }

  ModelMachineRig& bench;
  support::ManualClock clock;
  int pipe[2] = {-1, -1};
  bool listenedOnce = false;
  std::string openFails;
  bool noticesFail = false;
  bool listenFails = false;
  std::vector<std::string> reached;
};

TEST(DaemonStartTest, AFailureAtEachSeamEndsItSayingWhy) {
  enum class Fails { lock, open, notices, listen };
  struct Case {
    const char* what;
    Fails fails;
    std::vector<std::string> reached;
    bool inputOn;  // the input switched on: the controller had been built
    std::string logged;
  };
  const Case cases[] = {
      {"a daemon already running", Fails::lock, {}, false, "Startup failed: "},
      {"no machine", Fails::open, {"open"}, false, "Startup failed: no battery"},
      {"no sleep notices",
       Fails::notices,
       {"open", "notices"},
       true,
       "Sleep notification registration failed; refusing automation"},
      {"no socket", Fails::listen, {"open", "notices", "listen 501"}, true, "IPC socket failed"},
  };
  for (const Case& c : cases) {
    ModelMachineRig bench(inputOff());
    Seams seams(bench);
    std::unique_ptr<InstanceLock> running;
    if (c.fails == Fails::lock) running = std::make_unique<InstanceLock>(bench.store.lockURL);
    if (c.fails == Fails::open) seams.openFails = "no battery";
    seams.noticesFail = c.fails == Fails::notices;
    seams.listenFails = c.fails == Fails::listen;
    support::Capture logs;
    Daemon daemon(kUid, seams.collaborators());
    EXPECT_FALSE(DaemonTestApi(daemon).start()) << c.what;
    const std::vector<std::string> logged = logs.messages();
    EXPECT_EQ(seams.reached, c.reached) << c.what;
    EXPECT_EQ(bench.machine.inputEnabled(), c.inputOn) << c.what;
    ASSERT_FALSE(logged.empty()) << c.what;
    EXPECT_EQ(logged.back().rfind(c.logged, 0), 0u) << c.what << ": " << logged.back();
  }
}

// The notices' callbacks reach the controller: without them the input is
// kept on and the status says why; a sleep suspends the cycle.
TEST(DaemonStartTest, TheSleepNoticesReachTheController) {
  ModelMachineRig bench(inputOff());
  Seams seams(bench);
  support::Capture logs;
  Daemon daemon(kUid, seams.collaborators());
  DaemonTestApi api(daemon);
  ASSERT_TRUE(api.start());
  EXPECT_EQ(seams.reached, (std::vector<std::string>{"open", "notices", "listen 501"}));
  EXPECT_NE(api.status().message, kNoSleepNoticesMessage) << "the Mac's notices hold at once";

  api.noticesHeld(false);
  api.step();
  EXPECT_EQ(api.status().message, kNoSleepNoticesMessage);
  EXPECT_TRUE(bench.machine.inputEnabled());

  api.noticesHeld(true);
  api.sleepEvent(true);
  EXPECT_EQ(api.status().message, kSuspendedMessage);
  EXPECT_TRUE(bench.machine.inputEnabled());
}

}  // namespace
}  // namespace varnelle
