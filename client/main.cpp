// varnelle: the user's command-line client for the Varnelle helper.
// Every command is one request on the control socket; the daemon answers
// with its status after a full control step, so `watch` asks at most once a
// second.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>

#include "client/channel.h"
#include "client/mode_choice.h"
#include "client/view.h"

namespace {

using namespace varnelle;
using namespace varnelle::client;

// Exit statuses besides 0 and the channel's failures (client/channel.h).
constexpr int kBadCommandLine = 2;

volatile std::sig_atomic_t stopRequested = 0;
void onStopSignal(int) {
  stopRequested = 1;
}

// Prints the daemon's reply to one request. A request that ended in the
// daemon's recovery (its status message is the one recoveryMessage() writes) failed.
// What the daemon sent reaches the terminal only through printable() or, as
// JSON, jsonForTerminal(): its texts quote drivers and files.
int report(const Request& request, const Reply& reply, bool json) {
  if (json) {
    std::cout << jsonForTerminal(reply.line) << '\n';
  } else {
    std::cout << summary(reply.status);
  }
  if (request.kind() != Action::status && recovered(reply.status)) {
    std::cerr << "varnelle: " << printable(reply.status.cycle.error.value_or(reply.status.message))
              << '\n';
    return static_cast<int>(Failure::daemonError);
  }
  return 0;
}

int run(const Request& request, bool json) {
  return report(request, ask(request), json);
}

// Whether a command asks for the charge to be held (enable, limits): on a
// laptop that offers no control it is stored, yet fails.
enum class Holds { no, yes };

// Reads the current settings first, so a command that changes one of them
// keeps the others. A command that asks for the charge to be held on a
// laptop that offers nothing to hold it with is stored, and said in one
// line with status 1.
int configure(bool json, const std::function<void(Settings&)>& change, Holds holds = Holds::no) {
  Settings settings = ask(Request::of(Action::status)).status.cycle.settings;
  change(settings);
  if (!settings.valid()) {
    std::cerr << "varnelle: " << kInvalidSettingsMessage << '\n';
    return static_cast<int>(Failure::daemonError);
  }
  const Request request = Request::of(Action::configure, settings);
  const Reply reply = ask(request);
  if (int status = report(request, reply, json)) return status;
  if (holds == Holds::yes) {
    if (std::optional<std::string> nothing = nothingHolds(reply.status)) {
      std::cerr << "varnelle: " << *nothing << '\n';
      return static_cast<int>(Failure::daemonError);
    }
  }
  return 0;
}

// `varnelle control [WORD]`: without a word, the mode in use and what the
// machine offers; with one, that mode asked for, once the daemon's status
// shows the machine offers it. A mode it lacks is a command line this
// machine cannot take: status 2, naming what it offers, whether this client
// or the daemon finds it out.
int control(bool json, const std::string& word) {
  Reply current = ask(Request::of(Action::status));
  if (word.empty()) {
    if (json) {
      std::cout << jsonForTerminal(current.line) << '\n';
    } else {
      std::cout << controlSummary(current.status);
    }
    return 0;
  }
  if (std::optional<std::string> refused = refusal(current.status, word)) {
    std::cerr << "varnelle control: " << printable(*refused) << '\n';
    return kBadCommandLine;
  }
  const Request request = controlRequest(word);
  const Reply reply = ask(request);
  if (int status = report(request, reply, json)) return status;
  // The machine changed between the two requests: the daemon refused.
  if (std::optional<std::string> refused = notTaken(reply.status, word)) {
    std::cerr << "varnelle control: " << printable(*refused) << '\n';
    return kBadCommandLine;
  }
  return 0;
}

// Keeps the terminal as it was found: raw keys and the alternate screen only
// while `watch` runs.
class Screen {
 public:
  Screen() {
    tcgetattr(STDIN_FILENO, &saved_);
    termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::fputs("\x1b[?1049h\x1b[?25l", stdout);
    std::fflush(stdout);
  }
  ~Screen() {
    std::fputs("\x1b[?25h\x1b[?1049l", stdout);
    std::fflush(stdout);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }

