#include "files/state_store.h"

#include "files/instance_lock.h"

namespace varnelle {

StateStore::StateStore(const std::string& path)
    : directory(path),
      stateURL(path + "/state.json"),
      leaseURL(path + "/lease"),
      watchdogURL(path + "/watchdog"),
      thresholdsURL(path + "/thresholds.json"),
      lockURL(path + "/" + kDaemonLockName) {}

std::optional<std::string> StateStore::unsafe() const {
  return checkStateDirectory(directory);
}

std::optional<Cycle> StateStore::cycle() const {
  return readCycle().cycle;
}

StateStore::CycleRead StateStore::readCycle() const {
  CycleRead found;
  const FileRead file = readOwnFile(stateURL);
  if (file.outcome == FileRead::Outcome::refused) {
    found.refusal = "State file not used: " + stateURL + " " + file.refusal;
    return found;
  }
  if (file.outcome == FileRead::Outcome::missing) return found;
  // A file of our own that does not decode is not an error: the daemon
  // starts from the default cycle, switches the input on, and the next
  // save replaces it.
  try {
    found.cycle = decode<Cycle>(file.content);
  } catch (...) {
  }
  return found;
}

void StateStore::save(const Cycle& value) const {
  write(value, stateURL);
}

double StateStore::lease() const {
  return readTime(leaseURL);
}

void StateStore::writeLease(double time) const {
  write(time, leaseURL);
}

double StateStore::heartbeat() const {
  return readTime(watchdogURL);
}

void StateStore::writeHeartbeat(double time) const {
  write(time, watchdogURL);
}

}  // namespace varnelle
