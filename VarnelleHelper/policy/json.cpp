#include "policy/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace varnelle {
namespace {

// ---- Numbers ---------------------------------------------------------------

// Shortest text that reads back as exactly `value`. Within the range where
// every time, age and charge lives the text is positional (1765700000.25,
// never 1.76570000025e+09); far outside it the exponent form is shorter and
// still exact. The bounds follow the usual convention of printing doubles
// positionally from 1e-4 up to 2^53, where doubles stop having fractions.
// REQUIRES: `value` is finite.
std::string shortestDecimal(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0";
  char buffer[64];
  const double magnitude = std::fabs(value);
  std::to_chars_result result;
  if (magnitude >= 1e-4 && magnitude < 9007199254740992.0) {
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  return std::string(buffer, result.ptr);
}

void putNumber(std::string& out, double value) {
  if (!std::isfinite(value)) throw EncodeError("Cannot encode a non-finite number");
  out += shortestDecimal(value);
}

void putInteger(std::string& out, int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void putOptionalInteger(std::string& out, const std::optional<int64_t>& value) {
  if (value) {
    putInteger(out, *value);
  } else {
    out += "null";
  }
}

void putBool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// ---- Text ------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at `i`, or minus the length of its
// maximal ill-formed prefix (at least 1), so that each broken piece becomes
// one U+FFFD as decoders conventionally do.
int utf8Sequence(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int trailing;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    trailing = 1;
  } else if (c == 0xE0) {
    trailing = 2, low = 0xA0;  // no overlong forms
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    trailing = 2;
  } else if (c == 0xED) {
    trailing = 2, high = 0x9F;  // no surrogates
  } else if (c == 0xF0) {
    trailing = 3, low = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    trailing = 3;
  } else if (c == 0xF4) {
    trailing = 3, high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= trailing; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < low || b > high) return -k;
    low = 0x80, high = 0xBF;
  }
  return trailing + 1;
}

// Appends the character that starts with the non-ASCII byte at `i`, or one
// U+FFFD for its maximal ill-formed prefix; returns how many bytes it took.
size_t putNonAscii(std::string& out, std::string_view s, size_t i) {
  const int length = utf8Sequence(s, i);
  if (length < 0) {
    out += "\xEF\xBF\xBD";
    return static_cast<size_t>(-length);
  }
  out.append(s.substr(i, static_cast<size_t>(length)));
  return static_cast<size_t>(length);
}

// Never emits a raw control character, so a written record is always one
// line; text that is not valid UTF-8 gets U+FFFD rather than making the
// whole document invalid JSON.
void putString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      i += putNonAscii(out, text, i);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// ---- Objects ---------------------------------------------------------------

// Writes `{"key":value,...}` in call order; keys are our own ASCII names.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(const char* name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void put(std::string& out, const Settings& value) {
  ObjectWriter object(out);
  putBool(object.key("enabled"), value.enabled);
  putInteger(object.key("upper"), value.upper);
  putInteger(object.key("lower"), value.lower);
  putBool(object.key("resetOnReconnect"), value.resetOnReconnect);
  if (value.mode) putString(object.key("mode"), modeWord(*value.mode));
  object.close();
}

void put(std::string& out, const Reading& value) {
  ObjectWriter object(out);
  putInteger(object.key("percent"), value.percent);
  putBool(object.key("physical"), value.physical);
  putBool(object.key("adapterEnabled"), value.adapterEnabled);
  putBool(object.key("charging"), value.charging);
  putInteger(object.key("currentMA"), value.currentMA);
  putBool(object.key("externalUsable"), value.externalUsable);
  putOptionalInteger(object.key("inputMW"), value.inputMW);
  putNumber(object.key("time"), value.time);
  if (value.inhibited) putBool(object.key("inhibited"), *value.inhibited);
  object.close();
}

