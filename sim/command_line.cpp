/*
 * Turns the words of a command line into a Command, or into an exit status once help or a
 * complaint has been printed. CLI11 fills variables bound to its options: some are the Command's
 * own fields, while words that stand for an enum, a set or an inverted flag wait in locals. After
 * the parse, the branch for the chosen command translates those locals into machine and face
 * options or into one JSON request. Checks that involve two options come after the parse too,
 * because a validator sees one value at a time.
 */
#include "sim/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <span>

#include "iokit/machine_transport.h"
#include "sim/linux_face/families.h"
#include "sim/simulated_sleep.h"

namespace sim {
namespace {

// A finite number, written whole: no leading blanks, nothing after it.
std::optional<double> number(const std::string& text) {
  // strtod skips leading blanks itself, so " 5" would pass without this test. Empty text would
  // pass as 0, because the end strtod reports is then also the end of the string. The cast matters
  // for bytes above 127: isspace is undefined for a negative char.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Reading must have reached the end of the text: "0.5x" stops at the x, "1 " at the blank, "abc"
  // at its start. isfinite then turns away "nan" and "inf", and also "1e999", which strtod gives
  // as infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Accepts a finite number from `low` to `high`. CLI11's own range check
// prints its bounds as "0.000000".
CLI::Validator numberFrom(double low, double high) {
  // Built once and copied into the validator with the bounds, since the validator outlives this
  // call. 0.001 and 86400 give "0.001 to 86400".
  std::string range = plainNumber(low) + " to " + plainNumber(high);
  // The second argument is the validator's description, which CLI11 shows beside the option's type
  // in the help: "FLOAT:0 to 100".
  return CLI::Validator(
      [low, high, range](std::string& text) {
        // The value read here only decides whether the text is accepted; CLI11 converts the text
        // again for the variable.
        std::optional<double> v = number(text);
        // To CLI11 an empty string means the value passed, and any other string is the error to
        // report. Both bounds are themselves accepted.
        if (v && *v >= low && *v <= high) return std::string();
        return "\"" + text + "\" is not a number from " + range;
      },
      range);
}

// The commands in the order the help lists them.
std::string commandList(const CLI::App& app) {
  std::string list;
  // The empty filter asks for every command defined, in the order added. Without an argument,
  // get_subcommands() gives those found on the command line instead, which is what badCommandLine
  // needs.
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_group().empty()) continue;  // hidden: `help`
    list += (list.empty() ? "" : ", ") + command->get_name();
  }
  return list;
}

// The words `command` itself did not take, bar the "--" that ends its options.
std::vector<std::string> leftOver(const CLI::App& command) {
  // Asked without recursion, so the words a command left over are not mixed with the program's
  // own; badCommandLine looks at the two separately.
  std::vector<std::string> words = command.remaining();
  std::erase(words, "--");
  return words;
}

// A command line that was not understood: what was not understood, and where
// to look. A word that no command took (a mistyped command, an option before
// the command) is named, with the list of commands; a word a command did not
// take is named, and a command's own mistake (a value missing or out of
// range) is told, with a pointer to that command's help.
int badCommandLine(const CLI::App& app, const CLI::ParseError& error) {
  std::vector<std::string> words = leftOver(app);
  std::vector<CLI::App*> chosen = app.get_subcommands();
  // Words left at the program's level come before any mistake of the command: `--percent 5 serve`
  // is told as an unknown option "--percent" although a command follows. Only the first such word
  // is named. Past this block `chosen` has a command in it, which the front() calls below rely on.
  if (chosen.empty() || !words.empty()) {
    if (words.empty()) {
      std::cerr << kProgramName << ": no command given.\n";
    } else if (words.front().starts_with("-")) {
      std::cerr << kProgramName << ": unknown option \"" << words.front() << "\".\n";
    } else {
      std::cerr << kProgramName << ": unknown command \"" << words.front() << "\".\n";
    }
    std::cerr << "Commands: " << commandList(app) << ".\n"
              << "Run \"" << kProgramName << " --help\" for more information.\n";
    return kBadCommandLine;
  }
  const std::string command = std::string(kProgramName) + " " + chosen.front()->get_name();
  words = leftOver(*chosen.front());
  // CLI11's own message is the fallback. Only a wrong count of values is cut at its colon further
  // down: a validator's message also has a colon after the option's name, and the reason that
  // follows it must stay.
  std::string what = error.what();
  // A leftover word is told rather than CLI11's message: `fault acw 1 2` gives unexpected "2",
  // since NAME and VALUE have taken the first two.
  if (!words.empty()) {
    what = (words.front().starts_with("-") ? "unknown option \"" : "unexpected \"") +
           words.front() + "\".";
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
             what.find(':') != std::string::npos) {
    // CLI11 says "--percent: 1 required FLOAT:0 to 100 missing".
    what = what.substr(0, what.find(':')) + " needs a value.";
  }
  std::cerr << command << ": " << what << "\n"
            << "Run \"" << command << " --help\" for more information.\n";
  return kBadCommandLine;
}

// Built from the fault table, so a fault added there shows in the help without a change here.
std::string faultHelp() {
  std::string text =
      "Faults (KEY is a four-character SMC key such as CH0I, AC-W, B0AC, PDTR; numbers are\n"
      "decimal or 0x hexadecimal; STATUS is an IOKit status such as 0xe00002bc):\n";
  for (const FaultInfo& f : faultList()) {
    // A fault without a value gets no blank after its name. The name is indented by two blanks and
    // its explanation by six, on a line of its own; the help's test looks for the two blanks.
    text += "  " + f.name + (f.value.empty() ? "" : " " + f.value) + "\n      " + f.help + "\n";
  }
  return text;
}

}  // namespace

