/*
 * Pins the exact bytes that the JSON writer produces and the line between texts the reader accepts
 * and refuses. Most tests build a record, encode it, compare the text with a literal, and decode
 * it again to show that nothing was lost. The refusal tests go the other way: they start from a
 * readable text, change one detail, and expect DecodeError. Three example texts near the top serve
 * both directions, so an edit to one of them reaches several tests. The rest covers the helpers
 * for UTF-8 repair, for request words and for printing seconds.
 */
#include "policy/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

namespace varnelle {
namespace {

// One writer serves nearly all the tests, which is sound because it holds no state that one test
// could leave behind for the next.
const Encoder encoder;

// The exact text of exampleStatus(). It has none of the later optional keys (machine, firmware,
// mode and so on), so it also stands for a status from an older daemon. UnreadableRecords cuts
// fragments out of it by their text and length, for example the 12 characters of "percent":64, so
// a change here must be carried over there.
const char kStatusExample[] =
    R"({"cycle":{"settings":{"enabled":true,"upper":80,"lower":20,"resetOnReconnect":true},)"
    R"("phase":"charging","connected":false,"candidateSince":90.5,"sleeping":false},)"
    R"("reading":{"percent":64,"physical":false,"adapterEnabled":true,"charging":false,)"
    R"("currentMA":-900,"externalUsable":false,"inputMW":0,"time":99.75},)"
    R"("message":"Charger disconnected","updated":100.25})";

// Neither the settings nor the request has a mode here, so these bytes also show that an unset
// mode adds no key.
const char kRequestExample[] =
    R"({"action":"configure","settings":{"enabled":true,"upper":80,"lower":40,"resetOnReconnect":false}})";

// The text of a default-constructed Cycle: connected, candidate and error are unset and so have no
// key. UnreadableRecords derives its broken cycles from this text by replacing fragments of it.
const char kDefaultCycle[] =
    R"({"settings":{"enabled":false,"upper":100,"lower":20,"resetOnReconnect":true},)"
    R"("phase":"charging","candidateSince":0,"sleeping":false})";

// Must match kStatusExample value for value. The phase is not set because the default is already
// "charging". The Reading is filled by position (percent, physical, adapterEnabled, charging,
// currentMA, externalUsable, inputMW, time), so swapping two bool fields in the struct would still
// compile and only show up as a byte difference. The time 100.25 is given explicitly because the
// default for updated is the current time, which would differ on each run.
Status exampleStatus() {
  Cycle cycle;
  cycle.settings = Settings{true, 80, 20, true};
  cycle.connected = false;
  cycle.candidateSince = 90.5;
  return Status{cycle, Reading{64, false, true, false, -900, false, 0, 99.75},
                "Charger disconnected", 100.25};
}

// The == operator calls 0.0 and -0.0 equal, so it would miss a lost sign. Comparing the 64 bits
// catches that and also a difference in the last digit.
bool sameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

TEST(JsonTest, ExampleLinesByteForByte) {
  EXPECT_EQ(encoder.encode(exampleStatus()), kStatusExample);
  EXPECT_EQ(encoder.encode(Request{"configure", Settings{true, 80, 40, false}}), kRequestExample);

  // And they read back into the same records.
  Status status = decode<Status>(kStatusExample);
  // Cycle and Reading have an equality operator to compare them whole; the status itself is
  // checked one field at a time.
  EXPECT_EQ(status.cycle, exampleStatus().cycle);
  EXPECT_EQ(status.reading, exampleStatus().reading);
  EXPECT_EQ(status.message, "Charger disconnected");
  EXPECT_EQ(status.updated, 100.25);
  Request request = decode<Request>(kRequestExample);
  EXPECT_EQ(request.action, "configure");
  EXPECT_EQ(request.settings, (Settings{true, 80, 40, false}));
}

// The wire's words and the codes compared inside: each known word is its
// own action both ways, and only the exact word is (the daemon answers any
// other as an unknown request).
TEST(RequestActionTest, WordsAndCodes) {
  const std::pair<Action, const char*> known[] = {{Action::status, "status"},
                                                  {Action::configure, "configure"},
                                                  {Action::newCycle, "newCycle"},
                                                  {Action::off, "off"}};
  for (const auto& [action, word] : known) {
    EXPECT_EQ(wordOf(action), word);
    EXPECT_EQ(actionOf(word), action) << word;
    // Follows the word through the whole path: wordOf puts it in the request, the writer and
    // reader carry it as text, and kind() turns it back into the code.
    EXPECT_EQ(decode<Request>(encoder.encode(Request::of(action))).kind(), action) << word;
  }
  EXPECT_EQ(encoder.encode(Request::of(Action::off)), R"({"action":"off"})");
  // Near misses: no trimming, no case folding, and the name of the unknown code is not a word of
  // its own.
  for (const char* other : {"", "Status", "newcycle", "off ", " off", "unknown", "status\n"})
    EXPECT_EQ(actionOf(other), Action::unknown) << other;
  // The explicit length of 4 keeps the NUL in the view. Passed as a plain C string the text would
  // end after "off" and match.
  EXPECT_EQ(actionOf(std::string_view("off\0", 4)), Action::unknown);
  EXPECT_EQ(wordOf(Action::unknown), "");
}

TEST(JsonTest, AbsentOptionalsAreLeftOut) {
  EXPECT_EQ(encoder.encode(Cycle()), kDefaultCycle);

  Cycle cycle;
  cycle.connected = true;
  // An optional bool that holds false must still be written. Testing its value instead of its
  // presence would drop the key, and false would read back as "not known".
  cycle.candidate = false;
  cycle.fail("Power control unavailable");
  EXPECT_EQ(encoder.encode(cycle),
            R"({"settings":{"enabled":false,"upper":100,"lower":20,"resetOnReconnect":true},)"
            R"("phase":"charging","connected":true,"candidate":false,"candidateSince":0,)"
            R"("sleeping":false,"error":"Power control unavailable"})");
  // Starting a new cycle clears the error, so the key disappears again instead of staying behind
  // as null or an empty string.
  cycle.newCycle();
  EXPECT_EQ(encoder.encode(cycle).find("\"error\""), std::string::npos);

  // state.json keeps an error's text alone; a daemon that starts again reads
  // the gate's own error back with its code, so a fresh heartbeat clears it.
  Cycle waiting;
  waiting.fail(kWatchdogUnavailableMessage, ErrorCode::watchdogUnavailable);
  const std::string stored = encoder.encode(waiting);
  EXPECT_EQ(stored.find("errorCode"), std::string::npos);
  EXPECT_EQ(decode<Cycle>(stored), waiting);

  Status status = exampleStatus();
  status.reading.reset();
  EXPECT_EQ(encoder.encode(status).find("\"reading\""), std::string::npos);
  EXPECT_EQ(encoder.encode(Request{"status", std::nullopt}), R"({"action":"status"})");
}

// Each text travels as a request's action, a free string that the writer must escape and the
// reader must undo without judging the word.
TEST(JsonTest, TextEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"a/b", R"("a\/b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r", R"("line\nbreak\r")"},
      {"\t\b\f", R"("\t\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Power control unavailable — 5 ≤ x…é", "\"Power control unavailable — 5 ≤ x…é\""},
      {"\xF0\x9F\x94\x8B", "\"\xF0\x9F\x94\x8B\""},  // U+1F50B, four bytes
      // Ill-formed UTF-8 is repaired (Utf8RepairTest): one case here.
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& c : cases) {
    const std::string written = encoder.encode(Request{c.text, std::nullopt});
    EXPECT_EQ(written, R"({"action":)" + c.json + "}") << c.text;
    // A line break inside a string must leave as a backslash and the letter n, never as the raw
    // byte, so that a record stays on one line.
    EXPECT_EQ(written.find('\n'), std::string::npos) << c.text;
    // Whatever went in, what comes out is JSON that our reader accepts.
    EXPECT_NO_THROW(decode<Request>(written)) << c.text;
  }
  // Valid text survives the round trip unchanged.
  for (const auto& c : cases) {
    // The repaired case is left out here because it cannot come back unchanged: its byte 0xFF was
    // replaced by U+FFFD when it was written. Its expected JSON is recognised by the three bytes
    // of that character.
    if (c.json.find("\xEF\xBF\xBD") == std::string::npos) {
      EXPECT_EQ(decode<Request>(encoder.encode(Request{c.text, std::nullopt})).action, c.text)
          << c.text;
    }
  }
}

// The one UTF-8 repair, used by the writer for every string and by the
// request service for a request line.
TEST(Utf8RepairTest, EachIllFormedSubpartBecomesOneReplacementCharacter) {
  // U+FFFD in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // The number of replacements depends on how far a sequence stays well formed. F0 9F 94 is a
  // correct beginning that lacks its last byte, so the three bytes become one character. After ED
  // only 80 to 9F may follow, so in ED A0 80 the lead already fails alone and the other two are
  // stray continuation bytes: three characters. F4 90 80 80 gives four in the same way, because F4
  // allows at most 8F next.
  const std::pair<std::string, std::string> cases[] = {
      {"plain {\"a\":1}\n", "plain {\"a\":1}\n"},
      {"em dash — and ellipsis …", "em dash — and ellipsis …"},
      {"\xF0\x9F\x94\x8B battery", "\xF0\x9F\x94\x8B battery"},
      {"a\xFF"
       "b",
       "a" + r + "b"},                      // a byte that is never valid
      {"\x80\x80", r + r},                  // continuation bytes without a lead
      {"\xC0\xAF", r + r},                  // overlong form of "/"
      {"\xE2\x80", r},                      // sequence cut short at the end
      {"\xE2\x80z", r + "z"},               // ... or by an ASCII byte
      {"\xED\xA0\x80", r + r + r},          // a surrogate is not a character
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x94", r},                  // four-byte sequence cut short
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(replacingInvalidUtf8(bytes), text) << bytes;
    const std::string written = encoder.encode(Request{bytes, std::nullopt});
    // Encoding the damaged bytes and encoding the repaired text must give the same JSON, which
    // ties the writer to replacingInvalidUtf8; a second repair rule in the writer would show up
    // here.
    EXPECT_EQ(written, encoder.encode(Request{text, std::nullopt})) << bytes;
    EXPECT_EQ(decode<Request>(written).action, text) << bytes;
  }
}

TEST(JsonTest, StatusWithLineBreakInMessageStaysOneLine) {
  Status status = exampleStatus();
  // Both a bare line feed and a carriage return with line feed are tried, since either raw byte
  // would split or damage a status line.
  status.message = "first\nsecond\r\nthird";
  const std::string written = encoder.encode(status);
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(written.find('\r'), std::string::npos);
  EXPECT_EQ(decode<Status>(written).message, status.message);
}

TEST(JsonTest, NumbersAreShortestAndExact) {
  struct Case {
    double value;
    const char* json;
  };
  // Whole numbers lose their fraction (100.0 gives "100"), except negative zero: "-0" would be
  // read as the integer 0 and lose its sign, so it keeps ".0". Whole numbers in the range of times
  // stay positional, and very small or large values take an exponent of at least two digits, as
  // 1e-07 shows.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0.0"},
      {100.0, "100"},
      {90.5, "90.5"},
      {99.75, "99.75"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1765700000.25, "1765700000.25"},
      {1765700000.0, "1765700000"},
      {1700000000.0, "1700000000"},  // not 1.7e+09
      {1765700000.123456, "1765700000.123456"},
      {0.0001, "0.0001"},
      {9007199254740991.0, "9007199254740991"},
      {1e-7, "1e-07"},
      {1e300, "1e+300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder.encode(c.value), c.json) << c.value;
    // The bit comparison matters for the -0.0 row, which would pass an ordinary comparison even if
    // the sign were gone.
    EXPECT_TRUE(sameBits(decode<double>(encoder.encode(c.value)), c.value)) << c.json;
  }
}

TEST(JsonTest, EveryFiniteDoubleReadsBackIdentically) {
  // The fixed seed gives the same values on each run, so a failure can be reproduced.
  std::mt19937_64 random(20251214);
  std::uniform_real_distribution<double> times(0, 4e9);
  // The edges of the double range, the smallest denormal, and values around 2^53. 9007199254740993
  // lies halfway between two doubles and the literal itself rounds to 9007199254740992, so that
  // row tests the same value as the one before it.
  const double extremes[] = {std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             9007199254740992.0,
                             9007199254740993.0,
                             1e21,
                             1e-5};
  std::vector<double> values(std::begin(extremes), std::end(extremes));
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach the whole exponent range. Those with all exponent bits set, about
    // 1 in 2048, are infinities or NaN and are skipped because the writer refuses them.
    double bits = std::bit_cast<double>(random());
    if (std::isfinite(bits)) values.push_back(bits);
    // Random bits seldom land in the range of real times, so values from 0 to 4e9 seconds are
    // added on purpose.
    values.push_back(times(random));
  }
  for (double value : values) {
    const std::string text = encoder.encode(value);
    // ASSERT stops at the first failure; EXPECT could print tens of thousands of lines when the
    // number format breaks.
    ASSERT_TRUE(sameBits(decode<double>(text), value)) << text;
    ASSERT_EQ(encoder.encode(value), text) << text;
  }
}

