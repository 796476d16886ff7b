// The command line: what each accepted line asks of the machine, and the
// refusals: every bad command line ends with status 2 before anything is
// sent, naming what was not understood, with its numbers as a person writes
// them; the help lists every command and every fault switch.
#include "sim/cli.h"

#include <gtest/gtest.h>

#include "sim/machine.h"
#include "tests/support/capture.h"

namespace sim {
namespace {

// Puts a blank after each word, the last one included: {"sleep", "6"} gives "sleep 6 ". It only
// labels failed expectations, so the extra blank does no harm.
std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += a + " ";
  return line;
}

// Expects the line to be accepted and returns its Command. A refused line fails the test here but
// still yields a default Command, so that std::get does not throw and the caller's own comparisons
// go on to run. ASSERT_TRUE could not stand here, since it returns without a value.
Command parsed(const std::vector<std::string>& args) {
  std::variant<Command, int> result = parseCommandLine(args);
  EXPECT_TRUE(std::holds_alternative<Command>(result)) << joined(args);
  return std::holds_alternative<Command>(result) ? std::get<Command>(result) : Command{};
}

// Calls the parser directly and not runCli, so no simulator has to be running: what is compared is
// the JSON that would be sent.
TEST(Cli, ControlCommandsSendTheirRequest) {
  struct Case {
    std::vector<std::string> args;
    // Compared as a whole JSON value, so a member too many fails as much as one missing: a sleep
    // without --model-seconds must carry no modelSeconds at all. Whole numbers and fractions
    // compare by value, so 6 here equals the 6.0 that the parser stores.
    nlohmann::json request;
    // True in the rows for state, history and sleep, whose replies carry something to print.
    bool printResult;
    // How long the reply may take. The rows expect 10 except for sleep, which grows with SECONDS:
    // 0.5 gives 90.5. Model seconds do not count, so a sleep of 2 with 7200 of them still expects
    // 92.
    double replySeconds;
  };
  const std::vector<Case> cases = {
      {{"state"}, {{"command", "state"}}, true, 10},
      {{"history"}, {{"command", "history"}}, true, 10},
      {{"plug"}, {{"command", "plug"}}, false, 10},
      {{"unplug"}, {{"command", "unplug"}}, false, 10},
      {{"input", "off"}, {{"command", "input"}, {"enabled", false}}, false, 10},
      {{"input", "on"}, {{"command", "input"}, {"enabled", true}}, false, 10},
      {{"percent", "64.4"}, {{"command", "percent"}, {"value", 64.4}}, false, 10},
      {{"percent", "0"}, {{"command", "percent"}, {"value", 0}}, false, 10},
      // The reply waits for both acknowledgements and the sleep itself.
      {{"sleep", "6"}, {{"command", "sleep"}, {"seconds", 6}}, true, 96},
      {{"sleep", "0.5"}, {{"command", "sleep"}, {"seconds", 0.5}}, true, 90.5},
      {{"sleep", "2", "--model-seconds", "7200"},
       {{"command", "sleep"}, {"seconds", 2}, {"modelSeconds", 7200}},
       true,
       92},
      {{"fault", "clear"}, {{"command", "clear-faults"}}, false, 10},
      {{"second-battery", "refuse"},
       {{"command", "second-battery"}, {"setting", false}},
       false,
       10},
      {{"second-battery", "take"}, {{"command", "second-battery"}, {"setting", true}}, false, 10},
      {{"second-battery", "remove"},
       {{"command", "second-battery-bay"}, {"setting", false}},
       false,
       10},
      {{"second-battery", "add"},
       {{"command", "second-battery-bay"}, {"setting", true}},
       false,
       10},
      {{"fault", "power-registration-fail"},
       {{"command", "fault"}, {"name", "power-registration-fail"}, {"value", ""}},
       false,
       10},
      {{"fault", "write-result", "CH0I:133"},
       {{"command", "fault"}, {"name", "write-result"}, {"value", "CH0I:133"}},
       false,
       10},
      // A value with a leading minus is the fault's value, not an option.
      {{"fault", "current", "-2.5"},
       {{"command", "fault"}, {"name", "current"}, {"value", "-2.5"}},
       false,
       10},
      {{"fault", "power", "-inf"},
       {{"command", "fault"}, {"name", "power"}, {"value", "-inf"}},
       false,
       10},
      // "clear" with a value is not the command that clears: the server
      // refuses it as an unknown fault.
      {{"fault", "clear", "x"},
       {{"command", "fault"}, {"name", "clear"}, {"value", "x"}},
       false,
       10},
  };
  // All rows run through the same few expectations, so each failure prints the row's words to tell
  // which one it was.
  for (const Case& c : cases) {
    Command command = parsed(c.args);
    EXPECT_FALSE(command.serve) << joined(c.args);
    EXPECT_EQ(command.request, c.request) << joined(c.args);
    EXPECT_EQ(command.printResult, c.printResult) << joined(c.args);
    EXPECT_DOUBLE_EQ(command.replySeconds, c.replySeconds) << joined(c.args);
  }
}

// Parses a bare `serve`, which must leave the machine's defaults alone, and then a line that
// changes them, so an option bound to the wrong field shows up in one half or the other.
TEST(Cli, ServeTakesEveryMachineOption) {
  Command plain = parsed({"serve"});
  EXPECT_TRUE(plain.serve);
  // Percent and control key are compared with a fresh MachineOptions, so their defaults may change
  // without touching this test. The input being on and the charger connected are spelled out
  // below, and a change to those fails here.
  MachineOptions defaults;
  EXPECT_EQ(plain.options.percent, defaults.percent);
  EXPECT_EQ(plain.options.controlKey, defaults.controlKey);
  EXPECT_TRUE(plain.options.inputEnabled);
  EXPECT_TRUE(plain.options.plugged);

  // --percent stands first and last with the other options between, so the later value has to win
  // across them. CLI11 would by default refuse a single-valued option given twice; serve's own
  // policy is what lets this line through.
  Command command = parsed({"serve", "--percent", "52", "--speed", "60", "--control-key", "CHIE",
                            "--charger-watts", "11", "--load-watts", "5.5", "--capacity-wh", "50",
                            "--input", "off", "--unplugged", "--percent", "53"});
  ASSERT_TRUE(command.serve);
  const MachineOptions& o = command.options;
  EXPECT_EQ(o.percent, 53);  // the last of an option given twice
  EXPECT_EQ(o.speed, 60);
  EXPECT_EQ(o.controlKey, "CHIE");
  EXPECT_EQ(o.chargerWatts, 11);
  EXPECT_EQ(o.loadWatts, 5.5);
  EXPECT_EQ(o.capacityWh, 50);
  // The input switch and the charger's connection are separate fields: `--input off` clears this
  // one and `--unplugged` the next, and neither option touches the other's field.
  EXPECT_FALSE(o.inputEnabled);
  EXPECT_FALSE(o.plugged);
}

// linuxFace, parsed from the shortest Linux line, is kept to the end of the test, so that fields
// changed by the longer lines can be set against their defaults.
TEST(Cli, ServeTakesTheLinuxFaceAndItsFamilies) {
  Command mac = parsed({"serve"});
  EXPECT_EQ(mac.face, "mac");

  Command linuxFace = parsed({"serve", "--face", "linux"});
  EXPECT_EQ(linuxFace.face, "linux");
  PowerSupplyOptions defaults;
  // The root is compared with a fresh PowerSupplyOptions, because the parser binds --root to the
  // field itself and leaves it alone when the option is not given.
  EXPECT_EQ(linuxFace.tree.root, defaults.root);
  EXPECT_EQ(linuxFace.tree.flow, PowerSupplyOptions::Flow::kSigned);
  EXPECT_EQ(linuxFace.tree.readback, PowerSupplyOptions::Readback::kModel);
  EXPECT_TRUE(linuxFace.tree.forceDischarge);

  // --refuse and --extension are each given twice and must gather both values, unlike serve's
  // single-valued options, which keep the last one.
  Command every = parsed({"serve",
                          "--face",
                          "linux",
                          "--flow",
                          "power",
                          "--readback",
                          "ignored",
                          "--refuse",
                          "force-discharge",
                          "--refuse",
                          "auto",
                          "--no-force-discharge",
                          "--peripheral-battery",
                          "--second-battery",
                          "--usb-supply",
                          "--driver",
                          "huawei_wmi",
                          "--extension",
                          "test_power",
                          "--extension",
                          "cros-charge-control",
                          "--no-extensions",
                          "--layout",
                          "platform"});
  const PowerSupplyOptions& t = every.tree;
  EXPECT_EQ(t.flow, PowerSupplyOptions::Flow::kPower);
  EXPECT_EQ(t.readback, PowerSupplyOptions::Readback::kIgnored);
  // A set, so neither the order on the line nor a repeat matters: force-discharge was given first
  // and still compares equal.
  EXPECT_EQ(t.refused, (std::set<std::string>{"auto", "force-discharge"}));
  EXPECT_FALSE(t.forceDischarge);
  EXPECT_TRUE(t.peripheralBattery);
  EXPECT_TRUE(t.secondBattery);
  EXPECT_TRUE(t.usbSupply);
  EXPECT_EQ(t.driver, "huawei_wmi");
  // A vector, so the order on the line is kept. --no-extensions on the same line does not empty
  // it: the list and the directory's flag are separate fields.
  EXPECT_EQ(t.extensions, (std::vector<std::string>{"test_power", "cros-charge-control"}));
  EXPECT_FALSE(t.extensionsDirectory);
  EXPECT_TRUE(t.platformLayout);
  // Without --extension the list is absent, which is not the same as an empty list: absent leaves
  // the choice to the family.
  EXPECT_EQ(linuxFace.tree.extensions, std::nullopt);
  EXPECT_TRUE(linuxFace.tree.extensionsDirectory);
  EXPECT_FALSE(linuxFace.tree.platformLayout);
  EXPECT_EQ(
      parsed({"serve", "--face", "linux", "--flow", "unsigned", "--readback", "cache"}).tree.flow,
      PowerSupplyOptions::Flow::kUnsigned);
  EXPECT_EQ(parsed({"serve", "--face", "linux", "--readback", "bare"}).tree.readback,
            PowerSupplyOptions::Readback::kBare);

  // The firmware's thresholds: both, as many laptops ship, unless told.
  EXPECT_EQ(linuxFace.tree.thresholds, PowerSupplyOptions::Thresholds::kBoth);
  // These two are written out as numbers, so a change of the firmware's default thresholds has to
  // be made here as well.
  EXPECT_EQ(linuxFace.tree.thresholdStart, 95);
  EXPECT_EQ(linuxFace.tree.thresholdEnd, 100);
  EXPECT_FALSE(linuxFace.tree.thresholdAnyOrder);
  EXPECT_EQ(linuxFace.tree.thresholdDriver, PowerSupplyOptions::ThresholdDriver::kThinkpad);
  EXPECT_FALSE(linuxFace.tree.thresholdRefuse);
  // --thresholds end offers no start threshold, yet the start given beside it is still stored. Its
  // value of 0 is the lowest the option takes.
  Command firmware =
      parsed({"serve", "--face", "linux", "--thresholds", "end", "--threshold-start", "0",
              "--threshold-end", "80", "--threshold-any-order", "--threshold-driver", "msi",
              "--threshold-refuse", "--slow-writes", "2"});
  EXPECT_EQ(firmware.tree.thresholds, PowerSupplyOptions::Thresholds::kEnd);
  EXPECT_EQ(firmware.tree.thresholdStart, 0);
  EXPECT_EQ(firmware.tree.thresholdEnd, 80);
  EXPECT_TRUE(firmware.tree.thresholdAnyOrder);
  EXPECT_EQ(firmware.tree.thresholdDriver, PowerSupplyOptions::ThresholdDriver::kMsi);
  EXPECT_EQ(firmware.tree.slowWrites, 2);
  EXPECT_EQ(linuxFace.tree.slowWrites, 0);
  EXPECT_TRUE(firmware.tree.thresholdRefuse);
  EXPECT_EQ(parsed({"serve", "--face", "linux", "--thresholds", "none"}).tree.thresholds,
            PowerSupplyOptions::Thresholds::kNone);
  // The sustainer is the firmware's as much as the driver's: the model bleeds.
  Command sustainer = parsed({"serve", "--face", "linux", "--threshold-driver", "sustainer"});
  EXPECT_EQ(sustainer.tree.thresholdDriver, PowerSupplyOptions::ThresholdDriver::kSustainer);
  // No option sets firmwareBleeds: the parser derives it from the family, so sustainer gives true
  // and the msi line above gives false.
  EXPECT_TRUE(sustainer.options.firmwareBleeds);
  EXPECT_FALSE(firmware.options.firmwareBleeds);
}

// Declared ahead of its definition because the families' test below reads serve's help with it.
std::string helpFor(const std::vector<std::string>& args);

// Every family in the table by its name (--threshold-driver is the same
// option); a family that caches reads back from its cache unless told;
// --charge-behaviour stands in for the family's words.
TEST(Cli, FamiliesAreNamedFromTheTable) {
  using Driver = PowerSupplyOptions::ThresholdDriver;
  using Readback = PowerSupplyOptions::Readback;
  using Behaviour = PowerSupplyOptions::Behaviour;
  struct Case {
    // The words that follow `serve --face linux`, which the loop puts before every row.
    std::vector<std::string> extra;
    Driver driver;
    // Of the rows without --readback, only legion expects kCache. The row that adds `--readback
    // model` expects kModel for the same family, which shows that the option wins over the family.
    Readback readback;
    // kFamily is the outcome when --charge-behaviour is not given, and leaves the words offered to
    // the family.
    Behaviour behaviour;
    // "Standard" is expected where no --charge-type is given. A type that is given must be one the
    // family offers: Long_Life passes for ideapad here, and is refused for thinkpad in the next
    // test.
    std::string chargeType;
  };
  // The row with inhibit-awake names no family, so it also checks that thinkpad is the default.
  const std::vector<Case> cases = {
      {{"--family", "thinkpad-inhibit"},
       Driver::kThinkpadInhibit,
       Readback::kModel,
       Behaviour::kFamily,
       "Standard"},
      {{"--family", "thinkpad-thresholds"},
       Driver::kThinkpadThresholds,
       Readback::kModel,
       Behaviour::kFamily,
       "Standard"},
      {{"--family", "oxpec"}, Driver::kOxpec, Readback::kModel, Behaviour::kFamily, "Standard"},
      {{"--threshold-driver", "huawei"},
       Driver::kHuawei,
       Readback::kModel,
       Behaviour::kFamily,
       "Standard"},
      {{"--family", "samsung-galaxybook"},
       Driver::kGalaxybook,
       Readback::kModel,
       Behaviour::kFamily,
       "Standard"},
      {{"--family", "ideapad", "--charge-type", "Long_Life"},
       Driver::kIdeapad,
       Readback::kModel,
       Behaviour::kFamily,
       "Long_Life"},
      {{"--family", "legion"}, Driver::kLegion, Readback::kCache, Behaviour::kFamily, "Standard"},
      {{"--family", "legion", "--readback", "model"},
       Driver::kLegion,
       Readback::kModel,
       Behaviour::kFamily,
       "Standard"},
      {{"--family", "asus", "--charge-behaviour", "none"},
       Driver::kAsus,
       Readback::kModel,
       Behaviour::kNone,
       "Standard"},
      {{"--charge-behaviour", "inhibit-awake"},
       Driver::kThinkpad,
       Readback::kModel,
       Behaviour::kInhibitAwake,
       "Standard"},
      {{"--family", "oxpec", "--charge-behaviour", "awake-only"},
       Driver::kOxpec,
       Readback::kModel,
       Behaviour::kAwakeOnly,
       "Standard"},
      {{"--family", "dell", "--charge-type", "Custom"},
       Driver::kDell,
       Readback::kModel,
       Behaviour::kFamily,
       "Custom"},
  };
  for (const Case& c : cases) {
    // The options under test belong to the Linux face, and the parser refuses them without these
    // words.
    std::vector<std::string> args = {"serve", "--face", "linux"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const PowerSupplyOptions t = parsed(args).tree;
    EXPECT_EQ(t.thresholdDriver, c.driver) << joined(args);
    EXPECT_EQ(t.readback, c.readback) << joined(args);
    EXPECT_EQ(t.behaviour, c.behaviour) << joined(args);
    EXPECT_EQ(t.chargeType, c.chargeType) << joined(args);
  }
  // The help lists each family by the name the option takes.
  const std::string help = helpFor({"serve", "--help"});
  // Written out rather than read from the table, so that renaming one of these families fails
  // here. fujitsu has no row above and is looked for only in the help.
  for (const char* name : {"thinkpad-inhibit", "oxpec", "ideapad", "legion", "fujitsu"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
}

// Goes through runCli, so the status is the one the program would end with. A row must be a line
// the parser refuses: one it accepts would go on to serve or to look for a running simulator.
TEST(Cli, BadCommandLinesExitTwoNamingTheProblem) {
  struct Case {
    std::vector<std::string> args;
    // Looked for anywhere in the message, so a row can give a whole phrase where the parser words
    // it, or just the refused word ("maybe") where CLI11 does.
    std::string told;  // in the message on standard error
  };
  // Several rows lie just beyond a bound: 101 for a percent of at most 100, 100 for a start
  // threshold of at most 99, 0 for an end threshold of at least 1. "-5" after sleep must be told
  // as a number out of range and not as an unknown option. --threshold-driver is told as --family,
  // the first name of that option.
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"dance"}, "unknown command \"dance\""},
      {{"--percent", "5", "serve"}, "unknown option \"--percent\""},
      {{"state", "extra"}, "unexpected \"extra\""},
      {{"plug", "x"}, "unexpected \"x\""},
      {{"sleep"}, "SECONDS is required"},
      {{"sleep", "abc"}, "\"abc\" is not a number from 0.001 to 86400"},
      {{"sleep", "0"}, "\"0\" is not a number from 0.001 to 86400"},
      {{"sleep", "-5"}, "\"-5\" is not a number from 0.001 to 86400"},
      {{"sleep", "nan"}, "\"nan\" is not a number from 0.001 to 86400"},
      {{"sleep", "1 "}, "\"1 \" is not a number from 0.001 to 86400"},
      {{"input", "maybe"}, "maybe"},
      {{"percent", "101"}, "\"101\" is not a number from 0 to 100"},
      {{"percent", "0.5x"}, "\"0.5x\" is not a number from 0 to 100"},
      {{"fault"}, "NAME is required"},
      {{"fault", "acw", "1", "2"}, "unexpected \"2\""},
      {{"serve", "--percent", "101"}, "\"101\" is not a number from 0 to 100"},
      {{"serve", "--percent"}, "--percent needs a value"},
      {{"serve", "--speed", "0"}, "\"0\" is not a number from 0.001 to 1000000"},
      {{"serve", "--control-key", "CH0K"}, "CH0K"},
      {{"serve", "--charger-watts", "lots"}, "\"lots\" is not a number from 0 to 1000"},
      {{"serve", "--capacity-wh", "0"}, "\"0\" is not a number from 0.1 to 10000"},
      {{"serve", "--input", "maybe"}, "maybe"},
      {{"serve", "--verbose"}, "unknown option \"--verbose\""},
      {{"serve", "extra"}, "unexpected \"extra\""},
      {{"serve", "--face", "windows"}, "windows"},
      {{"serve", "--flow", "unsigned"}, "--flow needs --face linux"},
      {{"serve", "--second-battery"}, "--second-battery needs --face linux"},
      {{"serve", "--face", "linux", "--flow", "amps"}, "amps"},
      {{"serve", "--face", "linux", "--readback", "never"}, "never"},
      {{"serve", "--face", "linux", "--refuse", "turbo"}, "turbo"},
      {{"serve", "--face", "linux", "--driver", "a/b"}, "not a driver name"},
      {{"serve", "--face", "linux", "--extension", ".devices"}, "not a driver name"},
      {{"serve", "--extension", "cros-charge-control"}, "--extension needs --face linux"},
      {{"serve", "--threshold-end", "80"}, "--threshold-end needs --face linux"},
      {{"serve", "--face", "linux", "--thresholds", "some"}, "some"},
      {{"serve", "--face", "linux", "--threshold-start", "100"}, "--threshold-start"},
      {{"serve", "--face", "linux", "--threshold-end", "0"}, "--threshold-end"},
      {{"serve", "--face", "linux", "--threshold-end", "80.5"}, "--threshold-end"},
      {{"serve", "--face", "linux", "--threshold-driver", "acer"}, "acer"},
      {{"serve", "--face", "linux", "--family", "acer"}, "acer"},
      {{"serve", "--face", "linux", "--charge-type", "Express"}, "Express"},
      {{"serve", "--face", "linux", "--family", "ideapad", "--charge-type", "Custom"},
       "--charge-type Custom is not one ideapad offers"},
      {{"serve", "--face", "linux", "--charge-type", "Long_Life"}, "not one thinkpad offers"},
      {{"serve", "--face", "linux", "--charge-behaviour", "sometimes"}, "sometimes"},
      {{"second-battery", "eject"}, "eject"},
      {{"serve", "--face", "linux", "--layout", "acpi"}, "acpi"},
      {{"serve", "--threshold-driver", "dell"}, "--family needs --face linux"},
      {{"serve", "--face", "linux", "--slow-writes", "-1"}, "--slow-writes"},
      {{"sleep", "1", "--model-seconds", "lots"}, "\"lots\" is not a number from 0 to 604800"},
      {{"sleep", "1", "--model-seconds", "700000"}, "is not a number from 0 to 604800"},
  };
  for (const Case& c : cases) {
    // A capture for each row, so that one row's message cannot satisfy the next row's search.
    support::Capture told;
    // The number and not kBadCommandLine, so that changing the constant fails here: callers of the
    // program see the number.
    EXPECT_EQ(runCli(c.args), 2) << joined(c.args);
    std::string text = told.finish();
    EXPECT_NE(text.find(c.told), std::string::npos) << joined(c.args) << "\n" << text;
    // Every refusal points to a help text, the program's or the command's own, whichever branch
    // wrote it.
    EXPECT_NE(text.find("--help"), std::string::npos) << joined(c.args) << "\n" << text;
  }
}

// Help is printed inside the parser, which then hands back status 0, so running the whole command
// line is enough to read it.
std::string helpFor(const std::vector<std::string>& args) {
  // Standard output, since help that was asked for is a result and not a complaint.
  support::Capture help(STDOUT_FILENO);
  int status = runCli(args);
  // Finished before the status is checked: a failed expectation prints on standard output too, and
  // would land in the captured text.
  std::string text = help.finish();
  EXPECT_EQ(status, 0) << joined(args);
  return text;
}

TEST(Cli, HelpListsEveryCommandAndFault) {
  std::string text = helpFor({"--help"});
  for (const char* command :
       {"serve", "state", "history", "plug", "unplug", "input", "percent", "sleep", "fault"}) {
    // The blanks on both sides match the help's column of names. They keep "plug" from being found
    // inside "unplug", and a word in a sentence from passing for a command.
    EXPECT_NE(text.find(std::string("  ") + command + " "), std::string::npos) << command;
  }
  // The two are printed by different code: --help by CLI11's exit, `help` by the parser after a
  // successful parse. This keeps their texts the same.
  EXPECT_EQ(helpFor({"help"}), text);

  // The parser normally treats every word after `fault` as a name or value; this also checks that
  // --help is still seen there.
  std::string faults = helpFor({"fault", "--help"});
  // Read from the fault table itself, so a fault added there is looked for without a change here.
  for (const FaultInfo& f : faultList()) {
    EXPECT_NE(faults.find("  " + f.name), std::string::npos) << f.name;
  }
}

}  // namespace
}  // namespace sim