 private:
  termios saved_{};
};

int columns() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

void draw(const Reply* reply, const std::string& problem, const std::deque<double>& history) {
  int width = std::min(columns(), 100);
  std::string out = "\x1b[H\x1b[2J";
  out += "Varnelle — live view (q quits)\n\n";
  if (reply) {
    const Status& s = reply->status;
    long percent = s.reading ? static_cast<long>(s.reading->percent) : 0;
    const Settings& limits = s.cycle.settings;
    out += "Charge   " + (s.reading ? std::to_string(percent) + "%" : std::string("?")) + "\n";
    out += "  " +
           chargeBar(percent, static_cast<long>(limits.lower), static_cast<long>(limits.upper),
                     width - 4) +
           "\n";
    out += "  limits " + std::to_string(limits.lower) + "% – " + std::to_string(limits.upper) +
           "%\n\n";
    std::string lines = summary(s);
    // The summary repeats the charge; the bar above shows it.
    lines.erase(0, lines.find('\n') + 1);
    out += lines;
    out += "\nCharge over the last " + std::to_string((history.size() + 59) / 60) + " min\n  " +
           sparkline(history, static_cast<size_t>(width - 4)) + "\n";
  }
  if (!problem.empty()) out += "\n" + problem + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// The exit status for a request that failed with `error`: the channel's own
// reason (not running, not allowed, no reply), or 1 for anything else.
int failureStatus(const std::exception& error) {
  if (const auto* channel = dynamic_cast<const ChannelError*>(&error)) {
    return static_cast<int>(channel->failure());
  }
  return 1;
}

int watch(long count) {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  bool terminal = isatty(STDOUT_FILENO) && isatty(STDIN_FILENO);
  // Taken over only once there is a status to show: a watch whose first
  // request fails ends at once, like any other command, with the reason on
  // the normal screen and the failure's own status.
  std::optional<Screen> screen;
  std::deque<double> history;
  int status = 0;
  for (long n = 0; !stopRequested && (count <= 0 || n < count); ++n) {
    auto started = std::chrono::steady_clock::now();
    std::optional<Reply> reply;
    std::string problem;
    try {
      reply = ask(Request::of(Action::status));
      status = 0;
      if (reply->status.reading) {
        history.push_back(static_cast<double>(reply->status.reading->percent));
        if (history.size() > 600) history.pop_front();
      }
    } catch (const std::exception& e) {
      // Ctrl-C interrupts a request in flight; that is the user quitting, not
      // the helper failing.
      if (stopRequested) break;
      problem = "varnelle: " + printable(e.what());
      status = failureStatus(e);
      if (n == 0) {
        std::cerr << problem << std::endl;
        return status;
      }
    }
    if (terminal) {
      if (!screen) screen.emplace();
      draw(reply ? &*reply : nullptr, problem, history);
    } else if (reply) {
      std::cout << plainLine(reply->status) << std::endl;
    } else {
      std::cerr << problem << std::endl;
    }
    if (count > 0 && n + 1 >= count) break;
    // Wait out the rest of the second, answering keys meanwhile.
    for (;;) {
      auto left = std::chrono::seconds(1) - (std::chrono::steady_clock::now() - started);
      int ms =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      if (ms <= 0 || stopRequested) break;
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (terminal && poll(&in, 1, ms) > 0) {
        char key = 0;
        if (read(STDIN_FILENO, &key, 1) == 1 && (key == 'q' || key == 'Q' || key == 3)) {
          stopRequested = 1;
        }
      } else if (!terminal) {
        poll(nullptr, 0, ms);
      }
    }
  }
  // Quitting with q or Ctrl-C is a normal end, whatever the last refresh saw.
  return stopRequested ? 0 : status;
}

// The commands in the order the help lists them.
std::string commandList(const CLI::App& app) {
  std::string list;
  for (const CLI::App* command : app.get_subcommands({})) {
    list += (list.empty() ? "" : ", ") + command->get_name();
  }
  return list;
}

// A command line that was not understood: what was not understood, and where
// to look. A word that no command took (a mistyped command, an option before
// the command) is named, with the list of commands; a command's own mistake
// points to that command's help.
int badCommandLine(const CLI::App& app, const CLI::ParseError& error) {
  std::vector<std::string> words = app.remaining();
  std::vector<CLI::App*> chosen = app.get_subcommands();
  if (!words.empty() || chosen.empty()) {
    if (words.empty()) {
      std::cerr << "varnelle: no command given.\n";
    } else if (words.front().starts_with("-")) {
      std::cerr << "varnelle: unknown option \"" << words.front() << "\".\n";
    } else {
      std::cerr << "varnelle: unknown command \"" << words.front() << "\".\n";
    }
    std::cerr << "Commands: " << commandList(app) << ".\n"
              << "Run \"varnelle --help\" for more information.\n";
  } else {
    const std::string command = "varnelle " + chosen.front()->get_name();
    std::cerr << command << ": " << error.what() << "\n"
              << "Run \"" << command << " --help\" for more information.\n";
  }
  return kBadCommandLine;
}

}  // namespace

// Outside its try, only the command line's own set-up can throw: a fault of ours
// that every run would show at once.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  CLI::App app{"varnelle — holds your battery between two charge levels"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "varnelle " VARNELLE_VERSION);
  app.footer(
      "Exit status: 0 done; 1 the helper refused or reported an error, or `enable` or `limits` "
      "on a laptop that offers no control (the limits are kept); 2 a command line not "
      "understood, or a control mode this laptop does not offer; 3 the helper is not running; "
      "4 this user may not ask it; 5 no reply.");
  bool json = false;