TEST(JsonTest, NonFiniteNumbersAreRefused) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(encoder.encode(bad), EncodeError) << bad;
    Cycle cycle;
    cycle.candidateSince = bad;
    // A bad number deep inside a record must refuse the whole record, not be written as null or
    // left out.
    EXPECT_THROW(encoder.encode(cycle), EncodeError) << "candidateSince " << bad;
    Status status = exampleStatus();
    status.updated = bad;
    EXPECT_THROW(encoder.encode(status), EncodeError) << "updated " << bad;
    // Starts from a fresh status, so that the throw below can only come from reading->time and not
    // from the bad updated set just before.
    status = exampleStatus();
    status.reading->time = bad;
    EXPECT_THROW(encoder.encode(status), EncodeError) << "reading.time " << bad;
  }
}

TEST(JsonTest, SameValueSameBytes) {
  Cycle cycle = exampleStatus().cycle;
  cycle.candidate = true;
  cycle.candidateSince = 1765700000.25;
  EXPECT_EQ(encoder.encode(cycle), encoder.encode(Cycle(cycle)));
  Cycle moved = cycle;
  // Doubles near 1.77e9 lie about 2.4e-7 apart, so adding 0.0000002 rounds to the very next double
  // after .25. Even that smallest possible step must change the bytes.
  moved.candidateSince = 1765700000.2500002;
  EXPECT_NE(encoder.encode(cycle), encoder.encode(moved));
}