// Fixed notation without a precision gives the fewest digits that read back as the same double:
// 0.1 stays "0.1" and 1e6 becomes "1000000", with no exponent and no trailing zeros.
std::string plainNumber(double value) {
  // Room for any finite double in this form: the largest has 309 digits before the point, and the
  // smallest need fewer than 350 characters. to_chars writes no terminating zero, so the string is
  // made from the two pointers.
  char text[400];
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return error == std::errc() ? std::string(text, end) : std::to_string(value);
}

// The options are bound by reference to the locals below and to fields of `command`, so those must
// stay in place until app.parse() has run, and hold only their defaults before it. `args` is taken
// by value because its words are changed and reversed on the way to CLI11.
std::variant<Command, int> parseCommandLine(std::vector<std::string> args) {
  CLI::App app{"The simulated Mac behind Varnelle's platform layer, served on " +
                   std::string(pf::kSimSocketPath) +
                   " (or shown as a Linux laptop: serve --face linux).",
               kProgramName};
  // Exactly one command. A line without any makes the parse throw, and badCommandLine tells it as
  // "no command given".
  app.require_subcommand(1);
  auto* help = app.add_subcommand("help", "Show this help");
  // An empty group keeps a command out of CLI11's help, and commandList() skips it by the same
  // sign.
  help->group("");

  Command command;
  MachineOptions& options = command.options;
  // This and `unplugged` start from the machine's defaults and are written back after the parse,
  // so leaving out --input and --unplugged changes nothing.
  std::string input = options.inputEnabled ? "on" : "off";
  bool unplugged = !options.plugged;
  auto* serve =
      app.add_subcommand("serve", "Run the machine in the foreground until SIGTERM or SIGINT");
  // An option given twice keeps its last value, so that a script can add to
  // a command line to override it.
  serve->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Adds a numeric option with its range. `value` must already hold its default, because
  // capture_default_str() records it for the help at this moment. CLI11 hands the policy set just
  // above only to options added later, so every option of serve has to come after it.
  auto numberOption = [serve](const char* name, double& value, const char* what, double low,
                              double high) {
    serve->add_option(name, value, what)->check(numberFrom(low, high))->capture_default_str();
  };
  numberOption("--percent", options.percent, "The battery's charge, percent", 0, 100);
  numberOption("--speed", options.speed, "Model seconds per real second", 0.001, 1e6);
  serve->add_option("--control-key", options.controlKey, "The key that switches the input")
      ->check(CLI::IsMember({"CH0I", "CH0J", "CHIE"}))
      ->capture_default_str();
  numberOption("--charger-watts", options.chargerWatts, "The charger's power, watts", 0, 1000);
  numberOption("--load-watts", options.loadWatts, "The machine's own draw, watts", 0, 1000);
  numberOption("--capacity-wh", options.capacityWh, "The battery's capacity, watt-hours", 0.1,
               10000);
  serve->add_option("--input", input, "The charger input at start")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  serve->add_flag("--unplugged", unplugged, "Start with the charger disconnected");
  serve->add_option("--face", command.face, "How the machine shows itself: mac or linux")
      ->check(CLI::IsMember({"mac", "linux"}))
      ->capture_default_str();
  // The Linux laptop's driver families (power_supply_face.h).
  std::string flow = "signed", readback = "model", thresholds = "both", familyName = "thinkpad",
              chargeBehaviour = "family", secondBehaviour = "same", layout = "device";
  std::vector<std::string> refused, extensions, refusedTypes;
  bool noForceDischarge = false, noExtensions = false;
  // The name has to stay a single plain entry in a directory: a slash would make it a path
  // ("a/b"), and a leading dot a hidden entry (".devices") or "..". An empty result accepts the
  // name.
  const CLI::Validator driverName(
      [](std::string& name) {
        return name.empty() || name.find('/') != std::string::npos || name[0] == '.'
                   ? "not a driver name"
                   : "";
      },
      "NAME");
  PowerSupplyOptions& tree = command.tree;
  // Every option that makes sense only for the Linux face is gathered here for two loops: one puts
  // them under their own heading in the help, the other refuses them when the face is not linux.
  // An option added to serve outside this list gets neither.
  std::vector<CLI::Option*> linuxOptions = {
      serve
          ->add_option("--flow", flow,
                       "The battery's flow: signed current_now, its magnitude, or power_now")
          ->check(CLI::IsMember({"signed", "unsigned", "power"}))
          ->capture_default_str(),
      serve
          ->add_option("--readback", readback,
                       "charge_behaviour after a write: the model's state, the driver's cache "
                       "(cache), the cache with no effect (ignored), the bare word (bare)")
          ->check(CLI::IsMember({"model", "cache", "ignored", "bare"}))
          ->capture_default_str(),
      serve
          ->add_option("--refuse", refused,
                       "A charge_behaviour value the driver turns down (repeatable)")
          ->check(
              CLI::IsMember({"auto", "force-discharge", "inhibit-charge", "inhibit-charge-awake"}))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll),
      serve->add_flag("--no-force-discharge", noForceDischarge,
                      "Offer \"[auto] inhibit-charge\" only"),
      serve->add_flag("--peripheral-battery", tree.peripheralBattery,
                      "Add a peripheral's battery (scope Device)"),
      serve->add_flag("--second-battery", tree.secondBattery,
                      "Add BAT1, a second system battery with its own half of the capacity, "
                      "charge_behaviour and thresholds (BAT1 drains first, BAT0 charges first)"),
      serve->add_flag("--usb-supply", tree.usbSupply, "A USB-C supply in place of Mains"),
      serve
          ->add_option("--driver", tree.driver,
                       "The driver of the batteries' parent device (default: battery)")
          ->check(driverName),
      serve
          ->add_option("--extension", extensions,
                       "A driver that extends the batteries, linked in their extensions/ "
                       "(repeatable; default: the family's own)")
          ->check(driverName)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll),
      serve->add_flag("--no-extensions", noExtensions,
                      "No extensions/ directory, as older kernels (Debian 12's 6.1) show"),
      serve
          ->add_option("--layout", layout,
                       "Where the battery's driver shows: device (on its parent, default) or "
                       "platform (the ACPI battery as a platform driver: the parent has none, "
                       "its physical_node has acpi-battery)")
          ->check(CLI::IsMember({"device", "platform"}))
          ->capture_default_str(),
      serve
          ->add_option("--thresholds", thresholds,
                       "Which charge thresholds the batteries offer: start and end, end, none")
          ->check(CLI::IsMember({"both", "end", "none"}))
          ->capture_default_str(),
      serve
          ->add_option("--threshold-start", tree.thresholdStart,
                       "The start threshold the firmware holds at start, percent")
          ->check(CLI::Range(0, 99))
          ->capture_default_str(),
      serve
          ->add_option("--threshold-end", tree.thresholdEnd,
                       "The end threshold the firmware holds at start, percent")
          ->check(CLI::Range(1, 100))
          ->capture_default_str(),
      serve->add_flag("--threshold-any-order", tree.thresholdAnyOrder,
                      "Take a start threshold above the end threshold"),
      serve
          ->add_option("--family,--threshold-driver", familyName,
                       "The laptop's driver family: what charge_behaviour offers, which "
                       "thresholds and charge_types there are and what the driver makes of a "
                       "value written (the families are listed below)")
          ->check(CLI::IsMember(linux_face::familyNames()))
          ->capture_default_str(),
      serve
          ->add_option(
              "--charge-behaviour", chargeBehaviour,
              "What charge_behaviour offers, in place of the family's: none, switch "
              "(auto force-discharge), inhibit (auto inhibit-charge), inhibit-awake "
              "(auto inhibit-charge inhibit-charge-awake), awake-only (auto inhibit-charge-awake), "
              "full (all three)")
          ->check(CLI::IsMember(
              {"family", "none", "switch", "inhibit", "inhibit-awake", "awake-only", "full"}))
          ->capture_default_str(),
      serve
          ->add_option("--second-charge-behaviour", secondBehaviour,
                       "What BAT1's charge_behaviour offers (with --second-battery), where it "
                       "differs from BAT0's: same, or a --charge-behaviour word but family")
          ->check(CLI::IsMember(
              {"same", "none", "switch", "inhibit", "inhibit-awake", "awake-only", "full"}))
          ->capture_default_str(),
      serve
          ->add_option("--charge-type", tree.chargeType,
                       "The charge type active at start, one the family offers (dell: the "
                       "thresholds hold only under Custom)")
          ->capture_default_str(),
      serve->add_flag("--threshold-refuse", tree.thresholdRefuse,
                      "Turn down every write to a charge threshold"),
      serve
          ->add_option("--refuse-charge-type", refusedTypes,
                       "A charge type the driver turns down when written (repeatable)")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll),
      serve
          ->add_option("--root", tree.root,
                       "Where the tree is rendered (a tmpfs); another directory than "
                       "/sys/class/power_supply when a driver's layer (varnelle-sim-driver) "
                       "stands in front of it")
          ->capture_default_str(),
      serve
          ->add_option("--slow-writes", tree.slowWrites,
                       "Writes to charge_behaviour and to each threshold not taken at first, as "
                       "by a slow embedded controller")
          ->check(CLI::Range(0, 1000))
          ->capture_default_str(),
  };
  for (CLI::Option* option : linuxOptions) option->group("Linux face (with --face linux)");
  serve->footer(
      "The linux face renders the power supplies (BAT0, AC) under /sys/class/power_supply,\n"
      "which must be a tmpfs, and switches the input on writes of force-discharge and auto to\n"
      "BAT0/charge_behaviour. It announces sleep through logind on the system bus\n"
      "(DBUS_SYSTEM_BUS_ADDRESS) and takes control commands on " +
      std::string(kLinuxControlPath) +
      ".\n"
      "Kinds: --flow unsigned is the ACPI battery driver's magnitude, power shows power_now\n"
      "(a magnitude) and no current_now; --readback cache answers from the driver's cache,\n"
      "which takes a word before the firmware does, as cros_charge-control does. Each battery's\n"
      "device/driver is battery, unless --driver says; its extensions/ lists\n"
      "cros-charge-control for a cached read-back or --family sustainer, ideapad_laptop for\n"
      "--family ideapad, nothing otherwise (thinkpad_acpi adds its attributes directly),\n"
      "unless --extension says.\n"
      "The batteries' charge_control_start_threshold and charge_control_end_threshold are the\n"
      "firmware's: charging stops at end and starts again only below start, awake or asleep.\n"
      "A write that would leave start above end is turned down, as thinkpad_acpi does.\n"
      "Families (--family; charge_behaviour / thresholds / charge_types):\n" +
      linux_face::familyList() +
      "An inhibit written holds the battery at rest while the charger runs the machine.\n"
      "With --second-battery the firmware drains BAT1 first and charges BAT0 first.");

  auto* state = app.add_subcommand("state", "Print the machine's state as one JSON line");
  auto* history = app.add_subcommand("history", "Print the input, power and sleep history as JSON");
  auto* plug = app.add_subcommand("plug", "Connect the charger");
  auto* unplug = app.add_subcommand("unplug", "Disconnect the charger");

  std::string inputSetting;
  auto* inputCommand =
      app.add_subcommand("input", "Set the adapter-control key as another program would");
  inputCommand->add_option("SETTING", inputSetting, "on or off")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));

  std::string hookSetting;
  auto* hookCommand = app.add_subcommand(
      "hook", "Linux face: the driver hook's attributes leave the batteries or come back");
  hookCommand->add_option("SETTING", hookSetting, "detach or attach")
      ->required()
      ->check(CLI::IsMember({"detach", "attach"}));
  hookCommand->footer(
      "detach: charge_behaviour and the thresholds leave every battery, as when thinkpad_acpi\n"
      "is unloaded; the machine keeps its input as it was, as the firmware does. attach: they\n"
      "come back, showing the machine as it is.");

  std::string secondSetting;
  auto* secondCommand =
      app.add_subcommand("second-battery",
                         "Linux face: the second battery's driver turns every write down, or "
                         "takes them again");
  secondCommand->add_option("SETTING", secondSetting, "refuse, take, remove or add")
      ->required()
      ->check(CLI::IsMember({"refuse", "take", "remove", "add"}));
  secondCommand->footer(
      "refuse: BAT1's driver turns every write down; take: it takes them again. remove: BAT1\n"
      "leaves its bay (its directory goes, BAT0 alone is the pack); add: it comes back with\n"
      "the charge it had, its driver's attributes added anew.");

  // Apart from options.percent, which is the charge `serve` starts with: this one goes into a
  // request to a running simulator.
  double percent = 0;
  auto* percentCommand = app.add_subcommand("percent", "Set the battery's charge");
  percentCommand->add_option("P", percent, "Percent")->required()->check(numberFrom(0, 100));

  double seconds = 0;
  auto* sleep =
      app.add_subcommand("sleep", "Sleep the machine for SECONDS; print the sleep's record");
  // 0 stands for "not asked for": the request then has no modelSeconds, so `--model-seconds 0` is
  // the same as leaving the option out.
  double modelSeconds = 0;
  sleep->footer(
      "Asks every registered process, stops every attached process for SECONDS, wakes, and\n"
      "returns after the wake. With --model-seconds the charge goes on that long at once when\n"
      "the machine is asleep (its clock stays with the processes'), so that a short sleep\n"
      "stands for hours of charge; the record gives the charge at the sleep and at the wake.");
  sleep->add_option("SECONDS", seconds, "How long the machine sleeps")
      ->required()
      ->check(numberFrom(0.001, 86400));
  sleep
      ->add_option("--model-seconds", modelSeconds,
                   "Seconds of charge that pass at once while the machine sleeps")
      ->check(numberFrom(0, kMostModelSeconds))
      ->capture_default_str();

  // The name is not checked against the fault table here. An unknown one is sent as it is, and the
  // server is what refuses it.
  std::string faultName, faultValue;
  auto* fault =
      app.add_subcommand("fault", "Switch a fault on (NAME [VALUE]), or every fault off (clear)");
  fault->add_option("NAME", faultName, "A fault below, or clear")->required();
  fault->add_option("VALUE", faultValue, "The fault's value, where it takes one");
  fault->footer(faultHelp());

  // A fault's value may begin with a minus ("-inf", "-2.5"), which CLI11
  // would read as an option: after `fault` every word is its name or value,
  // unless help is asked for.
  if (!args.empty() && args[0] == "fault" &&
      std::ranges::none_of(args, [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    // Put after the command's name: `fault current -2.5` becomes `fault -- current -2.5`, and
    // CLI11 takes all that follows "--" as plain words. leftOver() drops the "--" again, so that a
    // complaint does not name it.
    args.insert(args.begin() + 1, "--");
  }

  // Set last, so that the commands' own help does not repeat it.
  app.footer(
      "Exit status: 0 done, 1 no simulator or the command was refused, 2 a bad command line.\n"
      "Run \"varnelle-sim fault --help\" for the faults.");

  // Has to follow the insertion above, which needs the words in their own order: once they are
  // reversed, args[0] is the last word of the line.
  std::reverse(args.begin(), args.end());  // CLI11 takes the words last first
  // CLI11's Success, thrown for --help, derives from ParseError, so it must be caught first; the
  // other way round, asking for help would be told as a bad command line.
  try {
    app.parse(args);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help: printed on standard output, status 0
  } catch (const CLI::ParseError& e) {
    return badCommandLine(app, e);
  }

  // An App tests true when its command was on the line. As exactly one is required, the chain
  // below needs no test for `fault`: its last two branches are reached only by that command.
  if (*help) {
    std::cout << app.get_formatter()->make_help(&app, kProgramName, CLI::AppFormatMode::Normal);
    return 0;
  }
  if (*serve) {
    // Looks at whether an option was on the line and not at its value, so `--flow signed` without
    // the Linux face is refused although signed is the default. The first one in the list's order
    // is named, whatever the order on the line.
    for (const CLI::Option* option : linuxOptions) {
      if (command.face != "linux" && option->count() > 0) {
        std::cerr << kProgramName << " serve: " << option->get_name() << " needs --face linux.\n"
                  << "Run \"" << kProgramName << " serve --help\" for more information.\n";
        return kBadCommandLine;
      }
    }
    command.serve = true;
    options.inputEnabled = input == "on";
    options.plugged = !unplugged;
    using Flow = PowerSupplyOptions::Flow;
    using Readback = PowerSupplyOptions::Readback;
    // The last arm needs no test of its own: the option's check lets only its listed words
    // through, so what is left is "signed". The read-back and the thresholds below work the same
    // way.
    tree.flow = flow == "unsigned" ? Flow::kUnsigned
                : flow == "power"  ? Flow::kPower
                                   : Flow::kSigned;
    tree.readback = readback == "cache"     ? Readback::kCache
                    : readback == "ignored" ? Readback::kIgnored
                    : readback == "bare"    ? Readback::kBare
                                            : Readback::kModel;
    // Gathered as a list and kept as a set, so order and repeats on the line drop out.
    tree.refused = {refused.begin(), refused.end()};
    tree.refusedChargeTypes = {refusedTypes.begin(), refusedTypes.end()};
    tree.forceDischarge = !noForceDischarge;
    using Thresholds = PowerSupplyOptions::Thresholds;
    tree.thresholds = thresholds == "end"    ? Thresholds::kEnd
                      : thresholds == "none" ? Thresholds::kNone
                                             : Thresholds::kBoth;
    // Used without a test for null: the option's check admits only names from familyNames(), so
    // familyNamed() must know each of those, and also "thinkpad", the default.
    const linux_face::Family& family = *linux_face::familyNamed(familyName);
    tree.thresholdDriver = family.driver;
    using Behaviour = PowerSupplyOptions::Behaviour;
    const auto behaviourOf = [](const std::string& word) {
      return word == "none"            ? Behaviour::kNone
             : word == "switch"        ? Behaviour::kSwitch
             : word == "inhibit"       ? Behaviour::kInhibit
             : word == "inhibit-awake" ? Behaviour::kInhibitAwake
             : word == "awake-only"    ? Behaviour::kAwakeOnly
             : word == "full"          ? Behaviour::kFull
                                       : Behaviour::kFamily;
    };
    tree.behaviour = behaviourOf(chargeBehaviour);
    // "same" has no line in behaviourOf and so becomes kFamily, just as "family" does for the
    // first battery.
    tree.secondBehaviour = behaviourOf(secondBehaviour);
    // The count is asked because "model" is both the default and a word that can be given:
    // `--family legion` alone ends as kCache, with `--readback model` as kModel. This must come
    // after tree.readback is set above, which would otherwise overwrite it.
    if (family.cached && serve->get_option("--readback")->count() == 0) {
      tree.readback = Readback::kCache;
    }
    // Checked here and not by a validator, since --family may come after --charge-type on the
    // line. The default type is left unchecked, so a family without charge types can still be
    // served.
    if (serve->get_option("--charge-type")->count() > 0) {
      // A family without a table of types gets an empty span, in which nothing is found, so any
      // type named on the line is refused.
      const std::span<const char* const> types = family.chargeTypes != nullptr
                                                     ? family.chargeTypes->types
                                                     : std::span<const char* const>{};
      if (std::ranges::find(types, tree.chargeType) == types.end()) {
        std::cerr << kProgramName << " serve: --charge-type " << tree.chargeType << " is not one "
                  << family.name << " offers.\n"
                  << "Run \"" << kProgramName << " serve --help\" for more information.\n";
        return kBadCommandLine;
      }
    }
    // Assigned for every family, so it is true for sustainer and false otherwise, whatever the
    // default was.
    options.firmwareBleeds =
        tree.thresholdDriver == PowerSupplyOptions::ThresholdDriver::kSustainer;
    // Left unset when no --extension is given, which the help describes as the family's own; an
    // empty list would instead be a choice of none.
    if (!extensions.empty()) tree.extensions = extensions;
    tree.extensionsDirectory = !noExtensions;
    tree.platformLayout = layout == "platform";
  } else if (*state || *history) {
    command.request = {{"command", *state ? "state" : "history"}};
    command.printResult = true;
  } else if (*plug || *unplug) {
    command.request = {{"command", *plug ? "plug" : "unplug"}};
  } else if (*inputCommand) {
    // The option's check lets only "on" and "off" through, so one comparison settles both.
    command.request = {{"command", "input"}, {"enabled", inputSetting == "on"}};
  } else if (*hookCommand) {
    command.request = {{"command", "hook"}, {"setting", hookSetting == "attach"}};
  } else if (*secondCommand) {
    // One command makes two kinds of request: remove and add are about the bay, refuse and take
    // about the driver's writes. `remove` gives "second-battery-bay" with false, `take` gives
    // "second-battery" with true.
    const bool bay = secondSetting == "remove" || secondSetting == "add";
    command.request = {{"command", bay ? "second-battery-bay" : "second-battery"},
                       {"setting", secondSetting == "take" || secondSetting == "add"}};
  } else if (*percentCommand) {
    command.request = {{"command", "percent"}, {"value", percent}};
  } else if (*sleep) {
    command.request = {{"command", "sleep"}, {"seconds", seconds}};
    if (modelSeconds > 0) command.request["modelSeconds"] = modelSeconds;
    // For `sleep 6` the wait set below is 96 seconds: the sleep's 6, up to 60 for the two
    // acknowledgements, and 30 to spare. Model seconds pass at once and add nothing.
    command.printResult = true;
    // Up to 30 s for each of the two acknowledgements, then the sleep itself.
    command.replySeconds = seconds + 90;
  } else if (faultName == "clear" && fault->count("VALUE") == 0) {
    // Reached only when no VALUE was on the line at all. Its count is asked rather than its text,
    // so even an empty VALUE makes this an ordinary fault named "clear".
    command.request = {{"command", "clear-faults"}};
  } else {
    // A fault without a VALUE is sent with an empty one, so the request has the same three members
    // either way.
    command.request = {{"command", "fault"}, {"name", faultName}, {"value", faultValue}};
  }
  // After `serve` the request is left as it began; after any other command `serve` is still unset,
  // and runCli goes by that flag alone.
  return command;
}

}  // namespace sim
