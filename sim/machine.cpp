#include "machine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "smc_block.h"
#include "wire.h"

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

constexpr double kLag = 0.5;
constexpr double kNegotiationSeconds = 0.2;
constexpr int kNegotiationReads = 4;
constexpr double kAckTimeout = 30;
constexpr double kSleepWatts = 0.5;
constexpr double kDesignVolts = 11.4;
constexpr size_t kHistoryLimit = 100000;
const char* const kSourceName = "InternalBattery-0";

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

// ---- Value parsing for fault switches ---------------------------------------

std::optional<double> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// Decimal (optionally negative) or 0x hexadecimal.
std::optional<int64_t> parseInteger(const std::string& text, int64_t low, int64_t high) {
  if (text.empty()) return std::nullopt;
  bool negative = text[0] == '-';
  std::string digits = negative ? text.substr(1) : text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits = digits.substr(2);
  }
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  for (char c : digits) {
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                     : std::isdigit(static_cast<unsigned char>(c)))) {
      return std::nullopt;
    }
  }
  errno = 0;
  unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
  if (errno == ERANGE || magnitude > static_cast<unsigned long long>(INT64_MAX)) {
    return std::nullopt;
  }
  int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (v < low || v > high) return std::nullopt;
  return v;
}

// An IOKit status: 0xe00002c1 or its signed decimal form -536870207.
std::optional<kern_return_t> parseStatus(const std::string& text) {
  auto v = parseInteger(text, INT32_MIN, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<kern_return_t>(static_cast<uint32_t>(*v));
}

bool validKey(const std::string& key) {
  if (key.size() != 4) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// "KEY" or "KEY:REST" -> key, rest.
std::pair<std::string, std::string> keyAndRest(const std::string& value) {
  size_t colon = value.find(':');
  if (colon == std::string::npos) return {value, ""};
  return {value.substr(0, colon), value.substr(colon + 1)};
}

}  // namespace

// ---- Faults -------------------------------------------------------------------

struct CallStatus {
  std::string key;  // "" = every key
  int command = 0;  // 0 = every command
  kern_return_t status = kIOReturnError;
};

struct Faults {
  std::set<std::string> missingKeys;
  std::map<std::string, uint8_t> addedKeys;
  std::map<std::string, uint32_t> oddSize;
  std::map<std::string, std::string> wrongType;
  std::map<std::string, uint8_t> infoResult, readResult, writeResult;  // "" = every key
  std::vector<CallStatus> callStatus;
  bool readbackMismatch = false;
  bool negotiationStuck = false;
  std::optional<int> negotiationReads;
  std::optional<uint8_t> controlValue;
  bool inputStuckOn = false;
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

namespace {

using Apply = std::function<std::string(Faults&, const std::string& value, std::string* slot)>;

struct FaultSwitch {
  FaultInfo info;
  Apply apply;
};

std::string needsKey(const std::string& key) {
  return validKey(key) ? "" : "a key is four characters, not \"" + key + "\"";
}

Apply flag(bool Faults::*member) {
  return [member](Faults& f, const std::string& value, std::string*) -> std::string {
    if (!value.empty()) return "takes no value";
    f.*member = true;
    return "";
  };
}

Apply keySet(std::set<std::string> Faults::*member) {
  return [member](Faults& f, const std::string& value, std::string* slot) -> std::string {
    if (std::string e = needsKey(value); !e.empty()) return e;
    (f.*member).insert(value);
    *slot += " " + value;
    return "";
  };
}

Apply resultByte(std::map<std::string, uint8_t> Faults::*member) {
  return [member](Faults& f, const std::string& value, std::string* slot) -> std::string {
    auto [key, rest] = keyAndRest(value);
    if (value.find(':') == std::string::npos) {
      rest = value;
      key = "";
    } else if (std::string e = needsKey(key); !e.empty()) {
      return e;
    }
    auto r = parseInteger(rest, 1, 255);
    if (!r) return "the result byte is a number from 1 to 255";
    (f.*member)[key] = static_cast<uint8_t>(*r);
    *slot += " " + key;
    return "";
  };
}

Apply statusOption(std::optional<kern_return_t> Faults::*member, kern_return_t fallback) {
  return [member, fallback](Faults& f, const std::string& value, std::string*) -> std::string {
    if (value.empty()) {
      f.*member = fallback;
      return "";
    }
    auto s = parseStatus(value);
    if (!s || *s == 0) return "the status is a non-zero IOKit status such as 0xe00002bc";
    f.*member = *s;
    return "";
  };
}

std::optional<uint8_t> parseByte(const std::string& value) {
  auto b = parseInteger(value, 0, 255);
  if (!b) return std::nullopt;
  return static_cast<uint8_t>(*b);
}

const std::vector<FaultSwitch>& faultSwitches() {
  static const std::vector<FaultSwitch> table = {
      {{"missing-key", "KEY", "KEY answers 0x84 (unknown key) to every command"},
       keySet(&Faults::missingKeys)},
      {{"add-key", "KEY[:BYTE]",
        "the machine also offers the one-byte key KEY holding BYTE (default 0); only the main "
        "control key drives the input"},
       [](Faults& f, const std::string& value, std::string* slot) -> std::string {
         auto [key, rest] = keyAndRest(value);
         if (std::string e = needsKey(key); !e.empty()) return e;
         uint8_t byte = 0;
         if (!rest.empty()) {
           auto b = parseByte(rest);
           if (!b) return "the value is a byte, 0 to 255";
           byte = *b;
         }
         f.addedKeys[key] = byte;
         f.missingKeys.erase(key);
         *slot += " " + key;
         return "";
       }},
      {{"odd-size", "KEY[:N]",
        "key information reports size N (default one more than the real size) and reads give N "
        "bytes (zero-padded, at most 32)"},
       [](Faults& f, const std::string& value, std::string* slot) -> std::string {
         auto [key, rest] = keyAndRest(value);
         if (std::string e = needsKey(key); !e.empty()) return e;
         uint32_t n = 0;  // 0 here: one more than the real size
         if (!rest.empty()) {
           auto v = parseInteger(rest, 0, UINT32_MAX);
           if (!v) return "the size is a number from 0 to 4294967295";
           n = static_cast<uint32_t>(*v);
         }
         f.oddSize[key] = rest.empty() ? UINT32_MAX : n;
         *slot += " " + key;
         return "";
       }},
      {{"wrong-type", "KEY[:TYPE]",
        "key information reports the four-character type TYPE (default \"ui32\")"},
       [](Faults& f, const std::string& value, std::string* slot) -> std::string {
         auto [key, rest] = keyAndRest(value);
         if (std::string e = needsKey(key); !e.empty()) return e;
         std::string type = rest.empty() ? "ui32" : rest;
         if (!validKey(type)) return "a type is four characters, not \"" + type + "\"";
         f.wrongType[key] = type;
         *slot += " " + key;
         return "";
       }},
      {{"info-result", "[KEY:]R",
        "the key-information call (9) answers result byte R, for KEY or every key"},
       resultByte(&Faults::infoResult)},
      {{"read-result", "[KEY:]R", "the read call (5) answers result byte R, for KEY or every key"},
       resultByte(&Faults::readResult)},
      {{"write-result", "[KEY:]R",
        "the write call (6) answers result byte R and stores nothing, for KEY or every key"},
       resultByte(&Faults::writeResult)},
      {{"call-status", "[KEY:][CMD:]STATUS",
        "the struct-method call itself fails with IOKit status STATUS (default 0xe00002bc), for "
        "KEY and command CMD (9, 5 or 6) or every call"},
       [](Faults& f, const std::string& value, std::string* slot) -> std::string {
         CallStatus c;
         if (!value.empty()) {
           std::vector<std::string> parts = split(value, ':');
           auto s = parseStatus(parts.back());
           if (!s || *s == 0) return "the status is a non-zero IOKit status such as 0xe00002bc";
           c.status = *s;
           parts.pop_back();
           if (parts.size() > 2) return "the value is [KEY:][CMD:]STATUS";
           for (const std::string& p : parts) {
             if (p == "5" || p == "6" || p == "9") {
               c.command = p[0] - '0';
             } else if (validKey(p) && c.key.empty() && c.command == 0) {
               c.key = p;
             } else {
               return "the value is [KEY:][CMD:]STATUS with CMD 9, 5 or 6";
             }
           }
         }
         std::erase_if(f.callStatus, [&](const CallStatus& o) {
           return o.key == c.key && o.command == c.command;
         });
         f.callStatus.push_back(c);
         *slot += " " + c.key + ":" + std::to_string(c.command);
         return "";
       }},
      {{"readback-mismatch", "",
        "writes to the control key are accepted (result 0) but the value is not stored"},
       flag(&Faults::readbackMismatch)},
      {{"negotiation-stuck", "", "\"CHIE\" reads 16 (negotiating) for good"},
       flag(&Faults::negotiationStuck)},
      {{"negotiation-reads", "N",
        "\"CHIE\" reads 16 on the next N reads, and for N reads after every switch (0: never)"},
       [](Faults& f, const std::string& value, std::string*) -> std::string {
         auto n = parseInteger(value, 0, 1000000);
         if (!n) return "the number of reads is a number from 0 to 1000000";
         f.negotiationReads = static_cast<int>(*n);
         return "";
       }},
      {{"control-value", "[BYTE]", "the control key reads BYTE (default 2) whatever is stored"},
       [](Faults& f, const std::string& value, std::string*) -> std::string {
         if (value.empty()) {
           f.controlValue = 2;
           return "";
         }
         auto b = parseByte(value);
         if (!b) return "the value is a byte, 0 to 255";
         f.controlValue = *b;
         return "";
       }},
      {{"input-stuck-on", "", "power keeps flowing from a plugged charger while the input is off"},
       flag(&Faults::inputStuckOn)},
      {{"no-smc-service", "", "there is no \"AppleSMC\" service to match"},
       flag(&Faults::noSmcService)},
      {{"open-refused", "[STATUS]",
        "opening the SMC user client fails with STATUS (default 0xe00002c1)"},
       statusOption(&Faults::openRefused, kIOReturnNotPrivileged)},
      {{"no-battery-service", "", "there is no \"AppleSmartBattery\" service to match"},
       flag(&Faults::noBatteryService)},
      {{"properties-fail", "[STATUS]",
        "copying the battery's registry properties fails with STATUS (default 0xe00002bc)"},
       statusOption(&Faults::propertiesFail, kIOReturnError)},
      {{"properties-null", "", "copying the battery's properties succeeds but gives no object"},
       flag(&Faults::propertiesNull)},
      {{"properties-not-dictionary", "", "the battery's properties come as an array"},
       flag(&Faults::propertiesNotDictionary)},
      {{"properties-non-text-keys", "", "the battery's property dictionary has non-text keys"},
       flag(&Faults::propertiesNonTextKeys)},
      {{"property-missing", "NAME",
        "the battery property or power-source entry NAME (e.g. IsCharging, \"Max Capacity\") is "
        "absent"},
       [](Faults& f, const std::string& value, std::string* slot) -> std::string {
         if (value.empty()) return "needs a property name";
         f.propertyMissing.insert(value);
         *slot += " " + value;
         return "";
       }},
      {{"property-type", "NAME",
        "the battery property or power-source entry NAME has another type (text for a boolean "
        "or integer, an integer for text)"},
       [](Faults& f, const std::string& value, std::string* slot) -> std::string {
         if (value.empty()) return "needs a property name";
         f.propertyType.insert(value);
         *slot += " " + value;
         return "";
       }},
      {{"power-info-missing", "", "no power-source snapshot can be taken"},
       flag(&Faults::powerInfoMissing)},
      {{"power-list-empty", "", "the power-source list is empty"}, flag(&Faults::powerListEmpty)},
      {{"power-list-type", "", "the power-source list is text, not an array"},
       flag(&Faults::powerListType)},
      {{"description-type", "", "the power source's description is text, not a dictionary"},
       flag(&Faults::descriptionType)},
      {{"description-non-text-keys", "",
        "the power source's description dictionary has non-text keys"},
       flag(&Faults::descriptionNonTextKeys)},
      {{"capacity", "CURRENT[/MAX]",
        "the power source reports \"Current Capacity\" CURRENT and \"Max Capacity\" MAX "
        "(default 100); any integers, 0 and negative included"},
       [](Faults& f, const std::string& value, std::string*) -> std::string {
         size_t slash = value.find('/');
         auto current = parseInteger(value.substr(0, slash), INT64_MIN, INT64_MAX);
         std::optional<int64_t> max = 100;
         if (slash != std::string::npos)
           max = parseInteger(value.substr(slash + 1), INT64_MIN, INT64_MAX);
         if (!current || !max) return "the value is CURRENT[/MAX], both integers";
         f.capacity = {*current, *max};
         return "";
       }},
      {{"current", "AMPS",
        "\"B0AC\" reports AMPS (a number, nan or inf; a value that si16 cannot carry is sent as "
        "\"flt \")"},
       [](Faults& f, const std::string& value, std::string*) -> std::string {
         auto v = parseNumber(value);
         if (!v) return "the current is a number of amperes, nan or inf";
         f.current = static_cast<float>(*v);
         return "";
       }},
      {{"current-float", "", "\"B0AC\" answers as \"flt \" (4 bytes, amperes) instead of si16 mA"},
       flag(&Faults::currentFloat)},
      {{"power", "WATTS", "\"PDTR\" reports WATTS (a number, nan or inf)"},
       [](Faults& f, const std::string& value, std::string*) -> std::string {
         auto v = parseNumber(value);
         if (!v) return "the power is a number of watts, nan or inf";
         f.power = static_cast<float>(*v);
         return "";
       }},
      {{"power-registration-fail", "", "registering for system power messages fails"},
       flag(&Faults::powerRegistrationFail)},
      {{"acw", "BYTE", "\"AC-W\" reads BYTE whether plugged or not"},
       [](Faults& f, const std::string& value, std::string*) -> std::string {
         auto b = parseByte(value);
         if (!b) return "the value is a byte, 0 to 255";
         f.acw = *b;
         return "";
       }},
      {{"unprivileged", "", "every caller counts as non-root: SMC writes give 0xe00002c1"},
       flag(&Faults::unprivileged)},
  };
  return table;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

const std::vector<FaultInfo>& faultList() {
  static const std::vector<FaultInfo> list = [] {
    std::vector<FaultInfo> l;
    for (const FaultSwitch& s : faultSwitches()) l.push_back(s.info);
    return l;
  }();
  return list;
}

// ---- The machine -------------------------------------------------------------

struct Machine::Impl {
  MachineOptions options;
  std::function<double()> clock;
  double offset = 0;
  mutable std::recursive_mutex lock;

  // Physics, integrated up to `t` (model time).
  double t = 0;
  double start = 0;
  double percent = 70;
  bool plugged = true;
  uint8_t control = 0;  // the control key's stored byte
  bool flowing = true;
  std::optional<double> flowChangeAt;
  bool flowTarget = true;
  bool sleeping = false;

  // "CHIE" negotiation after a switch.
  double negotiationUntil = -1;
  int negotiationReadsLeft = 0;
  uint64_t noiseTick = 0;

  Faults faults;
  std::vector<std::pair<std::string, std::string>> activeFaults;  // slot, "name value"
  std::map<std::string, uint8_t> addedKeyValues;

  std::map<std::pair<std::string, int>, uint64_t> callCounts;
  size_t otherCounters = 0;  // entries of callCounts for keys outside the table
  uint64_t total = 0;
  uint64_t writes = 0;         // accepted writes to adapter-control keys
  uint64_t refusedWrites = 0;  // refused ones
  long outstanding = 0;
  long invalid = 0;

  std::deque<nlohmann::json> events;
  uint64_t droppedEvents = 0;

  // Power clients and the sleep in progress.
  struct Client {
    PowerSender send;
    std::string label;
    int peerFd = -1;  // in-process: the platform's end
    int ownFd = -1;   // in-process: ours
  };
  std::map<int, Client> clients;
  int nextClient = 1;
  uint64_t nextNotification = 1;
  enum class Phase { kAwake, kCanSleep, kWillSleep, kAsleep } phase = Phase::kAwake;
  uint64_t waitingFor = 0;  // the notification id being acknowledged
  double ackDeadline = 0;
  std::set<int> unacknowledged;
  std::map<uint64_t, std::set<int>> missedAcks;  // per message: clients that had not answered
  nlohmann::json lastSleep;                      // null until the first sleep

  double modelNow() const { return clock() + offset; }

  // ---- Physics ----------------------------------------------------------------

  double volts() const { return 11.0 + 1.6 * std::clamp(percent, 0.0, 100.0) / 100; }
  double load() const { return sleeping ? kSleepWatts : options.loadWatts; }

  // Watts into (+) or out of (-) the battery.
  double batteryWatts() const {
    if (!flowing) return -load();
    double available = options.chargerWatts - load();
    if (available <= 0) return available;
    if (percent >= 100) return 0;
    double taper = percent < 80 ? 1 : std::max(0.05, (100 - percent) / 20);
    return available * taper;
  }

  double inputWatts() const {
    if (!flowing) return 0;
    return std::min(options.chargerWatts, load() + std::max(0.0, batteryWatts()));
  }

  double currentAmps() const { return batteryWatts() / volts(); }

  void integrate(double seconds) {
    double capacityJ = std::max(options.capacityWh, 0.001) * 3600;
    int guard = 0;
    while (seconds > 0 && guard++ < 1000000) {
      double rate = batteryWatts() * options.speed / capacityJ * 100;  // % per second
      if (rate == 0) break;
      // Small steps where the taper bends the rate; the rate is constant below 80 %.
      double step = seconds;
      if (percent >= 79) step = std::min(seconds, 0.05 / std::abs(rate));
      percent = std::clamp(percent + rate * step, 0.0, 100.0);
      seconds -= step;
    }
  }

  bool flowWanted() const { return plugged && (control == 0 || faults.inputStuckOn); }

  void record(nlohmann::json event) {
    if (events.size() >= kHistoryLimit) {
      events.pop_front();
      ++droppedEvents;
    }
    events.push_back(std::move(event));
  }

  // Brings the physics up to the present: the charge, and a pending switch
  // of the power path at its own moment.
  void update() {
    double now = modelNow();
    while (true) {
      bool switching = flowChangeAt && *flowChangeAt <= now;
      double end = switching ? std::max(t, *flowChangeAt) : now;
      if (end > t) integrate(end - t);
      t = std::max(t, end);
      if (!switching) break;
      flowChangeAt.reset();
      if (flowing != flowTarget) {
        flowing = flowTarget;
        record({{"t", t}, {"event", flowing ? "flow-on" : "flow-off"}});
        if (plugged) startNegotiation();
      }
    }
  }

  void startNegotiation() {
    if (options.controlKey != "CHIE") return;
    if (faults.negotiationReads) {
      negotiationReadsLeft = *faults.negotiationReads;
      negotiationUntil = std::numeric_limits<double>::infinity();
    } else {
      negotiationReadsLeft = kNegotiationReads;
      negotiationUntil = t + kNegotiationSeconds;
    }
  }

  // After anything that changes where power should flow. `now` = no lag.
  void retarget(bool immediately) {
    bool wanted = flowWanted();
    if (wanted == flowing) {
      flowChangeAt.reset();
      return;
    }
    if (immediately) {
      flowChangeAt.reset();
      flowing = wanted;
      record({{"t", t}, {"event", flowing ? "flow-on" : "flow-off"}});
      return;
    }
    if (!flowChangeAt || flowTarget != wanted) flowChangeAt = t + kLag;
    flowTarget = wanted;
  }

  void storeControl(uint8_t value, const char* by) {
    bool was = control == 0;
    control = value;
    bool is = control == 0;
    if (was != is) {
      record({{"t", t},
              {"event", is ? "input-on" : "input-off"},
              {"inputEnabled", is},
              {"key", options.controlKey},
              {"by", by}});
    }
    retarget(false);
  }

  // ---- SMC ---------------------------------------------------------------------

  struct Key {
    std::string type;
    uint32_t size;
    uint8_t attributes;
    std::vector<uint8_t> bytes;
  };

  bool keyExists(const std::string& name) const {
    if (faults.missingKeys.count(name)) return false;
    return name == options.controlKey || name == "AC-W" || name == "B0AC" || name == "PDTR" ||
           faults.addedKeys.count(name);
  }

  // The key as the SMC would describe and read it now. `reading` is true for
  // a value read (command 5), which is what a negotiation window counts.
  Key key(const std::string& name, bool reading) {
    Key k;
    if (name == options.controlKey) {
      uint8_t value = control;
      if (name == "CHIE" && negotiating(reading)) value = kSmcChieNegotiating;
      if (faults.controlValue) value = *faults.controlValue;
      k = {"ui8 ", 1, 0xd4, {value}};
    } else if (faults.addedKeys.count(name)) {
      k = {"ui8 ", 1, 0xd4, {addedKeyValues[name]}};
    } else if (name == "AC-W") {
      uint8_t byte = faults.acw ? *faults.acw : (plugged ? 1 : 0);
      k = {"ui8 ", 1, 0x80, {byte}};
    } else if (name == "B0AC") {
      float amps = faults.current ? *faults.current : static_cast<float>(currentAmps());
      double ma = std::round(double{amps} * 1000);
      if (faults.currentFloat || !std::isfinite(amps) || ma < -32768 || ma > 32767) {
        k = {"flt ", 4, 0x80, std::vector<uint8_t>(4)};
        std::memcpy(k.bytes.data(), &amps, 4);
      } else {
        auto v = static_cast<int16_t>(ma);
        auto u = static_cast<uint16_t>(v);
        k = {"si16", 2, 0x80, {static_cast<uint8_t>(u & 0xff), static_cast<uint8_t>(u >> 8)}};
      }
    } else if (name == "PDTR") {
      float watts;
      if (faults.power) {
        watts = *faults.power;
      } else if (flowing) {
        watts = static_cast<float>(inputWatts());
      } else if (!plugged) {
        watts = 0;
      } else {
        // A few milliwatts of sensor noise on a switched-off input.
        watts = static_cast<float>(0.002 + 0.001 * static_cast<double>(noiseTick++ % 4));
      }
      k = {"flt ", 4, 0x80, std::vector<uint8_t>(4)};
      std::memcpy(k.bytes.data(), &watts, 4);
    }
    if (auto it = faults.wrongType.find(name); it != faults.wrongType.end()) k.type = it->second;
    if (auto it = faults.oddSize.find(name); it != faults.oddSize.end()) {
      k.size = it->second == UINT32_MAX ? k.size + 1 : it->second;
      k.bytes.resize(std::min<size_t>(k.size, kMaxValue), 0);
    }
    return k;
  }

  bool negotiating(bool reading) {
    if (faults.negotiationStuck) return true;
    if (negotiationReadsLeft <= 0 || t >= negotiationUntil) return false;
    if (reading) --negotiationReadsLeft;
    return true;
  }

  static std::optional<uint8_t> resultFor(const std::map<std::string, uint8_t>& table,
                                          const std::string& name) {
    if (auto it = table.find(name); it != table.end()) return it->second;
    if (auto it = table.find(""); it != table.end()) return it->second;
    return std::nullopt;
  }

  void count(const std::string& name, int command) {
    ++total;
    std::pair<std::string, int> slot{name, command};
    bool own = std::find(kTableKeys.begin(), kTableKeys.end(), name) != kTableKeys.end() ||
               faults.addedKeys.count(name);
    if (!own && !callCounts.count(slot)) {
      if (otherCounters >= kMaxOtherCounters) return;  // in the total only
      ++otherCounters;
    }
    ++callCounts[slot];
  }

  // One call, counted; a write to an adapter-control key counts as a write
  // only when the SMC took it (a caller without the privilege, a refused or
  // malformed write is counted apart), so that no other process can make a
  // write appear that the helper never made.
  kern_return_t call(uint32_t selector, const void* input, size_t inputSize, void* output,
                     size_t* outputSize, bool privileged) {
    if (selector != kSmcSelector || inputSize != sizeof(smc_params) ||
        *outputSize < sizeof(smc_params)) {
      return kIOReturnBadArgument;
    }
    update();
    smc_params in;
    std::memcpy(&in, input, sizeof in);
    std::string name = keyName(in.key);
    int command = in.command;
    count(name, command);
    kern_return_t status = answer(in, name, command, output, outputSize, privileged);
    if (command == kSmcWriteBytes && isControlKey(name)) {
      bool taken = status == kIOReturnSuccess &&
                   static_cast<uint8_t*>(output)[offsetof(smc_params, result)] == 0;
      ++(taken ? writes : refusedWrites);
    }
    return status;
  }

  kern_return_t answer(const smc_params& in, const std::string& name, int command, void* output,
                       size_t* outputSize, bool privileged) {
    smc_params out{};
    for (const CallStatus& c : faults.callStatus) {
      if ((c.key.empty() || c.key == name) && (c.command == 0 || c.command == command)) {
        return c.status;
      }
    }
    if (command == kSmcWriteBytes && (!privileged || faults.unprivileged))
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
    const auto& injected = command == kSmcReadKeyInfo ? faults.infoResult
                           : command == kSmcReadBytes ? faults.readResult
                                                      : faults.writeResult;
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
    bool isControl = name == options.controlKey;
    if (!isControl && !faults.addedKeys.count(name)) return reply(kNotWritable);
    if (in.data_size != 1) return reply(kBadSize);
    if (isControl && faults.readbackMismatch) return reply(0);
    if (isControl) {
      storeControl(in.bytes[0], "smc");
    } else {
      addedKeyValues[name] = in.bytes[0];
    }
    return reply(0);
  }

  // ---- Battery service and power sources ------------------------------------

  void disturb(PropertyDictionary& d) const {
    for (const std::string& name : faults.propertyMissing) d.entries.erase(name);
    for (const std::string& name : faults.propertyType) {
      auto it = d.entries.find(name);
      if (it == d.entries.end()) continue;
      auto& v = it->second.value;
      if (std::holds_alternative<std::string>(v)) {
        v = int64_t{1};
      } else if (const bool* b = std::get_if<bool>(&v)) {
        v = std::string(*b ? "Yes" : "No");
      } else {
        v = std::string("12");
      }
    }
  }

  bool charging() const { return flowing && batteryWatts() > 0; }

  PropertyDictionary batteryProperties() const {
    auto designMah = static_cast<int64_t>(std::lround(options.capacityWh / kDesignVolts * 1000));
    auto nowMah = static_cast<int64_t>(std::lround(designMah * percent / 100));
    PropertyDictionary d;
    auto& e = d.entries;
    e["IsCharging"] = {charging()};
    e["ExternalConnected"] = {flowing};
    e["ExternalChargeCapable"] = {plugged};
    e["FullyCharged"] = {flowing && percent >= 100};
    e["BatteryInstalled"] = {true};
    e["CurrentCapacity"] = {nowMah};
    e["AppleRawCurrentCapacity"] = {nowMah};
    e["MaxCapacity"] = {designMah};
    e["DesignCapacity"] = {designMah};
    e["Voltage"] = {static_cast<int64_t>(std::lround(volts() * 1000))};
    e["Amperage"] = {static_cast<int64_t>(std::lround(currentAmps() * 1000))};
    e["CycleCount"] = {int64_t{187}};
    e["Temperature"] = {int64_t{3050}};
    e["Manufacturer"] = {std::string("Varnelle Sim")};
    if (plugged) {
      PropertyDictionary adapter;
      adapter.entries["Watts"] = {static_cast<int64_t>(std::lround(options.chargerWatts))};
      adapter.entries["Name"] = {std::string("USB-C Power Adapter")};
      e["AdapterDetails"] = {adapter};
    }
    disturb(d);
    d.nonTextKeys = faults.propertiesNonTextKeys;
    return d;
  }

  PropertyValue powerSources() const {
    PropertyDictionary description;
    auto& e = description.entries;
    int64_t current = std::lround(percent);
    int64_t max = 100;
    if (faults.capacity) std::tie(current, max) = *faults.capacity;
    e["Current Capacity"] = {current};
    e["Max Capacity"] = {max};
    e["Is Charging"] = {charging()};
    e["Is Charged"] = {flowing && percent >= 100};
    e["Is Present"] = {true};
    e["Name"] = {std::string(kSourceName)};
    e["Type"] = {std::string("InternalBattery")};
    e["Transport Type"] = {std::string("Internal")};
    e["Power Source ID"] = {int64_t{4259939}};
    e["Power Source State"] = {std::string(flowing ? "AC Power" : "Battery Power")};
    double watts = batteryWatts() * options.speed;
    double whLeft = options.capacityWh * percent / 100;
    double toEmpty = watts < 0 ? whLeft / -watts * 60 : -1;
    double toFull = watts > 0 ? (options.capacityWh - whLeft) / watts * 60 : 0;
    e["Time to Empty"] = {static_cast<int64_t>(std::lround(std::min(toEmpty, 6000.0)))};
    e["Time to Full Charge"] = {static_cast<int64_t>(std::lround(std::min(toFull, 6000.0)))};
    disturb(description);
    description.nonTextKeys = faults.descriptionNonTextKeys;

    PropertyValue list{PropertyArray{{std::string(kSourceName)}}};
    if (faults.powerListEmpty) list = {PropertyArray{}};
    if (faults.powerListType) list = {std::string(kSourceName)};
    PropertyDictionary sources;
    if (faults.descriptionType) {
      sources.entries[kSourceName] = {std::string("InternalBattery")};
    } else {
      sources.entries[kSourceName] = {description};
    }
    PropertyDictionary snapshot;
    snapshot.entries["List"] = list;
    snapshot.entries["Sources"] = {sources};
    return {snapshot};
  }

  // ---- Sleep and wake --------------------------------------------------------

  uint64_t broadcast(uint32_t type) {
    uint64_t id = nextNotification++;
    for (auto& [cid, client] : clients) client.send(type, id);
    return id;
  }

  void ask(uint32_t type, Phase next) {
    phase = next;
    unacknowledged.clear();
    for (const auto& [cid, client] : clients) unacknowledged.insert(cid);
    waitingFor = broadcast(type);
    ackDeadline = t + kAckTimeout;
    settle();
  }

  // Moves the sleep on once nobody is left to answer.
  void settle() {
    if (!unacknowledged.empty()) return;
    if (phase == Phase::kCanSleep) {
      ask(kIOMessageSystemWillSleep, Phase::kWillSleep);
    } else if (phase == Phase::kWillSleep) {
      phase = Phase::kAsleep;
      sleeping = true;
      bool input = control == 0;
      lastSleep["asleepAt"] = t;
      lastSleep["inputEnabledAtSleep"] = input;
      lastSleep["acknowledged"] = lastSleep["missing"].empty();
      record({{"t", t},
              {"event", "sleep"},
              {"inputEnabled", input},
              {"acknowledged", lastSleep["acknowledged"]}});
    }
  }

  std::string labelOf(int client) const {
    auto it = clients.find(client);
    return it == clients.end() ? "gone" : it->second.label;
  }

  void giveUp() {
    for (int c : unacknowledged) lastSleep["missing"].push_back(labelOf(c));
    missedAcks[waitingFor] = unacknowledged;
    unacknowledged.clear();
    settle();
  }

  void acknowledge(int client, uint64_t id) {
    update();
    if ((phase == Phase::kCanSleep || phase == Phase::kWillSleep) && id == waitingFor) {
      unacknowledged.erase(client);
      settle();
      return;
    }
    // An answer after the time-out: late, no longer missing.
    auto it = missedAcks.find(id);
    if (it != missedAcks.end() && it->second.erase(client)) {
      std::string label = labelOf(client);
      lastSleep["late"].push_back(label);
      auto& missing = lastSleep["missing"];
      for (auto m = missing.begin(); m != missing.end(); ++m) {
        if (*m == label) {
          missing.erase(m);
          break;
        }
      }
    }
  }
};

Machine::Machine(MachineOptions options, std::function<double()> clock)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  if (!clock) {
    double wall = wallNow();
    double mono = monotonicNow();
    clock = [wall, mono] { return wall + (monotonicNow() - mono); };
  }
  m.clock = std::move(clock);
  m.options = std::move(options);
  if (!(m.options.speed > 0)) m.options.speed = 1;
  m.percent = std::clamp(m.options.percent, 0.0, 100.0);
  m.plugged = m.options.plugged;
  m.control = m.options.inputEnabled ? kSmcInputOn : offValue(m.options.controlKey);
  m.flowing = m.flowWanted();
  m.t = m.modelNow();
  m.start = m.t;
}

Machine::~Machine() {
  for (auto& [id, client] : impl_->clients) {
    if (client.ownFd >= 0) ::close(client.ownFd);
  }
}

std::string Machine::setFault(const std::string& name, const std::string& value) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  for (const FaultSwitch& fault : faultSwitches()) {
    if (fault.info.name != name) continue;
    if (!fault.info.value.empty() && fault.info.value[0] != '[' && value.empty()) {
      return "fault " + name + " needs a value: " + fault.info.value;
    }
    m.update();
    Faults changed = m.faults;
    std::string slot = name;
    std::string error = fault.apply(changed, value, &slot);
    if (!error.empty()) return "fault " + name + ": " + error;
    m.faults = std::move(changed);
    std::erase_if(m.activeFaults, [&](const auto& a) { return a.first == slot; });
    m.activeFaults.emplace_back(slot, value.empty() ? name : name + " " + value);
    if (name == "negotiation-reads" && m.options.controlKey == "CHIE") {
      m.negotiationReadsLeft = *m.faults.negotiationReads;
      m.negotiationUntil = std::numeric_limits<double>::infinity();
    }
    if (name == "add-key") {
      auto [key, rest] = keyAndRest(value);
      m.addedKeyValues[key] = m.faults.addedKeys[key];
    }
    m.retarget(false);
    return "";
  }
  return "unknown fault: " + name + " (varnelle-sim fault --help lists them)";
}

void Machine::clearFaults() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->update();
  impl_->faults = Faults{};
  impl_->activeFaults.clear();
  impl_->negotiationReadsLeft = 0;
  impl_->retarget(false);
}

void Machine::plug() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  m.update();
  if (m.plugged) return;
  m.plugged = true;
  m.record({{"t", m.t}, {"event", "plug"}});
  m.retarget(false);
}