TEST(JsonTest, ReaderAcceptsAnyOrderNullOptionalsAndUnknownKeys) {
  // Besides the shuffled order, there is an unknown key at the top that holds an object and
  // another inside settings, so skipping must work at both levels and over nested values.
  const char* text =
      R"( { "sleeping" : true, "extra" : {"nested": [1, 2]}, "error" : null, "candidate" : null,)"
      R"( "candidateSince" : 12, "connected" : true, "phase" : "battery",)"
      R"( "settings" : {"resetOnReconnect":false,"lower":40,"upper":80,"enabled":true,"x":1} } )";
  Cycle cycle = decode<Cycle>(text);
  Cycle expected;
  expected.settings = Settings{true, 80, 40, false};
  expected.phase = Phase::battery;
  expected.connected = true;
  expected.candidateSince = 12;
  expected.sleeping = true;
  EXPECT_EQ(cycle, expected);
  // Writing the record again restores the field order and drops the unknown keys and the nulls:
  // what was read does not shape what is written.
  EXPECT_EQ(encoder.encode(cycle),
            R"({"settings":{"enabled":true,"upper":80,"lower":40,"resetOnReconnect":false},)"
            R"("phase":"battery","connected":true,"candidateSince":12,"sleeping":true})");

  // A missing key and an explicit null must both leave settings empty.
  for (const char* request : {R"({"action":"status"})", R"({"action":"status","settings":null})"}) {
    Request r = decode<Request>(request);
    EXPECT_EQ(r.action, "status") << request;
    EXPECT_FALSE(r.settings) << request;
  }

  // A file from an older writer, without any optional key.
  EXPECT_EQ(decode<Cycle>(kDefaultCycle), Cycle());
  // The policy's rules are not the reader's business.
  EXPECT_EQ(
      decode<Settings>(R"({"enabled":true,"upper":80,"lower":3,"resetOnReconnect":true})").lower,
      3);
  // Every JSON escape is understood.
  EXPECT_EQ(decode<Request>(R"({"action":"a\/b\u00e9\u2264\ud83d\udd0b"})").action,
            "a/bé≤\xF0\x9F\x94\x8B");
}