void put(std::string& out, const Cycle& value) {
  ObjectWriter object(out);
  put(object.key("settings"), value.settings);
  putString(object.key("phase"), phaseText(value.phase));
  if (value.connected) putBool(object.key("connected"), *value.connected);
  if (value.candidate) putBool(object.key("candidate"), *value.candidate);
  putNumber(object.key("candidateSince"), value.candidateSince);
  putBool(object.key("sleeping"), value.sleeping);
  if (value.error) putString(object.key("error"), *value.error);
  object.close();
}

// Both keys always; null where the driver offers no such threshold. The
// charge type only where the battery has one, so that the bytes for every
// other battery stay as they were.
void putKeys(ObjectWriter& object, const ChargeThresholds& value) {
  putOptionalInteger(object.key("start"), value.start);
  putOptionalInteger(object.key("end"), value.end);
  if (!value.chargeType.empty()) putString(object.key("chargeType"), value.chargeType);
}

void put(std::string& out, const ChargeThresholds& value) {
  ObjectWriter object(out);
  putKeys(object, value);
  object.close();
}

// The first battery's thresholds as its keys; "others" only where there are
// any, each its "battery" and then its own keys, so that the file of a
// machine of one battery keeps its bytes.
void put(std::string& out, const KeptOriginals& value) {
  ObjectWriter object(out);
  putKeys(object, value.first);
  if (!value.firstBattery.empty()) putString(object.key("battery"), value.firstBattery);
  if (!value.others.empty()) {
    std::string& list = object.key("others");
    list += '[';
    for (size_t i = 0; i < value.others.size(); ++i) {
      if (i > 0) list += ',';
      ObjectWriter each(list);
      putString(each.key("battery"), value.others[i].battery);
      putKeys(each, value.others[i].thresholds);
      each.close();
    }
    list += ']';
  }
  object.close();
}

void putStrings(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    putString(out, values[i]);
  }
  out += ']';
}

constexpr std::pair<Inhibit, std::string_view> kInhibitWords[] = {
    {Inhibit::none, "none"}, {Inhibit::always, "always"}, {Inhibit::awake, "awake"}};
constexpr std::pair<ThresholdKind, std::string_view> kThresholdWords[] = {
    {ThresholdKind::none, "none"},
    {ThresholdKind::endOnly, "end"},
    {ThresholdKind::startAndEnd, "startAndEnd"}};

template <class Code, size_t N>
std::string_view wordIn(const std::pair<Code, std::string_view> (&words)[N], Code code) {
  for (const auto& [known, word] : words)
    if (known == code) return word;
  return {};
}

// Every key always but the limiting type and the providers, which only
// where known; the providers as an object of the ones known.
void put(std::string& out, const Capabilities& value) {
  ObjectWriter object(out);
  putBool(object.key("inputSwitch"), value.inputSwitch);
  putString(object.key("inhibit"), wordIn(kInhibitWords, value.inhibit));
  putString(object.key("thresholds"), wordIn(kThresholdWords, value.thresholds));
  putStrings(object.key("chargeTypes"), value.chargeTypes);
  if (!value.limitingType.empty()) putString(object.key("limitingType"), value.limitingType);
  const std::pair<const char*, const std::string*> providers[] = {
      {"inputSwitch", &value.switchProvider},
      {"inhibit", &value.inhibitProvider},
      {"thresholds", &value.thresholdsProvider},
      {"chargeTypes", &value.chargeTypesProvider}};
  bool any = false;
  for (const auto& [key, name] : providers) any = any || !name->empty();
  if (any) {
    ObjectWriter named(object.key("providers"));
    for (const auto& [key, name] : providers)
      if (!name->empty()) putString(named.key(key), *name);
    named.close();
  }
  object.close();
}

void put(std::string& out, const BatteryRow& value) {
  ObjectWriter object(out);
  putString(object.key("name"), value.name);
  if (value.percent) putInteger(object.key("percent"), *value.percent);
  put(object.key("capabilities"), value.capabilities);
  object.close();
}