void Machine::unplug() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  m.update();
  if (!m.plugged) return;
  m.plugged = false;
  m.record({{"t", m.t}, {"event", "unplug"}});
  m.retarget(true);
}

void Machine::setPercent(double percent) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->update();
  impl_->percent = std::clamp(percent, 0.0, 100.0);
}

void Machine::setInput(bool enabled) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->update();
  impl_->storeControl(enabled ? kSmcInputOn : offValue(impl_->options.controlKey), "control");
}

void Machine::advance(double seconds) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  if (seconds > 0) impl_->offset += seconds;
  impl_->update();
}

double Machine::now() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->modelNow();
}

uint64_t Machine::calls(const std::string& key, int command) const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  auto it = impl_->callCounts.find({key, command});
  return it == impl_->callCounts.end() ? 0 : it->second;
}

uint64_t Machine::totalCalls() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->total;
}

size_t Machine::countedKeys() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->callCounts.size();
}

uint64_t Machine::adapterWrites() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->writes;
}

uint64_t Machine::refusedAdapterWrites() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->refusedWrites;
}

bool Machine::inputEnabled() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->control == 0;
}

bool Machine::inputFlowing() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->update();
  return impl_->flowing;
}

long Machine::outstandingObjects() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->outstanding;
}

long Machine::invalidReleases() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->invalid;
}

