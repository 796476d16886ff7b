// System sleep and wake on the simulated Mac: the processes registered for
// system power messages, the sleep in progress and the record of the latest
// one. A sleep sends can-sleep to every client and, once all have
// acknowledged, will-sleep; once all have acknowledged that, the power model
// is asleep. A client that has not answered within 30 s of model time is
// recorded as missing and the sleep moves on; its answer after that is
// recorded as late. Waking sends will-power-on, then has-powered-on.
//
// Clients are reached through a PowerSender: the server's connections, or
// in-process a socket pair whose far end the platform reads.
//
// Threading: none of its own. The Machine facade owns it and calls it under
// the facade's one lock; a sender runs under that lock too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "sim/faults.h"
#include "sim/power_model.h"

namespace sim {

using PowerSender = std::function<void(uint32_t messageType, uint64_t notificationID)>;

class PowerClients {
 public:
  PowerClients(PowerModel& model, const Faults& faults) : model_(model), faults_(faults) {}
  ~PowerClients();
  PowerClients(const PowerClients&) = delete;
  PowerClients& operator=(const PowerClients&) = delete;

  // See Machine::announceSleep() and the calls beside it.
  void announceSleep();
  void announceWake();
  bool sleepAcknowledged() const;
  std::optional<double> pumpSleep();

  // A client by transport: its id, or -1 when registration fails by fault.
  int add(PowerSender send, std::string label);
  void remove(int client);
  void acknowledge(int client, uint64_t notificationID);

  // In-process: a client reached through a socket pair; returns the
  // platform's end (the platform owns and closes it), or -1.
  int registerInProcess();
  // The acknowledgement of the in-process client whose end is `fd`.
  void acknowledgeInProcess(int fd, uint64_t notificationID);

  size_t count() const { return clients_.size(); }
  // Null until the first sleep; then {"start", "acknowledged", "missing",
  // "late", and once asleep "asleepAt", "inputEnabledAtSleep",
  // "percentAtSleep", "wokeAt", "percentAtWake"}.
  const nlohmann::json& lastSleep() const { return lastSleep_; }

 private:
  enum class Phase { kAwake, kCanSleep, kWillSleep, kAsleep };
  struct Client {
    PowerSender send;
    std::string label;
    int peerFd = -1;  // in-process: the platform's end
    int ownFd = -1;   // in-process: ours
  };

  bool waiting() const { return phase_ == Phase::kCanSleep || phase_ == Phase::kWillSleep; }
  uint64_t broadcast(uint32_t type);
  void ask(uint32_t type, Phase next);
  void settle();
  std::string labelOf(int client) const;
  void giveUp();

  PowerModel& model_;
  const Faults& faults_;
  std::map<int, Client> clients_;
  int nextClient_ = 1;
  uint64_t nextNotification_ = 1;
  Phase phase_ = Phase::kAwake;
  uint64_t waitingFor_ = 0;  // the notification id being acknowledged
  double ackDeadline_ = 0;
  std::set<int> unacknowledged_;
  std::map<uint64_t, std::set<int>> missedAcks_;  // per message: clients that had not answered
  nlohmann::json lastSleep_;
};

}  // namespace sim
