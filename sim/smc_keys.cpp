#include "sim/smc_keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sim {
namespace {

// The longest value a parameter block carries.
constexpr size_t kMaxValue = sizeof(smc_params::bytes);

// The model's SMC result bytes.
constexpr uint8_t kUnknownKey = 0x84;
constexpr uint8_t kBadSize = 0x85;
constexpr uint8_t kBadType = 0x86;
constexpr uint8_t kNotWritable = 0x87;
constexpr uint8_t kBadCommand = 0x89;

// Calls to keys outside the machine's own table are counted one by one for
// this many (key, command) pairs, and together beyond: any process may ask
// for any of four billion names.
constexpr size_t kMaxOtherCounters = 256;

constexpr double kNegotiationSeconds = 0.2;
constexpr int kNegotiationReads = 4;

const std::vector<std::string> kControlKeys = {"CH0I", "CH0J", "CHIE"};
// Every key the machine can offer by its own table; added keys come on top.
const std::vector<std::string> kTableKeys = {"CH0I", "CH0J", "CHIE", "AC-W", "B0AC", "PDTR"};

bool isControlKey(const std::string& key) {
  return std::find(kControlKeys.begin(), kControlKeys.end(), key) != kControlKeys.end();
}

uint8_t offValue(const std::string& key) {
  return key == "CHIE" ? kSmcChieInputOff : kSmcInputOff;
}

std::string keyName(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (8 * (3 - i))) & 0xff);
  return s;
}

uint32_t code(const std::string& name) {
  uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c = c << 8 | static_cast<uint8_t>(name[i]);
  return c;
}

std::optional<uint8_t> resultFor(const std::map<std::string, uint8_t>& table,
                                 const std::string& name) {
  if (auto it = table.find(name); it != table.end()) return it->second;
  if (auto it = table.find(""); it != table.end()) return it->second;
  return std::nullopt;
}

}  // namespace

SmcKeys::SmcKeys(PowerModel& model, const Faults& faults, std::string controlKey)
    : model_(model), faults_(faults), controlKey_(std::move(controlKey)) {
  control_ = model_.inputEnabled() ? kSmcInputOn : offValue(controlKey_);
}

// ---- The control key ------------------------------------------------------------

void SmcKeys::setInput(bool enabled, const std::string& by) {
  storeControl(enabled ? kSmcInputOn : offValue(controlKey_), by);
}

void SmcKeys::storeControl(uint8_t value, const std::string& by) {
  control_ = value;
  model_.setInput(value == kSmcInputOn, by);
}

uint8_t SmcKeys::controlValue() const {
  bool enabled = model_.inputEnabled();
  if ((control_ == kSmcInputOn) == enabled) return control_;
  return enabled ? kSmcInputOn : offValue(controlKey_);
}

void SmcKeys::startNegotiation() {
  if (controlKey_ != "CHIE") return;
  if (faults_.negotiationReads) {
    negotiationReadsLeft_ = *faults_.negotiationReads;
    negotiationUntil_ = std::numeric_limits<double>::infinity();
  } else {
    negotiationReadsLeft_ = kNegotiationReads;
    negotiationUntil_ = model_.time() + kNegotiationSeconds;
  }
}

bool SmcKeys::negotiating(bool reading) {
  if (faults_.negotiationStuck) return true;
  if (negotiationReadsLeft_ <= 0 || model_.time() >= negotiationUntil_) return false;
  if (reading) --negotiationReadsLeft_;
  return true;
}

void SmcKeys::faultSet(const std::string& name, const std::string& value) {
  // "negotiation-reads" counts from now, as after a switch.
  if (name == "negotiation-reads") startNegotiation();
  if (name == "add-key") {
    std::string key = value.substr(0, value.find(':'));
    addedKeyValues_[key] = faults_.addedKeys.at(key);
  }
}

void SmcKeys::faultsCleared() {
  negotiationReadsLeft_ = 0;
}

// ---- Keys -----------------------------------------------------------------------

bool SmcKeys::keyExists(const std::string& name) const {
  if (faults_.missingKeys.count(name)) return false;
  return name == controlKey_ || name == "AC-W" || name == "B0AC" || name == "PDTR" ||
         faults_.addedKeys.count(name);
}

