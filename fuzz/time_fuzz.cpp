// The time files as their two readers see them. Whatever bytes lie in
// `lease` or `watchdog` (a torn write from another tool, a corrupt disk, a
// file planted by hand), the readers must fail towards charging:
//  - readTime gives either the one JSON number the file holds or 0, and never
//    a non-finite value;
//  - the recovery watchdog's pass restores the adapter input unless the lease
//    is a time within 12 s of now, and then writes the pass's own time as its
//    heartbeat;
//  - the daemon's watchdog gate lets the input go off only for a heartbeat
//    within the 6 s before now, written after the daemon's start.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "VarnelleHelper/watchdog.h"
#include "fuzz/fuzz_support.h"
#include "mac/smc_hardware.h"
#include "policy/gate.h"

namespace {

void put(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnelle;
  fuzz::World& w = fuzz::world();
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // What the file means, decided independently of readTime.
  double expected = 0;
  try {
    expected = decode<double>(bytes);
  } catch (const DecodeError&) {
    expected = 0;
  }

  put(w.store.leaseURL, data, size);
  const double lease = readTime(w.store.leaseURL);
  if (!std::isfinite(lease)) fuzz::violated("readTime gave a non-finite time");
  if (!(lease == expected || (std::isnan(lease) && std::isnan(expected)))) {
    fuzz::violated("readTime disagrees with the file's one JSON number");
  }
  if (lease != 0 && decode<double>(encoder.encode(lease)) != lease) {
    fuzz::violated("a time read back does not survive being written again");
  }

  // The watchdog: one pass with the input off.
  static Hardware* hw = new SmcHardware();
  w.machine->setInput(false);
  LeaseWatch(*hw, w.store, w.clock).pass();
  const bool withinLimit = lease >= w.now - kLeaseAgeLimit && lease <= w.now + kLeaseAgeLimit;
  if (!withinLimit && !w.machine->inputEnabled()) {
    fuzz::violated("the watchdog left the input off with a stale lease");
  }
  if (withinLimit && w.machine->inputEnabled()) {
    fuzz::violated("the watchdog switched the input on under a live lease");
  }
  if (readTime(w.store.watchdogURL) != w.now)
    fuzz::violated("the heartbeat is not the pass's time");

  // The daemon's gate, reading the same bytes as the heartbeat. A cycle
  // that wants the input off (battery phase, charger confirmed, above lower).
  put(w.store.watchdogURL, data, size);
  const double heartbeat = readTime(w.store.watchdogURL);
  Cycle cycle;
  cycle.configure(Settings{true, 80, 40, true});
  cycle.phase = Phase::battery;
  cycle.connected = true;
  Reading reading;
  reading.percent = 70;
  reading.physical = true;
  const double startedAt = w.now - 100;  // outside the grace window
  const WatchdogGate gate(startedAt);
  bool off = false;
  try {
    off = !gate.decide(cycle, reading, w.now, heartbeat).adapterEnabled;
  } catch (const ControlError&) {
    off = false;  // the controller's recovery restores the input
  }
  const bool fresh = heartbeat <= w.now && w.now - heartbeat < WatchdogGate::freshnessLimit &&
                     heartbeat >= startedAt;
  if (off && !fresh) fuzz::violated("the gate let the input go off on a stale heartbeat");
  if (!off && fresh) fuzz::violated("the gate refused a fresh heartbeat");
  return 0;
}