  auto* status =
      app.add_subcommand("status", "Show the charge, the charger input and the helper's state");
  status->add_flag("--json", json, "Print the helper's status line unchanged");

  long lower = 0, upper = 0;
  auto* limits = app.add_subcommand(
      "limits", "Set the lower and upper charge limits (5 ≤ lower < upper ≤ 100)");
  limits->add_option("LOWER", lower, "Charge at which charging resumes, percent")->required();
  limits->add_option("UPPER", upper, "Charge at which the charger input is switched off, percent")
      ->required();
  limits->add_flag("--json", json, "Print the helper's status line unchanged");

  auto* enable =
      app.add_subcommand("enable", "Turn automation on (starts a new cycle in the charging phase)");
  enable->add_flag("--json", json, "Print the helper's status line unchanged");
  auto* disable = app.add_subcommand("disable", "Turn automation off; the charger works normally");
  disable->add_flag("--json", json, "Print the helper's status line unchanged");

  std::string resets;
  auto* reconnect = app.add_subcommand("reconnect-resets",
                                       "Whether plugging the charger in again starts a new cycle");
  reconnect->add_option("SETTING", resets, "on or off")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));
  reconnect->add_flag("--json", json, "Print the helper's status line unchanged");

  auto* newCycle = app.add_subcommand(
      "new-cycle", "Start the cycle again from the charging phase and clear an error");
  newCycle->add_flag("--json", json, "Print the helper's status line unchanged");
  auto* off = app.add_subcommand("off", "Switch automation off and the charger input on at once");
  off->add_flag("--json", json, "Print the helper's status line unchanged");

  std::string mode;
  auto* controlCommand = app.add_subcommand(
      "control", "Show how the charge is held here, or choose how: " + wordList(controlWords()));
  controlCommand
      ->add_option("MODE", mode, "auto (the richest mode this laptop offers) or a mode it offers")
      ->check(CLI::IsMember(controlWords()));
  controlCommand->add_flag("--json", json, "Print the helper's status line unchanged");

  long count = 0;
  auto* watchCommand =
      app.add_subcommand("watch", "Live view, refreshed every second (q or Ctrl-C quits)");
  watchCommand->add_option("--count", count, "Stop after this many refreshes (default: until q)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : "Value " + text + " is not a whole number of 0 or more";
          },
          "N ≥ 0"));

  // Every way out gives one of the statuses the README lists: 0, 2 for a
  // command line that was not understood, and once a request is made 1 (an
  // error, or `enable` or `limits` on a laptop that offers no control) or
  // the channel's 3, 4 or 5.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help or --version: printed on standard output, status 0
  } catch (const CLI::ParseError& e) {
    return badCommandLine(app, e);
  }

  try {
    if (*status) return run(Request::of(Action::status), json);
    if (*limits) {
      return configure(
          json,
          [&](Settings& s) {
            s.lower = lower;
            s.upper = upper;
          },
          Holds::yes);
    }
    if (*enable)
      return configure(
          json, [](Settings& s) { s.enabled = true; }, Holds::yes);
    if (*disable) return configure(json, [](Settings& s) { s.enabled = false; });
    if (*reconnect)
      return configure(json, [&](Settings& s) { s.resetOnReconnect = resets == "on"; });
    if (*newCycle) return run(Request::of(Action::newCycle), json);
    if (*off) return run(Request::of(Action::off), json);
    if (*controlCommand) return control(json, mode);
    if (*watchCommand) return watch(count);
  } catch (const std::exception& e) {
    std::cerr << "varnelle: " << printable(e.what()) << '\n';
    return failureStatus(e);
  }
  return kBadCommandLine;  // not reached: the parse requires one known command
}
