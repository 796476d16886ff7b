// The JSON forms of the records that cross a process or file boundary:
// Settings, Reading, Cycle, Status, Request, and plain numbers (time files).
//
// Writing is ours because the bytes are exact: compact, keys in field order,
// absent optionals left out, "/" written as "\/", non-ASCII as raw UTF-8,
// shortest round-trip numbers, identical bytes for identical values. A
// non-finite number has no JSON form: encoding throws EncodeError and yields
// nothing.
//
// Reading (nlohmann/json underneath) accepts any key order and ignores
// unknown keys; a null optional is absent; a required key that is missing,
// null, mistyped, an out-of-range integer or an unknown phase makes the whole
// record unreadable (DecodeError).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/cycle.h"
#include "policy/modes.h"
#include "policy/records.h"

namespace varnelle {

// What the daemon reports to a client.
struct Status {
  Cycle cycle;
  std::optional<Reading> reading;
  std::string message;
  double updated = currentTime();
  // What the helper controls, for people: "simulated Mac", "Mac SMC",
  // "Linux power supply BAT0 (battery)". Empty when not known (a
  // daemon that predates it).
  std::string machine = {};
  // The charge thresholds the battery's firmware holds, as the driver reads
  // them back; absent where it offers none or they are not known.
  std::optional<ChargeThresholds> firmware = {};
  // The firmware's backstop in words: "firmware holds 40–80 %", or why it
  // holds nothing. Empty when not known.
  std::string backstop = {};
  // When the daemon last saw the charger's input switched, either way (wall
  // time); absent until it has seen a change.
  std::optional<double> inputSwitched = {};
  // The mode in use (modeWord), and the "Control" row in words: "the input
  // switch (force-discharge)", "charge inhibit", "firmware thresholds",
  // "firmware charge type Long_Life"; both empty when not known (no battery
  // yet, an older daemon).
  std::string mode = {};
  std::string control = {};
  // The modes the machine offers, richest first, as words (modeWord): what
  // `varnelle control` may choose. Empty when not known.
  std::vector<std::string> offered = {};
  // True when the machine is there and read but offers no control at all
  // (no switch, inhibit, thresholds or limiting charge type): the limits are
  // kept, yet nothing holds them. Left out of the JSON when false.
  bool nothingToControl = false;
  // Every battery the machine controls, where the machine lists them
  // (Hardware::batteries); empty otherwise.
  std::vector<BatteryRow> batteries = {};
};

// What a client asks for. Inside, requests are told apart by this code; the
// wire carries the word (wordOf): "status", "configure", "newCycle", "off".
// Any other word is `unknown`, which the daemon answers as an unknown request.
// "control" carries `mode`: "auto" or a mode's word (modes.h).
enum class Action { status, configure, newCycle, off, control, unknown };

// The wire's word for an action; "" for unknown, which has none.
std::string_view wordOf(Action action);
// The action a word names, exactly as written (case counts); unknown otherwise.
Action actionOf(std::string_view word);

// What a client sends. `action` is the word as it came off (or goes on) the
// wire, kept whole so that a reply or a log can show what was asked; kind()
// is what the code compares.
struct Request {
  std::string action;
  std::optional<Settings> settings;
  // What "control" asks for: "auto" or a mode's word (modeWord), kept as it
  // came so that a word the daemon does not know is refused, not lost.
  // Absent on every other action, and left out of the JSON then.
  std::optional<std::string> mode = {};

  static Request of(Action kind, std::optional<Settings> settings = std::nullopt) {
    return Request{std::string(wordOf(kind)), std::move(settings)};
  }
  static Request control(std::string mode) {
    return Request{std::string(wordOf(Action::control)), std::nullopt, std::move(mode)};
  }
  Action kind() const { return actionOf(action); }
};

class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shared writer (one per process, see files.h). Stateless; the same
// value always gives the same bytes.
class Encoder {
 public:
  std::string encode(const Settings& value) const;
  std::string encode(const Reading& value) const;
  std::string encode(const Cycle& value) const;
  std::string encode(const Status& value) const;
  std::string encode(const Request& value) const;
  std::string encode(const ChargeThresholds& value) const;
  std::string encode(const KeptOriginals& value) const;
  std::string encode(double value) const;
};

// Readers: throw DecodeError when the text is not a readable record. Every
// byte of the text counts: after the value only JSON white space may
// follow, and a NUL byte anywhere makes the text unreadable. (A caller with
// a rule of its own, such as the request line's "only the bytes before the
// first NUL", cuts the text before it decodes.)
template <class T>
T decode(std::string_view text);
template <>
Settings decode<Settings>(std::string_view text);
template <>
Reading decode<Reading>(std::string_view text);
template <>
Cycle decode<Cycle>(std::string_view text);
template <>
Status decode<Status>(std::string_view text);
template <>
Request decode<Request>(std::string_view text);
template <>
ChargeThresholds decode<ChargeThresholds>(std::string_view text);
template <>
KeptOriginals decode<KeptOriginals>(std::string_view text);
template <>
double decode<double>(std::string_view text);

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one
// U+FFFD, as decoders conventionally do, and well-formed text is kept byte
// for byte. The writer repairs every string this way, so a stray byte
// never makes a record invalid JSON; the request service repairs a request
// line before reading it, so a stray byte never makes a request unreadable
// by itself.
std::string replacingInvalidUtf8(std::string_view bytes);

// Shortest decimal text that reads back as the same double, always with a
// fractional part (0 -> "0.0"), plain positional notation for times. Used by
// log lines that print times and ages.
std::string formatSeconds(double value);

}  // namespace varnelle