nlohmann::json Machine::state() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  m.update();
  nlohmann::json faults = nlohmann::json::array();
  for (const auto& [slot, text] : m.activeFaults) faults.push_back(text);
  return {
      {"time", m.t},
      {"percent", m.percent},
      {"physical", m.plugged},
      {"inputEnabled", m.control == 0},
      {"inputFlowing", m.flowing},
      {"externalConnected", m.flowing},
      {"charging", m.charging()},
      {"inputMW", std::lround(m.inputWatts() * 1000)},
      {"currentMA", std::lround(m.currentAmps() * 1000)},
      {"asleep", m.sleeping},
      {"sleepAcknowledged", !m.lastSleep.is_null() && m.lastSleep.value("acknowledged", false)},
      {"adapterWrites", m.writes},
      {"refusedAdapterWrites", m.refusedWrites},
      {"totalCalls", m.total},
      {"controlKey", m.options.controlKey},
      {"controlValue", m.control},
      {"speed", m.options.speed},
      {"chargerWatts", m.options.chargerWatts},
      {"loadWatts", m.options.loadWatts},
      {"capacityWh", m.options.capacityWh},
      {"powerClients", m.clients.size()},
      {"lastSleep", m.lastSleep},
      {"faults", faults},
  };
}

nlohmann::json Machine::history() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->update();
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : impl_->events) events.push_back(e);
  return {{"start", impl_->start}, {"dropped", impl_->droppedEvents}, {"events", events}};
}

