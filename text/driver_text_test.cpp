// The one parser of driver numbers and the one escaper of driver text, on
// the texts drivers, `echo` and a hostile device give.
#include "text/driver_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace text {
namespace {

TEST(DriverNumberTest, TakesWhatADriverOrEchoWritesAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // The last case gives its length explicitly, because a plain literal would end at the zero byte.
  // The parser then stops after the 5 with one byte left over and refuses it.
  const std::vector<Case> cases = {
      {"64", 64},
      {"64\n", 64},  // as the kernel shows an attribute, and as `echo 64 >` writes one
      {" 80\t\r\n", 80},
      {"0", 0},
      {"-1500000\n", -1500000},  // current_now while discharging
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"5 5", std::nullopt},
      {"5\n6", std::nullopt},
      {"80%", std::nullopt},
      {"yes", std::nullopt},
      {"9223372036854775808", std::nullopt},  // beyond int64: refused, not wrapped
      {std::string("5\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    // PrintToString shows the control characters of a failing text as escapes.
    EXPECT_EQ(integer(c.text), c.value) << ::testing::PrintToString(c.text);
  }
}

TEST(DriverWordsTest, SplitsOnTheBlanksAroundAndBetween) {
  // The double space must not yield an empty word between the first two.
  EXPECT_EQ(words(" [auto]  inhibit-charge\tforce-discharge\n"),
            (std::vector<std::string>{"[auto]", "inhibit-charge", "force-discharge"}));
  EXPECT_EQ(words(" \n"), std::vector<std::string>{});
  EXPECT_EQ(trimmed("\t auto \r\n"), "auto");
  EXPECT_EQ(trimmed("  "), "");

  // Several words give the same "" as none, so a caller of oneWord() cannot tell the two apart.
  const std::vector<std::pair<std::string, std::string>> one = {
      {"force-discharge\n", "force-discharge"},
      {"  auto  ", "auto"},
      {"auto force-discharge", ""},
      {"\n", ""},
  };
  for (const auto& [written, word] : one) {
    EXPECT_EQ(oneWord(written), word) << ::testing::PrintToString(written);
  }
}

// Printable ASCII only, but for the "…" that marks a cut at the end.
bool safeForATerminal(std::string text) {
  // The mark is itself outside ASCII, so one is taken off the end before the bytes are checked;
  // anywhere else it fails the check.
  const std::string cut = "\u2026";
  if (text.size() >= cut.size() && text.compare(text.size() - cut.size(), cut.size(), cut) == 0) {
    text.resize(text.size() - cut.size());
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

TEST(DriverTextQuoteTest, EscapesAndCutsWhatADriverWrote) {
  struct Case {
    std::string what;
    std::string text;
    size_t limit;
    std::string quoted;
  };
  // The forged log line shows the counting at limit 32: "auto" takes 4 bytes and \x0a another 4,
  // which leaves 24 for "2030-01-01T00:00:00Z Ada". In the half-escape case 3 + 4 = 7 exceeds 6,
  // so the whole escape is dropped. The C1 literal is split in two because "\x9b2" would be read
  // as one longer hex escape. The list of charge behaviours is 58 bytes and fits in 64.
  const std::vector<Case> cases = {
      {"a plain word", "force-discharge", kQuotedValueLimit, "force-discharge"},
      {"nothing at all", "", kQuotedValueLimit, "\"\""},
      {"title and clear screen", "\x1b]0;owned\x07\x1b[2J", kQuotedNameLimit,
       "\\x1b]0;owned\\x07\\x1b[2J"},
      {"a forged log line", "auto\n2030-01-01T00:00:00Z Adapter input restored", kQuotedValueLimit,
       "auto\\x0a2030-01-01T00:00:00Z Ada\u2026"},
      {"a backslash cannot forge an escape", "\\x1b", kQuotedValueLimit, "\\\\x1b"},
      {"C1 as UTF-8 and DEL",
       "\xc2\x9b"
       "2J\x7f",
       kQuotedValueLimit, "\\xc2\\x9b2J\\x7f"},
      {"an escape is never cut in half", "abc\x01", 6, "abc\u2026"},
      {"the longest list the kernel gives, whole",
       "[auto] inhibit-charge inhibit-charge-awake force-discharge", kQuotedNameLimit,
       "[auto] inhibit-charge inhibit-charge-awake force-discharge"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.text, c.limit), c.quoted) << c.what;
  }
}

// Repeats a mix of an escape sequence, valid UTF-8, a lone C1 byte, DEL and a backslash far beyond
// both limits, then checks properties of the result rather than its exact text.
TEST(DriverTextQuoteTest, AHostileTextComesOutShortAndPrintable) {
  std::string page;
  while (page.size() < 4000) page += "\x1b[31m\xe2\x80\x94\x9b\x7f\\";
  // One round of 11 bytes grows to 30 when escaped. At limit 32 the next \x1b would make 34, so
  // the cut falls at 30; at 64 two rounds and one more \x1b fill the limit exactly.
  for (const size_t limit : {kQuotedValueLimit, kQuotedNameLimit}) {
    const std::string out = quoted(page, limit);
    EXPECT_TRUE(safeForATerminal(out)) << ::testing::PrintToString(out);
    // The mark's own bytes are allowed for, since quoted() adds it after the limit is reached.
    EXPECT_LE(out.size(), limit + std::string("\u2026").size());
    // rfind from position 0 matches only at the start, so this checks that the text begins with
    // the first escape, whole.
    EXPECT_EQ(out.rfind("\\x1b[31m", 0), 0u) << out;
  }
}

}  // namespace
}  // namespace text
