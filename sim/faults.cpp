/*
 * Turns the text of a fault switch into settings in a Faults value, driven by one table that pairs
 * each switch's name and help with the function applying it. FaultTable::set finds the entry, runs
 * its function on a copy of the current faults and keeps the copy only if no error text comes
 * back, so a refused value leaves the settings as they were. The functions also extend a slot
 * name, by which a repeated setting replaces its earlier line in the active list. The parsers at
 * the top give nothing for bad text, and each switch words its own error from that.
 */
#include "sim/faults.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace sim {
namespace {

// ---- Value parsing for fault switches ---------------------------------------

std::optional<double> parseNumber(const std::string& text) {
  // strtod converts nothing from an empty string and leaves `end` at its start, which is also its
  // end here, so the check below would let it pass as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "12abc" stops at 'a' and is refused. "1e999" is refused
  // through ERANGE, while a literal "inf" or "nan" is read without an error and passes.
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// Decimal (optionally negative) or 0x hexadecimal.
std::optional<int64_t> parseInteger(const std::string& text, int64_t low, int64_t high) {
  // Both bounds are inclusive. The sign is taken off first, so hexadecimal may be negative too:
  // "-0x10" becomes magnitude 16 and then -16.
  if (text.empty()) return std::nullopt;
  bool negative = text[0] == '-';
  std::string digits = negative ? text.substr(1) : text;
  int base = 10;
  // The length test asks for at least one digit after the prefix. A bare "0x" stays decimal and is
  // refused in the loop at its 'x'.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits = digits.substr(2);
  }
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  // strtoull would itself accept leading spaces, a second sign or another "0x", so each character
  // is checked first; "--5" and "0x0x10" stop here.
  for (char c : digits) {
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                     : std::isdigit(static_cast<unsigned char>(c)))) {
      return std::nullopt;
    }
  }
  errno = 0;
  unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
  // Keeping the magnitude within INT64_MAX makes the cast and the negation below free of overflow.
  if (errno == ERANGE || magnitude > static_cast<unsigned long long>(INT64_MAX)) {
    return std::nullopt;
  }
  int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (v < low || v > high) return std::nullopt;
  return v;
}

// An IOKit status: 0xe00002c1 or its signed decimal form -536870207.
std::optional<kern_return_t> parseStatus(const std::string& text) {
  // The range spans both spellings, from the lowest signed 32-bit value to the highest unsigned
  // one. 0xe00002bc arrives as 3758097084 and the cast through uint32_t makes it -536870212, the
  // same status as that decimal typed directly.
  auto v = parseInteger(text, INT32_MIN, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<kern_return_t>(static_cast<uint32_t>(*v));
}

// Four printable ASCII characters, space included, so the type "flt " passes with its trailing
// blank. Bytes from 0x80 up fail whether char is signed or not. Types are checked with this as
// well as keys.
bool validKey(const std::string& key) {
  if (key.size() != 4) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Empty parts are kept and there is always at least one part, so callers may use back() without a
// check: "a::b" gives "a", "" and "b", and an empty text gives one empty part. At the last part
// `at` is npos, and substr cuts the huge count down to what remains.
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

// ---- The table ----------------------------------------------------------------

using Apply = std::function<std::string(Faults&, const std::string& value, std::string* slot)>;

// One table row. `apply` edits the Faults it is given and returns "" or the reason for refusing
// the value. It may append to `slot`, which arrives holding the switch's name, to tell settings of
// one switch apart.
struct FaultSwitch {
  FaultInfo info;
  Apply apply;
};

// Returns "" for a usable key, else the error text, so the result can be handed straight back from
// an Apply function.
std::string needsKey(const std::string& key) {
  return validKey(key) ? "" : "a key is four characters, not \"" + key + "\"";
}

// Builds the Apply for an on/off switch. It can only turn the member on; turning it off again is
// done by FaultTable::clear. The slot stays the bare name, so setting the switch twice lists it
// once.
Apply flag(bool Faults::*member) {
  return [member](Faults& f, const std::string& value, std::string*) -> std::string {
    if (!value.empty()) return "takes no value";
    f.*member = true;
    return "";
  };
}

// Builds the Apply for a set of keys. Settings add up: the key goes into the slot, so two
// different keys are listed as two active faults, while repeating one key changes nothing in the
// set.
Apply keySet(std::set<std::string> Faults::*member) {
  return [member](Faults& f, const std::string& value, std::string* slot) -> std::string {
    if (std::string e = needsKey(value); !e.empty()) return e;
    (f.*member).insert(value);
    *slot += " " + value;
    return "";
  };
}

// Builds the Apply for a result byte per key, where the empty key stands for every key. "CHIE:132"
// stores 132 under "CHIE"; plain "132" stores it under "". A key's entry and the general one live
// side by side in the map, and setting either again overwrites just that one.
Apply resultByte(std::map<std::string, uint8_t> Faults::*member) {
  return [member](Faults& f, const std::string& value, std::string* slot) -> std::string {
    auto [key, rest] = keyAndRest(value);
    // Without a colon keyAndRest puts the whole text in `key`, but here a lone value is the byte,
    // so the two are swapped round. ":132" does have a colon and is refused for its empty key.
    if (value.find(':') == std::string::npos) {
      rest = value;
      key = "";
    } else if (std::string e = needsKey(key); !e.empty()) {
      return e;
    }
    // Zero is refused here as it is for statuses: it is the result of a call that succeeded, not
    // of one that failed.
    auto r = parseInteger(rest, 1, 255);
    if (!r) return "the result byte is a number from 1 to 255";
    (f.*member)[key] = static_cast<uint8_t>(*r);
    *slot += " " + key;
    return "";
  };
}

// Builds the Apply for a call that fails with a chosen status. The optional member being set is
// what marks the fault as on, so an empty value stores `fallback` rather than leaving it empty.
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

// Takes decimal or hexadecimal, so "16" and "0x10" are the same byte; "256" and "-1" give nothing.
std::optional<uint8_t> parseByte(const std::string& value) {
  auto b = parseInteger(value, 0, 255);
  if (!b) return std::nullopt;
  return static_cast<uint8_t>(*b);
}

// Built once, on first use, and constant from then on, so references into it stay valid. The
// `value` text of a row is more than help: FaultTable::set reads its first character, and a
// leading '[' means that the value may be left out or that the row's function checks it.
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
         // The type is whatever follows the first colon, so it may hold a colon itself:
         // "CHIE:a:bc" gives the type "a:bc".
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
           // The status is required once there is a value and comes last, so it is taken off first
           // and what remains is at most a key and a command. "CHIE:6:0xe00002bc" leaves "CHIE"
           // and "6", giving key "CHIE", command 6 and the slot "call-status CHIE:6".
           std::vector<std::string> parts = split(value, ':');
           auto s = parseStatus(parts.back());
           if (!s || *s == 0) return "the status is a non-zero IOKit status such as 0xe00002bc";
           c.status = *s;
           parts.pop_back();
           if (parts.size() > 2) return "the value is [KEY:][CMD:]STATUS";
           for (const std::string& p : parts) {
             // A lone digit cannot be a key, which needs four characters, so the two are never
             // confused. A key counts only before the command: in "6:CHIE:0xe00002bc" the command
             // is already 6 when "CHIE" comes, and the value is refused.
             if (p == "5" || p == "6" || p == "9") {
               c.command = p[0] - '0';
             } else if (validKey(p) && c.key.empty() && c.command == 0) {
               c.key = p;
             } else {
               return "the value is [KEY:][CMD:]STATUS with CMD 9, 5 or 6";
             }
           }
         }
         // One entry for each pair of key and command, matching the slot below. A new status for
         // "CHIE:6" replaces the old one, while "CHIE:5" and the entry without key or command
         // stay.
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
      {{"thresholds-ignored", "",
        "the firmware keeps the charge thresholds written but charges past them"},
       flag(&Faults::thresholdsIgnored)},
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
         // With no slash substr takes the whole text, so "50" gives 50 of 100 and "80/200" gives
         // 80 of 200. "50/" is refused, since the empty part after the slash is no number.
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

}  // namespace