void Machine::announceSleep() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  m.update();
  if (m.phase != Impl::Phase::kAwake) return;
  m.lastSleep = {{"start", m.t},
                 {"acknowledged", false},
                 {"missing", nlohmann::json::array()},
                 {"late", nlohmann::json::array()}};
  m.missedAcks.clear();
  m.ask(kIOMessageCanSystemSleep, Impl::Phase::kCanSleep);
}

void Machine::announceWake() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  m.update();
  bool wasAsleep = m.sleeping;
  m.phase = Impl::Phase::kAwake;
  m.unacknowledged.clear();
  m.sleeping = false;
  if (wasAsleep) {
    m.lastSleep["wokeAt"] = m.t;
    m.record({{"t", m.t}, {"event", "wake"}, {"inputEnabled", m.control == 0}});
  }
  m.broadcast(kIOMessageSystemWillPowerOn);
  m.broadcast(kIOMessageSystemHasPoweredOn);
}

bool Machine::sleepAcknowledged() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  const Impl& m = *impl_;
  return !m.lastSleep.is_null() && m.lastSleep.value("acknowledged", false);
}

bool Machine::asleep() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->sleeping;
}

std::optional<double> Machine::pumpSleep() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  m.update();
  for (int i = 0; i < 2; ++i) {
    bool waiting = m.phase == Impl::Phase::kCanSleep || m.phase == Impl::Phase::kWillSleep;
    if (!waiting) return std::nullopt;
    if (m.t < m.ackDeadline) return m.ackDeadline;
    m.giveUp();
  }
  bool waiting = m.phase == Impl::Phase::kCanSleep || m.phase == Impl::Phase::kWillSleep;
  if (waiting) return m.ackDeadline;
  return std::nullopt;
}