TEST(JsonTest, NumbersOnReading) {
  struct Case {
    const char* text;
    bool readable;
    int64_t upper;
  };
  // The two ends of int64 are readable and one step beyond either is not. 9223372036854775808
  // still fits an unsigned 64-bit integer, so the reader must check the range instead of
  // converting, which could wrap to a negative limit. 80.0 and 8e1 are whole in value but are
  // floating-point forms in JSON and are refused.
  const Case cases[] = {
      {"80", true, 80},
      {"-5", true, -5},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"-9223372036854775809", false, 0},
      {"80.0", false, 0},
      {"8e1", false, 0},
      {"\"80\"", false, 0},
      {"true", false, 0},
      {"null", false, 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"enabled":true,"upper":)") + c.text +
                             R"(,"lower":20,"resetOnReconnect":true})";
    if (c.readable) {
      EXPECT_EQ(decode<Settings>(text).upper, c.upper) << c.text;
    } else {
      EXPECT_THROW(decode<Settings>(text), DecodeError) << c.text;
    }
  }

  // Float fields take any JSON number.
  struct Float {
    const char* text;
    double value;
  };
  // The last row is 2^64, refused above as an integer; here it is fine because a double holds that
  // power of two exactly.
  const Float floats[] = {{"90", 90},
                          {"9.05e1", 90.5},
                          {"-0.5", -0.5},
                          {"1E2", 100},
                          {"18446744073709551616", 18446744073709551616.0}};
  for (const auto& f : floats) {
    const std::string text =
        std::string(R"({"settings":{"enabled":false,"upper":100,"lower":20,)") +
        R"("resetOnReconnect":true},"phase":"charging","candidateSince":)" + f.text +
        R"(,"sleeping":false})";
    EXPECT_EQ(decode<Cycle>(text).candidateSince, f.value) << f.text;
  }
}

