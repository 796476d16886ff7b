/*
 * Takes a simulated sleep through two questions, can-sleep and will-sleep, each waiting for the
 * clients registered when it is sent. ask() sends a question and settle() moves on once no answer
 * is outstanding; they call each other until the model is asleep. An answer in time, a client's
 * removal and an expired deadline all lead to settle(). No timer runs here, so deadlines pass only
 * through pumpSleep(). The code takes no lock and relies on its caller for that.
 */
#include "sim/power_clients.h"

#include <sys/socket.h>
#include <unistd.h>

#include "iokit/wire.h"

namespace sim {
namespace {

// In model seconds, and counted afresh for each question.
constexpr double kAckTimeout = 30;

}  // namespace

PowerClients::~PowerClients() {
  for (auto& [id, client] : clients_) {
    if (client.ownFd >= 0) ::close(client.ownFd);
  }
}

// ---- Sleep and wake -------------------------------------------------------------

void PowerClients::announceSleep() {
  model_.update();
  if (phase_ != Phase::kAwake) return;
  lastSleep_ = {{"start", model_.time()},
                {"acknowledged", false},
                {"missing", nlohmann::json::array()},
                {"late", nlohmann::json::array()}};
  missedAcks_.clear();
  ask(kIOMessageCanSystemSleep, Phase::kCanSleep);
}

void PowerClients::announceWake() {
  model_.update();
  bool wasAsleep = model_.asleep();
  // Leaving the sleep phases first means a sleep still being negotiated is dropped: settle() does
  // nothing while awake. Such a wake sends its messages but records no "wake" event.
  phase_ = Phase::kAwake;
  unacknowledged_.clear();
  model_.setAsleep(false);
  if (wasAsleep) {
    lastSleep_["wokeAt"] = model_.time();
    lastSleep_["percentAtWake"] = model_.percent();
    model_.record(
        {{"t", model_.time()}, {"event", "wake"}, {"inputEnabled", model_.inputEnabled()}});
  }
  broadcast(kIOMessageSystemWillPowerOn);
  broadcast(kIOMessageSystemHasPoweredOn);
}

bool PowerClients::sleepAcknowledged() const {
  return !lastSleep_.is_null() && lastSleep_.value("acknowledged", false);
}

std::optional<double> PowerClients::pumpSleep() {
  model_.update();
  // After giving up at t = 135, a new question has its deadline at 165, which the second round
  // returns.
  for (int i = 0; i < 2; ++i) {
    if (!waiting()) return std::nullopt;
    if (model_.time() < ackDeadline_) return ackDeadline_;
    giveUp();
  }
  if (waiting()) return ackDeadline_;
  return std::nullopt;
}

uint64_t PowerClients::broadcast(uint32_t type) {
  uint64_t id = nextNotification_++;
  // One id serves all clients. A sender must not remove its client from here, as the loop still
  // stands on that entry.
  for (auto& [cid, client] : clients_) client.send(type, id);
  return id;
}

void PowerClients::ask(uint32_t type, Phase next) {
  phase_ = next;
  unacknowledged_.clear();
  for (const auto& [cid, client] : clients_) unacknowledged_.insert(cid);
  waitingFor_ = broadcast(type);
  ackDeadline_ = model_.time() + kAckTimeout;
  // With no clients nobody will answer, so the sleep has to move on from here; both questions then
  // pass within one call.
  settle();
}

// Moves the sleep on once nobody is left to answer.
void PowerClients::settle() {
  if (!unacknowledged_.empty()) return;
  if (phase_ == Phase::kCanSleep) {
    ask(kIOMessageSystemWillSleep, Phase::kWillSleep);
  } else if (phase_ == Phase::kWillSleep) {
    phase_ = Phase::kAsleep;
    model_.setAsleep(true);
    double t = model_.time();
    bool input = model_.inputEnabled();
    lastSleep_["asleepAt"] = t;
    lastSleep_["inputEnabledAtSleep"] = input;
    lastSleep_["percentAtSleep"] = model_.percent();
    // Worked out once, on falling asleep. A late answer to can-sleep that arrives before this
    // still clears its client; one that arrives afterwards leaves the value false.
    lastSleep_["acknowledged"] = lastSleep_["missing"].empty();
    model_.record({{"t", t},
                   {"event", "sleep"},
                   {"inputEnabled", input},
                   {"acknowledged", lastSleep_["acknowledged"]}});
  }
}

std::string PowerClients::labelOf(int client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? "gone" : it->second.label;
}

void PowerClients::giveUp() {
  for (int c : unacknowledged_) lastSleep_["missing"].push_back(labelOf(c));
  // Saved before settle(), which may ask the next question and overwrite both members. A client
  // silent to both questions is listed as missing twice.
  missedAcks_[waitingFor_] = unacknowledged_;
  unacknowledged_.clear();
  settle();
}

// ---- Clients --------------------------------------------------------------------

int PowerClients::add(PowerSender send, std::string label) {
  if (faults_.powerRegistrationFail) return -1;
  int id = nextClient_++;
  clients_[id] = {std::move(send), std::move(label), -1, -1};
  return id;
}

void PowerClients::remove(int client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  model_.update();
  // A client that is gone can no longer answer: missing, and the sleep moves on.
  if (unacknowledged_.erase(client)) {
    lastSleep_["missing"].push_back(it->second.label);
  }
  if (it->second.ownFd >= 0) ::close(it->second.ownFd);
  // Erased before settle(), or the next question would wait for a client that is gone.
  clients_.erase(it);
  settle();
}

void PowerClients::acknowledge(int client, uint64_t id) {
  model_.update();
  // The id must match too: if can-sleep was 5 and will-sleep is 6, a late 5 must not count as the
  // answer to 6.
  if (waiting() && id == waitingFor_) {
    unacknowledged_.erase(client);
    settle();
    return;
  }
  // An answer after the time-out: late, no longer missing.
  auto it = missedAcks_.find(id);
  // erase() succeeds once per client and id, so a repeated late answer changes nothing.
  if (it != missedAcks_.end() && it->second.erase(client)) {
    std::string label = labelOf(client);
    lastSleep_["late"].push_back(label);
    auto& missing = lastSleep_["missing"];
    for (auto m = missing.begin(); m != missing.end(); ++m) {
      if (*m == label) {
        missing.erase(m);
        break;
      }
    }
  }
}

int PowerClients::registerInProcess() {
  // add() checks this as well, but by then the socket pair would be open and its -1 would be used
  // as a client id.
  if (faults_.powerRegistrationFail) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  int own = pair[0];
  int id = add(
      [own](uint32_t type, uint64_t notificationID) {
        std::string bytes = pf::wire::frame(
            pf::wire::Writer().u8(pf::wire::kNotify).u32(type).u64(notificationID).payload());
        // A handful of 17-byte frames never fill a socket buffer; a peer that
        // is gone simply misses them.
        (void)::send(own, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      },
      "in-process");
  // ownFd is the end closed on removal; peerFd is kept only to find the client when an answer
  // names its descriptor.
  clients_[id].ownFd = own;
  clients_[id].peerFd = pair[1];
  return pair[1];
}

void PowerClients::acknowledgeInProcess(int fd, uint64_t notificationID) {
  for (const auto& [id, client] : clients_) {
    if (client.peerFd == fd) {
      acknowledge(id, notificationID);
      return;
    }
  }
}

}  // namespace sim
