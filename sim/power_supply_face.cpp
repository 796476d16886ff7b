// The Linux face's start and end (the tree made, watched and removed), and
// its sleep as logind: the model's one power client, PrepareForSleep
// emitted, the sleep let go on once no delay lock is held. The rendering,
// the writes, the behaviour words and the threshold families are in
// linux_face/ (face_state.h says which file does what). One thread: the
// server's, or a test's.
#include "sim/power_supply_face.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "iokit/iokit.h"
#include "sim/linux_face/face_state.h"
#include "sim/linux_face/families.h"
#include "sim/linux_face/tree_files.h"

namespace sim {
namespace {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

PowerSupplyFace::Impl::Impl(Machine& m, PowerSupplyOptions o, std::function<double()> c)
    : machine(m), options(std::move(o)), clock(std::move(c)) {
  if (!clock) clock = monotonicSeconds;
  chargeType = options.chargeType;
}

void PowerSupplyFace::Impl::note(const std::string& text) {
  if (text.empty() || text == lastNote) return;
  lastNote = text;
  std::cerr << "varnelle-sim: " << text << std::endl;
}

std::string PowerSupplyFace::Impl::open() {
  std::string error = checkTmpfs(options.root);
  if (!error.empty()) return error;
  if (linux_face::hasChargeTypes(options)) {
    custom = linux_face::initialThresholds(options);
    applyChargeType("firmware");
  } else {
    machine.setThresholds(linux_face::initialThresholds(options), "firmware");
  }
  if (options.secondBattery) {
    // Both packs at the model's charge, each half its capacity.
    const nlohmann::json state = machine.state();
    packWh = state.value("capacityWh", 0.0) / 2;
    shared = state.value("percent", 0.0);
    pack = {{"BAT0", shared}, {"BAT1", shared}};
    if (!linux_face::hasChargeTypes(options)) {
      for (const std::string& b : batteries()) own[b] = machine.thresholds();
    }
  }
  for (const std::string& supply : supplies()) {
    std::string directory = path(supply);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);  // a tree a killed simulator left
    if (::mkdir(directory.c_str(), 0755) != 0)
      return linux_face::errorText("cannot create", directory);
    made.push_back(directory);
  }
  error = makeDevices();
  if (!error.empty()) return error;
  inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return std::string("inotify: ") + std::strerror(errno);
  for (const std::string& b : batteries()) {
    int wd = ::inotify_add_watch(inotify, path(b).c_str(), IN_CLOSE_WRITE);
    if (wd < 0) return linux_face::errorText("cannot watch", path(b));
    watched[wd] = b;
  }
  error = render();
  if (!error.empty()) return error;
  client =
      machine.addPowerClient([this](uint32_t type, uint64_t id) { onPower(type, id); }, "logind");
  if (client < 0) return "the machine refused logind's registration for its sleep";
  return "";
}

void PowerSupplyFace::Impl::close() {
  if (client >= 0) machine.removePowerClient(client);
  client = -1;
  if (inotify >= 0) ::close(inotify);
  inotify = -1;
  for (const std::string& directory : made) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  made.clear();
}

// ---- Sleep --------------------------------------------------------------------

void PowerSupplyFace::Impl::onPower(uint32_t type, uint64_t id) {
  if (type == kIOMessageCanSystemSleep) {
    // Answered from tick(): the model is in the middle of asking.
    toAcknowledge.push_back(id);
  } else if (type == kIOMessageSystemWillSleep) {
    note(bus.prepareForSleep(true));
    holding = id;
    nextPoll = 0;
  } else if (type == kIOMessageSystemHasPoweredOn) {
    toAcknowledge.clear();
    holding.reset();
    note(bus.prepareForSleep(false));
  }
}

void PowerSupplyFace::Impl::holdSleep(double now) {
  if (!holding) return;
  if (machine.asleep()) {
    // The model gave up waiting.
    holding.reset();
    std::string who;
    for (const std::string& h : holders) who += (who.empty() ? "" : ", ") + h;
    note("the machine slept while a delay lock was still held by " + who);
    return;
  }
  if (now < nextPoll) return;
  std::optional<std::vector<std::string>> held = bus.sleepDelays();
  if (held && !held->empty()) {
    holders = *held;
    nextPoll = now + kInhibitorPollSeconds;
    return;
  }
  // A process writes its last switch before it lets go of its lock: the
  // sleep must find that write taken.
  readable();
  uint64_t id = *holding;
  holding.reset();
  machine.acknowledgePower(client, id);
}

double PowerSupplyFace::Impl::tick() {
  std::vector<uint64_t> answers;
  answers.swap(toAcknowledge);
  for (uint64_t id : answers) machine.acknowledgePower(client, id);
  double now = clock();
  holdSleep(now);
  if (now >= nextRender) note(render());
  double wait = nextRender - now;
  if (holding) wait = std::min(wait, nextPoll - now);
  if (!toAcknowledge.empty()) wait = 0;
  return std::max(0.0, wait);
}

PowerSupplyFace::PowerSupplyFace(Machine& machine, PowerSupplyOptions options,
                                 std::function<double()> clock)
    : impl_(std::make_unique<Impl>(machine, std::move(options), std::move(clock))) {}

PowerSupplyFace::~PowerSupplyFace() {
  impl_->close();
}

std::string PowerSupplyFace::open() {
  return impl_->open();
}
std::string PowerSupplyFace::render() {
  return impl_->render();
}
std::vector<std::string> PowerSupplyFace::supplies() const {
  return impl_->supplies();
}
int PowerSupplyFace::descriptor() const {
  return impl_->inotify;
}
void PowerSupplyFace::readable() {
  impl_->readable();
}
double PowerSupplyFace::tick() {
  return impl_->tick();
}
void PowerSupplyFace::changed() {
  impl_->note(impl_->render());
}
std::string PowerSupplyFace::sleepRefused() {
  return impl_->bus.reachable();
}
std::set<pid_t> PowerSupplyFace::sleepers() {
  return impl_->bus.peers();
}
std::optional<std::string> PowerSupplyFace::command(const std::string& name, bool setting) {
  if (name == "second-battery" || name == "second-battery-bay") {
    if (!impl_->options.secondBattery) return std::string("this machine has no second battery");
    if (name == "second-battery-bay") return impl_->placeSecond(setting);
    impl_->secondRefuses = !setting;
    return std::string();
  }
  if (name != "hook") return std::nullopt;
  return impl_->attachHook(setting);
}

}  // namespace sim