void put(std::string& out, const Status& value) {
  ObjectWriter object(out);
  put(object.key("cycle"), value.cycle);
  if (value.reading) put(object.key("reading"), *value.reading);
  putString(object.key("message"), value.message);
  putNumber(object.key("updated"), value.updated);
  if (!value.machine.empty()) putString(object.key("machine"), value.machine);
  if (value.firmware) put(object.key("firmware"), *value.firmware);
  if (!value.backstop.empty()) putString(object.key("backstop"), value.backstop);
  if (value.inputSwitched) putNumber(object.key("inputSwitched"), *value.inputSwitched);
  if (!value.mode.empty()) putString(object.key("mode"), value.mode);
  if (!value.control.empty()) putString(object.key("control"), value.control);
  if (!value.offered.empty()) putStrings(object.key("offered"), value.offered);
  if (value.nothingToControl) putBool(object.key("nothingToControl"), true);
  if (!value.batteries.empty()) {
    std::string& list = object.key("batteries");
    list += '[';
    for (size_t i = 0; i < value.batteries.size(); ++i) {
      if (i > 0) list += ',';
      put(list, value.batteries[i]);
    }
    list += ']';
  }
  object.close();
}

void put(std::string& out, const Request& value) {
  ObjectWriter object(out);
  putString(object.key("action"), value.action);
  if (value.settings) put(object.key("settings"), *value.settings);
  if (value.mode) putString(object.key("mode"), *value.mode);
  object.close();
}

template <class T>
std::string encodeValue(const T& value) {
  std::string out;
  put(out, value);
  return out;
}

// ---- Reading ---------------------------------------------------------------

using Json = nlohmann::json;

// The whole text counts. The parser takes a NUL byte for the end of its
// input, so "12.5", a NUL and anything at all would read as 12.5; but JSON
// has no place for a raw NUL (not as white space, not inside a string), so
// a text holding one is simply not JSON.
Json parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw DecodeError("Not valid JSON");
  Json json = Json::parse(text.data(), text.data() + text.size(), nullptr,
                          /*allow_exceptions=*/false);
  if (json.is_discarded()) throw DecodeError("Not valid JSON");
  return json;
}

void requireObject(const Json& json, const char* what) {
  if (!json.is_object()) throw DecodeError(std::string(what) + " is not a JSON object");
}

// A required key: present and not null.
const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    throw DecodeError(std::string("Missing value for \"") + key + "\"");
  }
  return *it;
}

// An optional key: absent and null both mean absent.
const Json* optional(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void mistyped(const char* key, const char* expected) {
  throw DecodeError(std::string("\"") + key + "\" is not " + expected);
}

bool asBool(const Json& json, const char* key) {
  if (!json.is_boolean()) mistyped(key, "a Boolean");
  return json.get<bool>();
}

// Only JSON integers: 80.0 or 8e1 is a different type, not a spelling of 80.
int64_t asInteger(const Json& json, const char* key) {
  if (json.is_number_unsigned()) {
    const auto value = json.get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw DecodeError(std::string("\"") + key + "\" is out of range");
    }
    return static_cast<int64_t>(value);
  }
  if (json.is_number_integer()) return json.get<int64_t>();
  mistyped(key, "an integer");
}

double asDouble(const Json& json, const char* key) {
  if (!json.is_number()) mistyped(key, "a number");
  const double value = json.get<double>();
  if (!std::isfinite(value)) throw DecodeError(std::string("\"") + key + "\" is out of range");
  return value;
}

std::string asString(const Json& json, const char* key) {
  if (!json.is_string()) mistyped(key, "a string");
  return json.get<std::string>();
}

