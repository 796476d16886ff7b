/*
 * Checks the command-line rules as two tables, one for selectMode and one for parseUid. Both
 * functions depend on their arguments alone, and the effective user is passed in as a number, so
 * no row starts a mode or needs root. UID texts are tested at both levels: through selectMode with
 * its lower bound of 501, and directly through parseUid, which has no such bound.
 */
#include "VarnelleHelper/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnelle {
namespace {

// Brackets keep argument borders visible in a failure message: "501 " shows as [501 ] and an empty
// argument as [], while an empty command line ends at the colon.
std::string show(const std::vector<std::string>& args, uint32_t euid) {
  std::string text = "euid " + std::to_string(euid) + ":";
  for (const auto& arg : args) text += " [" + arg + "]";
  return text;
}

TEST(SelectModeTest, RulesInOrder) {
  const std::string p = "/usr/local/bin/VarnelleHelper";
  struct Case {
    std::vector<std::string> args;
    uint32_t euid;
    // Compared whole, so a row that names only a mode also demands uid 0.
    ModeChoice expected;
  };
  // Some rows with two mode words put the later rule's word first, so choosing by position on the
  // command line would fail them. In the last row there are three arguments, but "--daemon" stands
  // at index 0 instead of 1, so the daemon rule does not match.
  const Case cases[] = {
      // The probe comes before the root check, wherever it stands.
      {{p, "--probe"}, 501, {Mode::probe}},
      {{p, "--restore", "--probe"}, 501, {Mode::probe}},
      {{p, "--daemon", "501", "--probe"}, 0, {Mode::probe}},
      // Every other command line, a bad or empty one too, needs root.
      {{p, "--restore"}, 501, {Mode::notAuthorized}},
      {{p, "--daemon", "501"}, 501, {Mode::notAuthorized}},
      {{p}, 501, {Mode::notAuthorized}},
      {{}, 501, {Mode::notAuthorized}},
      {{p, "--nonsense"}, 1, {Mode::notAuthorized}},
      // Several mode words: the earlier rule wins.
      {{p, "--watchdog", "--restore"}, 0, {Mode::restore}},
      {{p, "--hardware-test", "--watchdog"}, 0, {Mode::hardwareTest}},
      {{p, "--watchdog", "--deadline"}, 0, {Mode::deadline}},
      {{p, "--hardware-test", "--deadline"}, 0, {Mode::deadline}},
      {{p, "--restore", "--deadline"}, 0, {Mode::restore}},
      {{p, "--restore-firmware"}, 0, {Mode::restoreFirmware}},
      {{p, "--restore-firmware"}, 501, {Mode::notAuthorized}},
      {{p, "--watchdog", "extra", "words"}, 0, {Mode::watchdog}},
      // Whole, case-sensitive words; the program path counts as an argument.
      {{p, "--Restore"}, 0, {Mode::usage}},
      {{p, "--restore="}, 0, {Mode::usage}},
      {{p, "-restore"}, 0, {Mode::usage}},
      {{"--watchdog"}, 0, {Mode::watchdog}},
      {{"--probe"}, 501, {Mode::probe}},
      // Nothing to do.
      {{p}, 0, {Mode::usage}},
      {{}, 0, {Mode::usage}},
      // The daemon: exactly program, "--daemon", UID >= 501.
      {{p, "--daemon", "501"}, 0, {Mode::daemon, 501}},
      {{p, "--daemon", "4294967295"}, 0, {Mode::daemon, 4294967295u}},
      {{p, "--daemon", "0000501"}, 0, {Mode::daemon, 501}},
      {{p, "--daemon", "500"}, 0, {Mode::usage}},
      {{p, "--daemon", "0"}, 0, {Mode::usage}},
      {{p, "--daemon", "abc"}, 0, {Mode::usage}},
      {{p, "--daemon", "501abc"}, 0, {Mode::usage}},
      {{p, "--daemon", "-1"}, 0, {Mode::usage}},
      {{p, "--daemon", "+501"}, 0, {Mode::usage}},
      {{p, "--daemon", " 501"}, 0, {Mode::usage}},
      {{p, "--daemon", "501 "}, 0, {Mode::usage}},
      {{p, "--daemon", "4294967296"}, 0, {Mode::usage}},
      {{p, "--daemon", "99999999999999999999999"}, 0, {Mode::usage}},
      {{p, "--daemon", ""}, 0, {Mode::usage}},
      {{p, "--daemon"}, 0, {Mode::usage}},
      {{p, "--daemon", "501", "502"}, 0, {Mode::usage}},
      {{p, "x", "--daemon", "501"}, 0, {Mode::usage}},
      {{p, "--daemon", "--daemon"}, 0, {Mode::usage}},
      {{"--daemon", "501", "502"}, 0, {Mode::usage}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectMode(c.args, c.euid), c.expected) << show(c.args, c.euid);
  }
}

// Small values such as 0 and 7 are accepted here, since the limit of 501 belongs to selectMode.
TEST(SelectModeTest, ParseUidAcceptsOnlyPlainDecimalDigits) {
  // 4294967296 is all digits and fails only in the conversion, being one more than 32 bits hold.
  // The full-width digits are multi-byte UTF-8 with no byte between '0' and '9'. The last text has
  // an explicit length of 4 to keep its NUL; without it the string would end at "50" and parse.
  // Its literal is split so that the 1 is not read as part of the octal escape.
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"0", 0u},
      {"501", 501u},
      {"4294967295", 4294967295u},
      {"007", 7u},
      {"4294967296", {}},
      {"", {}},
      {"-1", {}},
      {"+1", {}},
      {"1e3", {}},
      {"0x1F5", {}},
      {"５０１", {}},
      {std::string("50\0"
                   "1",
                   4),
       {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseUid(text), expected) << "[" << text << "]";
  }
}

}  // namespace
}  // namespace varnelle