int Machine::addPowerClient(PowerSender send, std::string label) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  if (m.faults.powerRegistrationFail) return -1;
  int id = m.nextClient++;
  m.clients[id] = {std::move(send), std::move(label), -1, -1};
  return id;
}

void Machine::removePowerClient(int client) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  auto it = m.clients.find(client);
  if (it == m.clients.end()) return;
  m.update();
  // A client that is gone can no longer answer: missing, and the sleep moves on.
  if (m.unacknowledged.erase(client)) {
    m.lastSleep["missing"].push_back(it->second.label);
  }
  if (it->second.ownFd >= 0) ::close(it->second.ownFd);
  m.clients.erase(it);
  m.settle();
}

void Machine::acknowledgePower(int client, uint64_t notificationID) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->acknowledge(client, notificationID);
}

kern_return_t Machine::smcCall(uint32_t selector, const void* input, size_t inputSize, void* output,
                               size_t* outputSize, bool privileged) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->call(selector, input, inputSize, output, outputSize, privileged);
}

bool Machine::serviceExists(const std::string& className) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  if (className == "AppleSMC") return !impl_->faults.noSmcService;
  if (className == "AppleSmartBattery") return !impl_->faults.noBatteryService;
  return false;
}

kern_return_t Machine::openService(const std::string& className) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  if (className != "AppleSMC") return static_cast<kern_return_t>(0xe00002c7);  // unsupported
  if (impl_->faults.openRefused) return *impl_->faults.openRefused;
  return kIOReturnSuccess;
}