Settings settingsFrom(const Json& json) {
  requireObject(json, "settings");
  Settings value;
  value.enabled = asBool(required(json, "enabled"), "enabled");
  value.upper = asInteger(required(json, "upper"), "upper");
  value.lower = asInteger(required(json, "lower"), "lower");
  value.resetOnReconnect = asBool(required(json, "resetOnReconnect"), "resetOnReconnect");
  // Absent is "auto"; a word that names no mode makes the settings unreadable.
  if (const Json* mode = optional(json, "mode")) {
    value.mode = modeFromWord(asString(*mode, "mode"));
    if (!value.mode) throw DecodeError("\"mode\" is not a control mode");
  }
  return value;
}

Reading readingFrom(const Json& json) {
  requireObject(json, "reading");
  Reading value;
  value.percent = asInteger(required(json, "percent"), "percent");
  value.physical = asBool(required(json, "physical"), "physical");
  value.adapterEnabled = asBool(required(json, "adapterEnabled"), "adapterEnabled");
  value.charging = asBool(required(json, "charging"), "charging");
  value.currentMA = asInteger(required(json, "currentMA"), "currentMA");
  value.externalUsable = asBool(required(json, "externalUsable"), "externalUsable");
  // The key is always written; null says the machine does not measure it.
  auto input = json.find("inputMW");
  if (input == json.end()) throw DecodeError("Missing value for \"inputMW\"");
  value.inputMW =
      input->is_null() ? std::nullopt : std::optional<int64_t>(asInteger(*input, "inputMW"));
  value.time = asDouble(required(json, "time"), "time");
  if (const Json* inhibited = optional(json, "inhibited"))
    value.inhibited = asBool(*inhibited, "inhibited");
  return value;
}

Cycle cycleFrom(const Json& json) {
  requireObject(json, "cycle");
  Cycle value;
  value.settings = settingsFrom(required(json, "settings"));
  auto phase = phaseFromText(asString(required(json, "phase"), "phase"));
  if (!phase) throw DecodeError("\"phase\" is neither \"charging\" nor \"battery\"");
  value.phase = *phase;
  if (const Json* connected = optional(json, "connected")) {
    value.connected = asBool(*connected, "connected");
  }
  if (const Json* candidate = optional(json, "candidate")) {
    value.candidate = asBool(*candidate, "candidate");
  }
  value.candidateSince = asDouble(required(json, "candidateSince"), "candidateSince");
  value.sleeping = asBool(required(json, "sleeping"), "sleeping");
  if (const Json* error = optional(json, "error")) {
    // The file keeps the text alone; its code is read back from it.
    std::string text = asString(*error, "error");
    const ErrorCode code = errorCodeOf(text);
    value.fail(std::move(text), code);
  }
  return value;
}

// Each threshold a percentage or null (a key left out reads as null).
ChargeThresholds thresholdsFrom(const Json& json) {
  requireObject(json, "firmware");
  ChargeThresholds value;
  for (auto [key, field] :
       {std::pair{"start", &ChargeThresholds::start}, std::pair{"end", &ChargeThresholds::end}}) {
    if (const Json* found = optional(json, key)) {
      int64_t percent = asInteger(*found, key);
      if (percent < 0 || percent > 100)
        throw DecodeError(std::string("\"") + key + "\" is not a percentage");
      value.*field = percent;
    }
  }
  if (const Json* type = optional(json, "chargeType")) {
    std::string word = asString(*type, "chargeType");
    if (!isChargeTypeWord(word)) throw DecodeError("\"chargeType\" is not a plain word");
    value.chargeType = std::move(word);
  }
  return value;
}