// Where the machine does not measure the input power the reading says null,
// and only null: the key itself stays required, and the status names the
// machine when the daemon knows it.
TEST(JsonTest, UnmeasuredInputAndMachineName) {
  Reading reading{64, true, false, false, -900, false, std::nullopt, 99.75};
  const std::string text = encoder.encode(reading);
  // Unlike the other unset optionals, inputMW is written as null, so "not measured" is said
  // outright.
  EXPECT_NE(text.find(R"("inputMW":null)"), std::string::npos) << text;
  EXPECT_EQ(decode<Reading>(text), reading);

  std::string missing = text;
  // The 15 characters are the key, its null and the comma after it, so what remains is valid JSON
  // that lacks only this key.
  missing.replace(missing.find(R"("inputMW":null,)"), 15, "");
  EXPECT_THROW(decode<Reading>(missing), DecodeError) << missing;

  Status status = exampleStatus();
  status.machine = "Linux power supply BAT0 (thinkpad_acpi)";
  const std::string line = encoder.encode(status);
  // The raw string uses the delimiter x because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_NE(line.find(R"x("machine":"Linux power supply BAT0 (thinkpad_acpi)")x"),
            std::string::npos);
  EXPECT_EQ(decode<Status>(line).machine, status.machine);
  EXPECT_EQ(decode<Status>(kStatusExample).machine, "") << "a status without the key";
}

// The firmware's thresholds (either may be null), the backstop in words and
// the last switch of the input travel with the status; the thresholds kept in
// the state directory are the same record and must be percentages.
TEST(JsonTest, BackstopFieldsAndKeptThresholds) {
  Status status = exampleStatus();
  // Only the end threshold is set, so start must appear as null in the text below and not be
  // dropped.
  status.firmware = ChargeThresholds{std::nullopt, 80};
  status.backstop = "firmware stops charging at 80 %";
  status.inputSwitched = 1700000000.5;
  const std::string line = encoder.encode(status);
  EXPECT_NE(
      line.find(
          R"("firmware":{"start":null,"end":80},"backstop":"firmware stops charging at 80 %","inputSwitched":1700000000.5)"),
      std::string::npos)
      << line;
  const Status back = decode<Status>(line);
  EXPECT_EQ(back.firmware, status.firmware);
  EXPECT_EQ(back.backstop, status.backstop);
  EXPECT_EQ(back.inputSwitched, status.inputSwitched);
  const Status old = decode<Status>(kStatusExample);
  // None of the three may be filled in when its key is absent: both optionals stay unset and the
  // text stays empty.
  EXPECT_FALSE(old.firmware || old.inputSwitched || !old.backstop.empty()) << "older daemons";

  EXPECT_EQ(decode<ChargeThresholds>(R"({"start":95,"end":100})"), (ChargeThresholds{95, 100}));
  // A missing start reads the same as a null one, although the writer puts the null in.
  EXPECT_EQ(decode<ChargeThresholds>(R"({"end":100})"), (ChargeThresholds{std::nullopt, 100}));
  // The kept originals: a battery without charge types keeps the bytes it
  // always had; one with them keeps its type beside them.
  EXPECT_EQ(Encoder().encode(ChargeThresholds{95, 100}), R"({"start":95,"end":100})");
  const ChargeThresholds typed{50, 100, "Standard"};
  EXPECT_EQ(Encoder().encode(typed), R"({"start":50,"end":100,"chargeType":"Standard"})");
  EXPECT_EQ(decode<ChargeThresholds>(Encoder().encode(typed)), typed);
  for (const char* bad :
       {R"({"start":-1,"end":80})", R"({"start":40,"end":101})", R"({"start":"40"})", R"([40,80])",
        R"({"end":80.5})", R"({"end":80,"chargeType":"Standard Custom"})",
        R"({"end":80,"chargeType":"[Custom]"})", R"({"end":80,"chargeType":""})",
        R"({"end":80,"chargeType":7})", R"({"end":80,"chargeType":"Cus\u001btom"})"}) {
    EXPECT_THROW(decode<ChargeThresholds>(bad), DecodeError) << bad;
  }
}

