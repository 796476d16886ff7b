// The simulated Mac's SMC: the key store behind the SMC user client, one face
// over the power model. It answers one 80-byte parameter block at a time
// (key information 9, read 5, write 6) with the bytes a real SMC gives: the
// one adapter-control key the machine offers ("CH0I", "CH0J" or "CHIE", 0 =
// input enabled), "AC-W" (plugged), "B0AC" (battery current, si16 mA),
// "PDTR" (input power, float watts), the keys a fault adds, and every fault
// on the SMC. A write to the control key moves the model's input switch. It
// counts the calls it answers.
//
// Negotiation: when the power path switches while plugged in, a "CHIE"
// machine's key reads 16 for 0.2 s of model time or 4 reads, whichever ends
// first (so a test whose clock stands still still sees it settle).
//
// Threading: none of its own. The Machine facade owns it and calls it under
// the facade's one lock, for a server's client or an in-process caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "iokit/iokit.h"
#include "iokit/smc_block.h"
#include "sim/faults.h"
#include "sim/power_model.h"

namespace sim {

class SmcKeys {
 public:
  // `controlKey` is the adapter-control key this machine offers.
  SmcKeys(PowerModel& model, const Faults& faults, std::string controlKey);
  SmcKeys(const SmcKeys&) = delete;
  SmcKeys& operator=(const SmcKeys&) = delete;

  // The SMC's answer to one call, counted; `privileged` says whether the
  // caller's effective uid is 0. Brings the model up to now first.
  kern_return_t call(uint32_t selector, const void* input, size_t inputSize, void* output,
                     size_t* outputSize, bool privileged);

  // As if another program had written the control key: on = 0, off = the
  // key's off value. Not counted as a call.
  void setInput(bool enabled, const std::string& by);
  const std::string& controlKey() const { return controlKey_; }
  // The control key's stored byte while it says what the model's switch says
  // (0 = on); when another face has set the switch the other way, the
  // switch's own on or off value: the two never disagree about the input.
  uint8_t controlValue() const;

  // The power path switched while plugged in (the model's onPathSwitch).
  void startNegotiation();
  // A fault was set that seeds the store's own state (the negotiation's read
  // count, an added key's first value).
  void faultSet(const std::string& name, const std::string& value);
  void faultsCleared();

  // See Machine::calls() and the counters beside it.
  uint64_t calls(const std::string& key, int command) const;
  uint64_t totalCalls() const { return total_; }
  size_t countedKeys() const { return callCounts_.size(); }
  uint64_t adapterWrites() const { return writes_; }
  uint64_t refusedAdapterWrites() const { return refusedWrites_; }

 private:
  struct Key {
    std::string type;
    uint32_t size;
    uint8_t attributes;
    std::vector<uint8_t> bytes;
  };

  bool keyExists(const std::string& name) const;
  Key key(const std::string& name, bool reading);
  bool negotiating(bool reading);
  void count(const std::string& name, int command);
  kern_return_t answer(const smc_params& in, const std::string& name, int command, void* output,
                       size_t* outputSize, bool privileged);
  void storeControl(uint8_t value, const std::string& by);

  PowerModel& model_;
  const Faults& faults_;
  std::string controlKey_;
  uint8_t control_ = kSmcInputOn;  // the control key's stored byte

  // "CHIE" negotiation after a switch.
  double negotiationUntil_ = -1;
  int negotiationReadsLeft_ = 0;
  uint64_t noiseTick_ = 0;

  std::map<std::string, uint8_t> addedKeyValues_;

  std::map<std::pair<std::string, int>, uint64_t> callCounts_;
  size_t otherCounters_ = 0;  // entries of callCounts_ for keys outside the table
  uint64_t total_ = 0;
  uint64_t writes_ = 0;         // accepted writes to adapter-control keys
  uint64_t refusedWrites_ = 0;  // refused ones
};

}  // namespace sim