// The first battery's pair as thresholdsFrom() reads it, with its
// "battery" where it is named, and each other's under "others": an array of
// objects, each a "battery" and its own thresholds. Every name a supply
// name (isSupplyNameWord()), and none twice. One part that is not so makes
// the whole unreadable.
KeptOriginals keptFrom(const Json& json) {
  KeptOriginals value;
  value.first = thresholdsFrom(json);
  if (const Json* name = optional(json, "battery")) {
    value.firstBattery = asString(*name, "battery");
    if (!isSupplyNameWord(value.firstBattery))
      throw DecodeError("\"battery\" is not a supply name");
  }
  const Json* others = optional(json, "others");
  if (!others) return value;
  if (!others->is_array()) mistyped("others", "an array");
  for (const Json& item : *others) {
    requireObject(item, "others");
    BatteryThresholds each;
    each.battery = asString(required(item, "battery"), "battery");
    if (!isSupplyNameWord(each.battery)) throw DecodeError("\"battery\" is not a supply name");
    for (const BatteryThresholds& before : value.others) {
      if (before.battery == each.battery) throw DecodeError("\"battery\" is named twice");
    }
    if (each.battery == value.firstBattery) throw DecodeError("\"battery\" is named twice");
    each.thresholds = thresholdsFrom(item);
    value.others.push_back(std::move(each));
  }
  return value;
}

std::vector<std::string> stringsFrom(const Json& json, const char* key) {
  if (!json.is_array()) mistyped(key, "an array");
  std::vector<std::string> values;
  for (const Json& item : json) values.push_back(asString(item, key));
  return values;
}

template <class Code, size_t N>
Code codeIn(const std::pair<Code, std::string_view> (&words)[N], const Json& json,
            const char* key) {
  const std::string word = asString(json, key);
  for (const auto& [code, known] : words)
    if (known == word) return code;
  throw DecodeError(std::string("\"") + key + "\" is not a known word");
}

Capabilities capabilitiesFrom(const Json& json) {
  requireObject(json, "capabilities");
  Capabilities value;
  value.inputSwitch = asBool(required(json, "inputSwitch"), "inputSwitch");
  value.inhibit = codeIn(kInhibitWords, required(json, "inhibit"), "inhibit");
  value.thresholds = codeIn(kThresholdWords, required(json, "thresholds"), "thresholds");
  value.chargeTypes = stringsFrom(required(json, "chargeTypes"), "chargeTypes");
  if (const Json* limiting = optional(json, "limitingType"))
    value.limitingType = asString(*limiting, "limitingType");
  if (const Json* providers = optional(json, "providers")) {
    requireObject(*providers, "providers");
    for (auto [key, field] : {std::pair{"inputSwitch", &Capabilities::switchProvider},
                              std::pair{"inhibit", &Capabilities::inhibitProvider},
                              std::pair{"thresholds", &Capabilities::thresholdsProvider},
                              std::pair{"chargeTypes", &Capabilities::chargeTypesProvider}}) {
      if (const Json* name = optional(*providers, key)) value.*field = asString(*name, key);
    }
  }
  return value;
}

BatteryRow batteryFrom(const Json& json) {
  requireObject(json, "battery");
  BatteryRow value;
  value.name = asString(required(json, "name"), "name");
  if (const Json* percent = optional(json, "percent"))
    value.percent = asInteger(*percent, "percent");
  value.capabilities = capabilitiesFrom(required(json, "capabilities"));
  return value;
}

Status statusFrom(const Json& json) {
  requireObject(json, "status");
  Status value{cycleFrom(required(json, "cycle")), std::nullopt, {}, 0};
  if (const Json* reading = optional(json, "reading")) value.reading = readingFrom(*reading);
  value.message = asString(required(json, "message"), "message");
  value.updated = asDouble(required(json, "updated"), "updated");
  if (const Json* machine = optional(json, "machine"))
    value.machine = asString(*machine, "machine");
  if (const Json* firmware = optional(json, "firmware")) {
    requireObject(*firmware, "firmware");
    ChargeThresholds held;
    for (auto [key, field] :
         {std::pair{"start", &ChargeThresholds::start}, std::pair{"end", &ChargeThresholds::end}}) {
      auto found = firmware->find(key);
      if (found != firmware->end() && !found->is_null()) held.*field = asInteger(*found, key);
    }
    if (const Json* type = optional(*firmware, "chargeType"))
      held.chargeType = asString(*type, "chargeType");
    value.firmware = held;
  }
  if (const Json* backstop = optional(json, "backstop"))
    value.backstop = asString(*backstop, "backstop");
  if (const Json* switched = optional(json, "inputSwitched"))
    value.inputSwitched = asDouble(*switched, "inputSwitched");
  if (const Json* mode = optional(json, "mode")) value.mode = asString(*mode, "mode");
  if (const Json* control = optional(json, "control"))
    value.control = asString(*control, "control");
  if (const Json* offered = optional(json, "offered"))
    value.offered = stringsFrom(*offered, "offered");
  if (const Json* nothing = optional(json, "nothingToControl"))
    value.nothingToControl = asBool(*nothing, "nothingToControl");
  if (const Json* batteries = optional(json, "batteries")) {
    if (!batteries->is_array()) mistyped("batteries", "an array");
    for (const Json& row : *batteries) value.batteries.push_back(batteryFrom(row));
  }
  return value;
}