// The modes' fields: each left out where absent or empty (the example lines
// above stay byte for byte), and each read back as written.
TEST(JsonTest, ModeFields) {
  Settings chosen{true, 80, 40, false};
  // The mode comes last in the settings, so settings without one keep the bytes they had.
  chosen.mode = ControlMode::chargeType;
  EXPECT_EQ(
      encoder.encode(chosen),
      R"({"enabled":true,"upper":80,"lower":40,"resetOnReconnect":false,"mode":"charge-type"})");
  EXPECT_EQ(decode<Settings>(encoder.encode(chosen)), chosen);

  Reading held{80, true, true, false, 0, true, std::nullopt, 5.5};
  // Set after the positional initialisation; when unset, as in UnmeasuredInputAndMachineName, the
  // record ends with time.
  held.inhibited = true;
  EXPECT_EQ(encoder.encode(held),
            R"({"percent":80,"physical":true,"adapterEnabled":true,"charging":false,)"
            R"("currentMA":0,"externalUsable":true,"inputMW":null,"time":5.5,"inhibited":true})");
  EXPECT_EQ(decode<Reading>(encoder.encode(held)), held);

  Status status = exampleStatus();
  status.mode = "hold";
  status.control = "charge inhibit";
  status.offered = {"hold", "thresholds"};
  Capabilities caps;
  caps.inhibit = Inhibit::always;
  caps.thresholds = ThresholdKind::startAndEnd;
  caps.inhibitProvider = "thinkpad_acpi";
  Capabilities second;
  second.chargeTypes = {"Standard", "Long_Life"};
  second.limitingType = "Long_Life";
  // The second battery has no known percentage and no provider, so that its row shows which keys
  // disappear.
  status.batteries = {BatteryRow{"BAT0", 81, caps}, BatteryRow{"BAT1", std::nullopt, second}};
  const std::string line = encoder.encode(status);
  // The literal also checks absences by what stands side by side: mode follows updated directly,
  // so the unset machine, firmware, backstop and inputSwitched left no key, and batteries follows
  // offered, so a false nothingToControl left none. Inside a battery an empty chargeTypes is still
  // written as [], while percent, limitingType and providers vanish when there is nothing to say.
  EXPECT_NE(line.find(R"("updated":100.25,"mode":"hold","control":"charge inhibit",)"
                      R"("offered":["hold","thresholds"],"batteries":[)"
                      R"({"name":"BAT0","percent":81,"capabilities":{"inputSwitch":false,)"
                      R"("inhibit":"always","thresholds":"startAndEnd","chargeTypes":[],)"
                      R"("providers":{"inhibit":"thinkpad_acpi"}}},)"
                      R"({"name":"BAT1","capabilities":{"inputSwitch":false,"inhibit":"none",)"
                      R"("thresholds":"none","chargeTypes":["Standard","Long_Life"],)"
                      R"("limitingType":"Long_Life"}}]})"),
            std::string::npos)
      << line;
  const Status back = decode<Status>(line);
  EXPECT_EQ(back.mode, status.mode);
  EXPECT_EQ(back.control, status.control);
  EXPECT_EQ(back.offered, status.offered);
  EXPECT_EQ(back.batteries, status.batteries);

  const Request control = Request::control("thresholds");
  EXPECT_EQ(encoder.encode(control), R"({"action":"control","mode":"thresholds"})");
  EXPECT_EQ(decode<Request>(encoder.encode(control)).mode, "thresholds");
  EXPECT_EQ(decode<Request>(R"({"action":"control","mode":"sideways"})").mode, "sideways")
      << "a word the daemon does not know is its to refuse";

  // Settings hold only a mode's own word. "auto" is valid in a control request but not here, and
  // an unknown word makes the settings unreadable, whereas a request keeps it for the daemon to
  // refuse.
  for (const char* bad :
       {R"({"enabled":true,"upper":80,"lower":40,"resetOnReconnect":false,"mode":"auto"})",
        R"({"enabled":true,"upper":80,"lower":40,"resetOnReconnect":false,"mode":"Band"})",
        R"({"enabled":true,"upper":80,"lower":40,"resetOnReconnect":false,"mode":1})"}) {
    EXPECT_THROW(decode<Settings>(bad), DecodeError) << bad;
  }
  EXPECT_THROW(decode<Request>(R"({"action":"control","mode":2})"), DecodeError);
  std::string broken = line;
  // Replaces the first match, 18 characters long, which is in the BAT0 row.
  broken.replace(broken.find(R"("inhibit":"always")"), 18, R"("inhibit":"often")");
  EXPECT_THROW(decode<Status>(broken), DecodeError) << "an inhibit of no known kind";
  // Starts again from the good line, so the next refusal is due to offered alone.
  broken = line;
  broken.replace(broken.find(R"("offered":["hold","thresholds"])"), 31, R"("offered":"hold")");
  EXPECT_THROW(decode<Status>(broken), DecodeError) << "offered not an array";
}