// The names and help texts alone, copied from the table once, so a new row there shows up here
// without another edit.
const std::vector<FaultInfo>& faultList() {
  static const std::vector<FaultInfo> list = [] {
    std::vector<FaultInfo> l;
    for (const FaultSwitch& s : faultSwitches()) l.push_back(s.info);
    return l;
  }();
  return list;
}

// Returns "" when the fault is set, else the error. `prepare` may be empty; it runs once the name
// is known and a required value is present, but before the value is parsed, so it has run even
// when the value is then refused.
std::string FaultTable::set(const std::string& name, const std::string& value,
                            const std::function<void()>& prepare) {
  for (const FaultSwitch& fault : faultSwitches()) {
    if (fault.info.name != name) continue;
    // Catches a missing value for rows whose value text does not open with '['. "[KEY:]R" gets
    // past this with an empty value and is refused by its own function, as "" is no number.
    if (!fault.info.value.empty() && fault.info.value[0] != '[' && value.empty()) {
      return "fault " + name + " needs a value: " + fault.info.value;
    }
    if (prepare) prepare();
    // Copied after `prepare`, so that anything it does to this table is kept and not overwritten
    // by an older copy.
    Faults changed = faults_;
    std::string slot = name;
    std::string error = fault.apply(changed, value, &slot);
    if (!error.empty()) return "fault " + name + ": " + error;
    faults_ = std::move(changed);
    // The old line of the same slot goes and the new one is added at the end. "odd-size CHIE:2"
    // followed by "odd-size CHIE:4" share the slot "odd-size CHIE", so only the second is listed,
    // in the place of the latest setting.
    std::erase_if(active_, [&](const auto& a) { return a.first == slot; });
    active_.emplace_back(slot, value.empty() ? name : name + " " + value);
    return "";
  }
  return "unknown fault: " + name + " (varnelle-sim fault --help lists them)";
}

// Both go together: the list describes the settings, and clearing one alone would leave them at
// odds.
void FaultTable::clear() {
  faults_ = Faults{};
  active_.clear();
}

// Gives the texts as they were set, name and value, oldest setting first; the slots stay internal.
std::vector<std::string> FaultTable::active() const {
  std::vector<std::string> texts;
  for (const auto& [slot, text] : active_) texts.push_back(text);
  return texts;
}

}  // namespace sim