Request requestFrom(const Json& json) {
  requireObject(json, "request");
  Request value;
  value.action = asString(required(json, "action"), "action");
  if (const Json* settings = optional(json, "settings")) value.settings = settingsFrom(*settings);
  if (const Json* mode = optional(json, "mode")) value.mode = asString(*mode, "mode");
  return value;
}

// nlohmann reports type errors as exceptions of its own; every failure to
// read a record must look the same to callers.
template <class T>
T decodeWith(std::string_view text, T (*from)(const Json&)) {
  try {
    return from(parse(text));
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(e.what());
  }
}

// The wire's word for each action.
constexpr std::pair<Action, std::string_view> kActionWords[] = {
    {Action::status, "status"}, {Action::configure, "configure"}, {Action::newCycle, "newCycle"},
    {Action::off, "off"},       {Action::control, "control"},
};

}  // namespace

std::string_view wordOf(Action action) {
  for (const auto& [code, word] : kActionWords)
    if (code == action) return word;
  return {};
}

Action actionOf(std::string_view word) {
  for (const auto& [code, known] : kActionWords)
    if (known == word) return code;
  return Action::unknown;
}

std::string replacingInvalidUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      text += bytes[i++];
    } else {
      i += putNonAscii(text, bytes, i);
    }
  }
  return text;
}

std::string Encoder::encode(const Settings& value) const {
  return encodeValue(value);
}
std::string Encoder::encode(const Reading& value) const {
  return encodeValue(value);
}
std::string Encoder::encode(const Cycle& value) const {
  return encodeValue(value);
}
std::string Encoder::encode(const Status& value) const {
  return encodeValue(value);
}
std::string Encoder::encode(const Request& value) const {
  return encodeValue(value);
}
std::string Encoder::encode(const ChargeThresholds& value) const {
  return encodeValue(value);
}
std::string Encoder::encode(const KeptOriginals& value) const {
  return encodeValue(value);
}
std::string Encoder::encode(double value) const {
  std::string out;
  putNumber(out, value);
  return out;
}

template <>
Settings decode<Settings>(std::string_view text) {
  return decodeWith(text, settingsFrom);
}
template <>
Reading decode<Reading>(std::string_view text) {
  return decodeWith(text, readingFrom);
}
template <>
Cycle decode<Cycle>(std::string_view text) {
  return decodeWith(text, cycleFrom);
}
template <>
Status decode<Status>(std::string_view text) {
  return decodeWith(text, statusFrom);
}
template <>
Request decode<Request>(std::string_view text) {
  return decodeWith(text, requestFrom);
}
template <>
ChargeThresholds decode<ChargeThresholds>(std::string_view text) {
  return decodeWith(text, thresholdsFrom);
}
template <>
KeptOriginals decode<KeptOriginals>(std::string_view text) {
  return decodeWith(text, keptFrom);
}
template <>
double decode<double>(std::string_view text) {
  return decodeWith(
      text, +[](const Json& json) { return asDouble(json, "time"); });
}

std::string formatSeconds(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = shortestDecimal(value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace varnelle