TEST(JsonTest, UnreadableRecords) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Replaces the first match in a fresh copy of kDefaultCycle. If the fragment is no longer in
  // that text, find returns npos and replace throws std::out_of_range, so a stale case fails
  // loudly instead of testing an undamaged record.
  auto cycleWith = [](std::string replace, std::string by) {
    std::string text = kDefaultCycle;
    auto at = text.find(replace);
    return text.replace(at, replace.size(), by);
  };
  // "settings null" adds a second settings key after the whole one, and the null still makes the
  // record unreadable. The 40 characters of "truncated" end inside settings. 1e400 is valid JSON
  // grammar but too large for a double. The invalid UTF-8 case shows that the reader does not
  // repair: a caller that wants a stray byte tolerated must call replacingInvalidUtf8 first.
  const Case cycles[] = {
      {"no candidateSince", cycleWith(R"("candidateSince":0,)", "")},
      {"no sleeping", cycleWith(R"(,"sleeping":false)", "")},
      {"null sleeping", cycleWith(R"("sleeping":false)", R"("sleeping":null)")},
      {"settings without lower", cycleWith(R"("lower":20,)", "")},
      {"settings null",
       cycleWith(R"("resetOnReconnect":true})", R"("resetOnReconnect":true},"settings":null)")},
      {"settings as array",
       cycleWith(R"({"enabled":false,"upper":100,"lower":20,"resetOnReconnect":true})", "[]")},
      {"capital phase", cycleWith(R"("charging")", R"("Battery")")},
      {"unknown phase", cycleWith(R"("charging")", R"("idle")")},
      {"phase as number", cycleWith(R"("charging")", "1")},
      {"sleeping as 0", cycleWith(R"("sleeping":false)", R"("sleeping":0)")},
      {"connected mistyped",
       cycleWith(R"("sleeping":false)", R"("sleeping":false,"connected":"yes")")},
      {"error mistyped", cycleWith(R"("sleeping":false)", R"("sleeping":false,"error":5)")},
      {"candidateSince string", cycleWith(R"("candidateSince":0)", R"("candidateSince":"0")")},
      {"candidateSince overflow", cycleWith(R"("candidateSince":0)", R"("candidateSince":1e400)")},
      {"trailing garbage", std::string(kDefaultCycle) + "x"},
      {"two values", std::string(kDefaultCycle) + kDefaultCycle},
      {"array", "[]"},
      {"empty", ""},
      {"truncated", std::string(kDefaultCycle).substr(0, 40)},
      {"invalid UTF-8", cycleWith(R"("sleeping":false)", "\"sleeping\":false,\"error\":\"\xff\"")},
  };
  for (const auto& c : cycles) EXPECT_THROW(decode<Cycle>(c.text), DecodeError) << c.name;

  // Broken settings make the whole request unreadable. Treating them as absent would turn a faulty
  // configure into one without settings.
  const Case requests[] = {
      {"settings without resetOnReconnect",
       R"({"action":"configure","settings":{"enabled":true,"upper":80,"lower":40}})"},
      {"no action", R"({"settings":null})"},
      {"action null", R"({"action":null})"},
      {"action number", R"({"action":1})"},
      {"not an object", R"("status")"},
  };
  for (const auto& c : requests) EXPECT_THROW(decode<Request>(c.text), DecodeError) << c.name;

  std::string status = kStatusExample;
  EXPECT_THROW(
      decode<Status>(status.replace(status.find(R"("percent":64)"), 12, R"("percent":6.4)")),
      DecodeError)
      << "reading with fractional percent";
  // The replace above changed the string in place, so the example is copied again before the next
  // cut.
  status = kStatusExample;
  EXPECT_THROW(decode<Status>(status.replace(status.find(R"(,"updated":100.25)"), 17, "")),
               DecodeError)
      << "status without updated";
}

