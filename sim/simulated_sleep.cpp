/*
 * Carries one machine sleep across separate calls. begin() records it and starts the announcement,
 * repeated step() calls pump the machine until it is asleep and then freeze the processes, and a
 * later step() past wakeAt resumes them and wakes the machine. All of this state lives in sleep_,
 * whose stopped set records who is owed a SIGCONT, so resume() has to run before sleep_ is reset.
 */
#include "sim/simulated_sleep.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "sim/alarm.h"

namespace sim {

SimulatedSleep::SimulatedSleep(Machine& machine, std::function<Connected()> connected)
    : machine_(machine), connected_(std::move(connected)) {}

SimulatedSleep::~SimulatedSleep() {
  resume();
}

std::string SimulatedSleep::begin(double seconds, double modelSeconds) {
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(seconds > 0 && seconds <= 86400)) {
    return "the sleep lasts more than 0 and at most 86400 seconds";
  }
  if (!(modelSeconds >= 0 && modelSeconds <= kMostModelSeconds)) {
    return "the sleep's model time is from 0 to " + std::to_string(std::lround(kMostModelSeconds)) +
           " seconds";
  }
  if (sleep_) return "a sleep is already in progress";
  if (face_ != nullptr) {
    std::string refused = face_->sleepRefused();
    if (!refused.empty()) return "cannot announce the sleep: " + refused;
  }
  sleep_ = Sleep{seconds, modelSeconds, false, 0, {}};
  machine_.announceSleep();
  return "";
}

bool SimulatedSleep::holds(pid_t pid) const {
  return sleep_ && sleep_->stopped.count(pid) > 0;
}

SimulatedSleep::Progress SimulatedSleep::step() {
  if (!sleep_) return {};
  if (!sleep_->frozen) {
    std::optional<double> deadline = machine_.pumpSleep();
    if (!machine_.asleep()) {
      // The deadline is on the machine's clock, so only the time left until it is carried over to
      // the monotonic clock. A deadline already past gives 0; with none, the next step is due in 1
      // s.
      double wait = deadline ? std::max(0.0, *deadline - machine_.now()) : 1.0;
      return {monotonic() + wait, std::nullopt};
    }
    freeze();
    machine_.passCharge(sleep_->modelSeconds);
    if (face_ != nullptr) face_->changed();
  }
  if (monotonic() < sleep_->wakeAt) return {sleep_->wakeAt, std::nullopt};
  resume();
  machine_.announceWake();
  sleep_.reset();
  return {std::nullopt, machine_.state()["lastSleep"]};
}

void SimulatedSleep::end() {
  resume();
  if (sleep_) {
    machine_.announceWake();
    sleep_.reset();
  }
}

// Stops every attached process but the control clients and the server. With
// a face the socket has control clients only (one may have connected without
// having said so yet): the face names who to stop.
void SimulatedSleep::freeze() {
  Connected connected = connected_();
  std::set<pid_t> attached = face_ != nullptr ? face_->sleepers() : connected.clients;
  for (pid_t pid : attached) {
    // kill() takes 0 or a negative pid as a group of processes, which could include the server
    // itself.
    if (pid <= 0 || pid == ::getpid() || connected.controllers.count(pid)) continue;
    if (sleep_->stopped.insert(pid).second) ::kill(pid, SIGSTOP);
  }
  sleep_->frozen = true;
  sleep_->wakeAt = monotonic() + sleep_->seconds;
}

void SimulatedSleep::resume() {
  if (!sleep_) return;
  for (pid_t pid : sleep_->stopped) ::kill(pid, SIGCONT);
  sleep_->stopped.clear();
}

}  // namespace sim
