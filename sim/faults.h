// The simulated Mac's fault switches: every fault the machine can be told to
// show, by the names `varnelle-sim fault` takes; the parsing of their values;
// and the faults in force. A fault only says how an answer should look: the
// part that gives the answer (the SMC key store, the registry, the power
// clients, the power model for "input-stuck-on" and
// "thresholds-ignored") reads `faults()` and applies
// it.
//
// Threading: the Machine facade owns one FaultTable and changes it under its
// lock; the parts read it under the same lock. faultList() is immutable and
// may be read from any thread (the command line's help text).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "iokit/iokit.h"

namespace sim {

// One fault switch, for help texts: its name, what its value looks like ("" =
// none) and what it does.
struct FaultInfo {
  std::string name;
  std::string value;
  std::string help;
};
const std::vector<FaultInfo>& faultList();

// "call-status": the struct-method call itself fails.
struct CallStatus {
  std::string key;  // "" = every key
  int command = 0;  // 0 = every command
  kern_return_t status = kIOReturnError;
};

// The faults in force; a default Faults is a healthy machine.
struct Faults {
  std::set<std::string> missingKeys;
  std::map<std::string, uint8_t> addedKeys;  // key -> its value when added
  std::map<std::string, uint32_t> oddSize;   // UINT32_MAX = one more than the real size
  std::map<std::string, std::string> wrongType;
  std::map<std::string, uint8_t> infoResult, readResult, writeResult;  // "" = every key
  std::vector<CallStatus> callStatus;
  bool readbackMismatch = false;
  bool negotiationStuck = false;
  std::optional<int> negotiationReads;
  std::optional<uint8_t> controlValue;
  bool inputStuckOn = false;
  bool thresholdsIgnored = false;
  bool noSmcService = false;
  std::optional<kern_return_t> openRefused;
  bool noBatteryService = false;
  std::optional<kern_return_t> propertiesFail;
  bool propertiesNull = false;
  bool propertiesNotDictionary = false;
  bool propertiesNonTextKeys = false;
  std::set<std::string> propertyMissing, propertyType;
  bool powerInfoMissing = false;
  bool powerListEmpty = false;
  bool powerListType = false;
  bool descriptionType = false;
  bool descriptionNonTextKeys = false;
  std::optional<std::pair<int64_t, int64_t>> capacity;
  std::optional<float> current;
  bool currentFloat = false;
  std::optional<float> power;
  bool powerRegistrationFail = false;
  std::optional<uint8_t> acw;
  bool unprivileged = false;
};

class FaultTable {
 public:
  const Faults& faults() const { return faults_; }

  // Switches fault `name` on with `value` (see faultList()). Returns "" on
  // success, else a one-line error text and nothing changes. `prepare` runs
  // once the name is known and a value it needs is present, before anything
  // changes: the facade brings the model up to now under the old faults
  // there. Setting a fault again replaces its value for the same key.
  std::string set(const std::string& name, const std::string& value,
                  const std::function<void()>& prepare);
  void clear();
  // Each fault in force as "name value" (or "name"), in the order set.
  std::vector<std::string> active() const;

 private:
  Faults faults_;
  std::vector<std::pair<std::string, std::string>> active_;  // slot, "name value"
};

}  // namespace sim