TEST(JsonTest, TimeFileForms) {
  struct Case {
    const char* text;
    bool readable;
    double value;
  };
  // A time file holds one JSON number, with white space allowed around it. NaN, Infinity, 0x10, +1
  // and .5 are forms that the C library's strtod accepts but JSON does not, so it could not stand
  // in for this reader.
  const Case cases[] = {
      {"1765700000.25", true, 1765700000.25},
      {" \t1765700000.25\r\n", true, 1765700000.25},
      {"0", true, 0},
      {"-1.5", true, -1.5},
      {"1e3", true, 1000},
      {"\"1765700000.25\"", false, 0},
      {"{\"time\":1}", false, 0},
      {"[1]", false, 0},
      {"NaN", false, 0},
      {"Infinity", false, 0},
      {"-Infinity", false, 0},
      {"1e400", false, 0},
      {"true", false, 0},
      {"null", false, 0},
      {"", false, 0},
      {"1 2", false, 0},
      {"12x", false, 0},
      {"0x10", false, 0},
      {"+1", false, 0},
      {".5", false, 0},
  };
  for (const auto& c : cases) {
    if (c.readable) {
      EXPECT_EQ(decode<double>(c.text), c.value) << '"' << c.text << '"';
    } else {
      EXPECT_THROW(decode<double>(c.text), DecodeError) << '"' << c.text << '"';
    }
  }
}

// The parser underneath stops at a NUL byte as if the input ended there.
// Every byte must count: a readable record followed by a NUL and anything
// else (even nothing) is unreadable, whatever the record, while JSON white
// space after it is fine.
TEST(JsonTest, ANulByteIsNeverTheEndOfTheText) {
  using namespace std::string_literals;
  // The record type of decode is fixed at compile time, so each row wraps its own call in a
  // function. It takes a string_view so that bytes after a NUL still reach the reader.
  struct Record {
    const char* name;
    std::string text;
    std::function<void(std::string_view)> read;
  };
  const Record records[] = {
      {"time", "12.5", [](std::string_view t) { decode<double>(t); }},
      {"cycle", kDefaultCycle, [](std::string_view t) { decode<Cycle>(t); }},
      {"status", kStatusExample, [](std::string_view t) { decode<Status>(t); }},
      {"request", kRequestExample, [](std::string_view t) { decode<Request>(t); }},
      {"settings", R"({"enabled":true,"upper":80,"lower":40,"resetOnReconnect":false})",
       [](std::string_view t) { decode<Settings>(t); }},
      {"reading",
       R"({"percent":64,"physical":false,"adapterEnabled":true,"charging":false,)"
       R"("currentMA":-900,"externalUsable":false,"inputMW":0,"time":99.75})",
       [](std::string_view t) { decode<Reading>(t); }},
  };
  // The s suffix builds the strings with their full length; without it they would end at the first
  // NUL and most tails would be empty.
  const std::string unreadableAfter[] = {"\0garbage"s, "\0"s, "\0\0"s, " \0"s, "\0 {}"s};
  for (const auto& r : records) {
    // Shows first that the untouched text is readable, so the refusals below can only come from
    // the added bytes.
    EXPECT_NO_THROW(r.read(r.text)) << r.name;
    EXPECT_NO_THROW(r.read(r.text + " \t\r\n")) << r.name << ": white space after the value";
    for (const auto& tail : unreadableAfter) {
      EXPECT_THROW(r.read(r.text + tail), DecodeError)
          << r.name << " followed by " << nlohmann::json(tail).dump();
    }
    EXPECT_THROW(r.read("\0"s + r.text), DecodeError) << r.name << " after a NUL";
  }
}

TEST(FormatSecondsTest, ShortestWithFractionalPart) {
  struct Case {
    double value;
    const char* text;
  };
  // Unlike the JSON writer, whole values keep ".0" (1765700000.0 there gives "1765700000"), and
  // NaN yields "nan" instead of an exception, so printing a log line does not fail on it.
  // 15.999999999999998 must not be rounded to 16.0, which is a different double.
  const Case cases[] = {
      {0.0, "0.0"},
      {1765700000.25, "1765700000.25"},
      {1765700000.0, "1765700000.0"},
      {1700000000.0, "1700000000.0"},
      {6.0, "6.0"},
      {15.999999999999998, "15.999999999999998"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSeconds(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace varnelle