kern_return_t Machine::callStructMethod(uint32_t selector, const void* input, size_t inputSize,
                                        void* output, size_t* outputSize) {
  return smcCall(selector, input, inputSize, output, outputSize, impl_->options.privileged);
}

kern_return_t Machine::copyProperties(const std::string& className,
                                      std::optional<PropertyValue>* properties) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  m.update();
  properties->reset();
  if (className != "AppleSmartBattery") {
    PropertyDictionary d;
    d.entries["IOClass"] = {className};
    *properties = PropertyValue{d};
    return kIOReturnSuccess;
  }
  if (m.faults.propertiesFail) return *m.faults.propertiesFail;
  if (m.faults.propertiesNull) return kIOReturnSuccess;
  if (m.faults.propertiesNotDictionary) {
    *properties = PropertyValue{PropertyArray{{true}}};
    return kIOReturnSuccess;
  }
  *properties = PropertyValue{m.batteryProperties()};
  return kIOReturnSuccess;
}

std::optional<PropertyValue> Machine::copyPowerSources() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  m.update();
  if (m.faults.powerInfoMissing) return std::nullopt;
  return m.powerSources();
}

int Machine::registerPower() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  if (m.faults.powerRegistrationFail) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  int own = pair[0];
  int id = addPowerClient(
      [own](uint32_t type, uint64_t notificationID) {
        std::string bytes = pf::wire::frame(
            pf::wire::Writer().u8(pf::wire::kNotify).u32(type).u64(notificationID).payload());
        // A handful of 17-byte frames never fill a socket buffer; a peer that
        // is gone simply misses them.
        (void)::send(own, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      },
      "in-process");
  m.clients[id].ownFd = own;
  m.clients[id].peerFd = pair[1];
  return pair[1];
}

void Machine::allowPowerChange(int fd, uint64_t notificationID) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  for (const auto& [id, client] : impl_->clients) {
    if (client.peerFd == fd) {
      impl_->acknowledge(id, notificationID);
      return;
    }
  }
}

void Machine::objectsChanged(long delta) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->outstanding += delta;
}

void Machine::invalidRelease() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  ++impl_->invalid;
}

}  // namespace sim