// The key as the SMC would describe and read it now. `reading` is true for a
// value read (command 5), which is what a negotiation window counts.
SmcKeys::Key SmcKeys::key(const std::string& name, bool reading) {
  Key k;
  if (name == controlKey_) {
    uint8_t value = controlValue();
    if (name == "CHIE" && negotiating(reading)) value = kSmcChieNegotiating;
    if (faults_.controlValue) value = *faults_.controlValue;
    k = {"ui8 ", 1, 0xd4, {value}};
  } else if (faults_.addedKeys.count(name)) {
    k = {"ui8 ", 1, 0xd4, {addedKeyValues_[name]}};
  } else if (name == "AC-W") {
    uint8_t byte = faults_.acw ? *faults_.acw : (model_.plugged() ? 1 : 0);
    k = {"ui8 ", 1, 0x80, {byte}};
  } else if (name == "B0AC") {
    float amps = faults_.current ? *faults_.current : static_cast<float>(model_.currentAmps());
    double ma = std::round(double{amps} * 1000);
    if (faults_.currentFloat || !std::isfinite(amps) || ma < -32768 || ma > 32767) {
      k = {"flt ", 4, 0x80, std::vector<uint8_t>(4)};
      std::memcpy(k.bytes.data(), &amps, 4);
    } else {
      auto v = static_cast<int16_t>(ma);
      auto u = static_cast<uint16_t>(v);
      k = {"si16", 2, 0x80, {static_cast<uint8_t>(u & 0xff), static_cast<uint8_t>(u >> 8)}};
    }
  } else if (name == "PDTR") {
    float watts;
    if (faults_.power) {
      watts = *faults_.power;
    } else if (model_.flowing()) {
      watts = static_cast<float>(model_.inputWatts());
    } else if (!model_.plugged()) {
      watts = 0;
    } else {
      // A few milliwatts of sensor noise on a switched-off input.
      watts = static_cast<float>(0.002 + 0.001 * static_cast<double>(noiseTick_++ % 4));
    }
    k = {"flt ", 4, 0x80, std::vector<uint8_t>(4)};
    std::memcpy(k.bytes.data(), &watts, 4);
  }
  if (auto it = faults_.wrongType.find(name); it != faults_.wrongType.end()) k.type = it->second;
  if (auto it = faults_.oddSize.find(name); it != faults_.oddSize.end()) {
    k.size = it->second == UINT32_MAX ? k.size + 1 : it->second;
    k.bytes.resize(std::min<size_t>(k.size, kMaxValue), 0);
  }
  return k;
}

// ---- Calls ----------------------------------------------------------------------

uint64_t SmcKeys::calls(const std::string& key, int command) const {
  auto it = callCounts_.find({key, command});
  return it == callCounts_.end() ? 0 : it->second;
}

void SmcKeys::count(const std::string& name, int command) {
  ++total_;
  std::pair<std::string, int> slot{name, command};
  bool own = std::find(kTableKeys.begin(), kTableKeys.end(), name) != kTableKeys.end() ||
             faults_.addedKeys.count(name);
  if (!own && !callCounts_.count(slot)) {
    if (otherCounters_ >= kMaxOtherCounters) return;  // in the total only
    ++otherCounters_;
  }
  ++callCounts_[slot];
}

// A write to an adapter-control key counts as a write only when the SMC took
// it (a caller without the privilege, a refused or malformed write is counted
// apart), so that no other process can make a write appear that the helper
// never made.
kern_return_t SmcKeys::call(uint32_t selector, const void* input, size_t inputSize, void* output,
                            size_t* outputSize, bool privileged) {
  if (selector != kSmcSelector || inputSize != sizeof(smc_params) ||
      *outputSize < sizeof(smc_params)) {
    return kIOReturnBadArgument;
  }
  model_.update();
  smc_params in;
  std::memcpy(&in, input, sizeof in);
  std::string name = keyName(in.key);
  int command = in.command;
  count(name, command);
  kern_return_t status = answer(in, name, command, output, outputSize, privileged);
  if (command == kSmcWriteBytes && isControlKey(name)) {
    bool taken = status == kIOReturnSuccess &&
                 static_cast<uint8_t*>(output)[offsetof(smc_params, result)] == 0;
    ++(taken ? writes_ : refusedWrites_);
  }
  return status;
}

kern_return_t SmcKeys::answer(const smc_params& in, const std::string& name, int command,
                              void* output, size_t* outputSize, bool privileged) {
  smc_params out{};
  for (const CallStatus& c : faults_.callStatus) {
    if ((c.key.empty() || c.key == name) && (c.command == 0 || c.command == command)) {
      return c.status;
    }
  }
  if (command == kSmcWriteBytes && (!privileged || faults_.unprivileged))
    return kIOReturnNotPrivileged;

  out.key = in.key;
  out.command = static_cast<uint8_t>(command);
  auto reply = [&](uint8_t result) {
    out.result = result;
    std::memcpy(output, &out, sizeof out);
    *outputSize = sizeof out;
    return kIOReturnSuccess;
  };

  if (command != kSmcReadKeyInfo && command != kSmcReadBytes && command != kSmcWriteBytes) {
    return reply(kBadCommand);
  }
  if (!keyExists(name)) return reply(kUnknownKey);
  const auto& injected = command == kSmcReadKeyInfo ? faults_.infoResult
                         : command == kSmcReadBytes ? faults_.readResult
                                                    : faults_.writeResult;
  if (auto r = resultFor(injected, name)) return reply(*r);

  if (command == kSmcReadKeyInfo) {
    Key k = key(name, false);
    out.data_size = k.size;
    out.data_type = code(k.type);
    out.data_attributes = k.attributes;
    return reply(0);
  }
  if (command == kSmcReadBytes) {
    // The read must hand back the size and type that the key information
    // gave, as the real SMC wants them.
    Key k = key(name, true);
    if (in.data_size != k.size) return reply(kBadSize);
    if (in.data_type != code(k.type)) return reply(kBadType);
    out.data_size = k.size;
    std::memcpy(out.bytes, k.bytes.data(), k.bytes.size());
    return reply(0);
  }
  // Write: only the one-byte control keys take values.
  bool isControl = name == controlKey_;
  if (!isControl && !faults_.addedKeys.count(name)) return reply(kNotWritable);
  if (in.data_size != 1) return reply(kBadSize);
  if (isControl && faults_.readbackMismatch) return reply(0);
  if (isControl) {
    storeControl(in.bytes[0], "smc");
  } else {
    addedKeyValues_[name] = in.bytes[0];
  }
  return reply(0);
}

}  // namespace sim
