#include "cli.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "machine.h"
#include "server.h"
#include "unix_socket.h"
#include "wire.h"

namespace sim {
namespace {

constexpr const char* kName = "varnelle-sim";

// Thrown for a command line that does not parse (exit 2).
struct UsageError {
  std::string text;
};

std::optional<double> number(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double numberIn(const std::string& option, const std::string& text, double low, double high) {
  std::optional<double> v = number(text);
  if (!v || *v < low || *v > high) {
    throw UsageError{option + " takes a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + text + "\""};
  }
  return *v;
}

Server* serving = nullptr;

void onSignal(int) {
  if (serving != nullptr) serving->stop();
}

int serve(const std::vector<std::string>& args) {
  MachineOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      return args[++i];
    };
    if (a == "--percent") {
      options.percent = numberIn(a, value(), 0, 100);
    } else if (a == "--speed") {
      options.speed = numberIn(a, value(), 0.001, 1e6);
    } else if (a == "--control-key") {
      options.controlKey = value();
      if (options.controlKey != "CH0I" && options.controlKey != "CH0J" &&
          options.controlKey != "CHIE") {
        throw UsageError{"--control-key takes CH0I, CH0J or CHIE"};
      }
    } else if (a == "--charger-watts") {
      options.chargerWatts = numberIn(a, value(), 0, 1000);
    } else if (a == "--load-watts") {
      options.loadWatts = numberIn(a, value(), 0, 1000);
    } else if (a == "--capacity-wh") {
      options.capacityWh = numberIn(a, value(), 0.1, 10000);
    } else if (a == "--input") {
      const std::string& v = value();
      if (v != "on" && v != "off") throw UsageError{"--input takes on or off"};
      options.inputEnabled = v == "on";
    } else if (a == "--unplugged") {
      options.plugged = false;
    } else {
      throw UsageError{"unknown option for serve: " + a};
    }
  }
  Machine machine(options);
  Server server(machine);
  std::string error = server.listen();
  if (!error.empty()) {
    std::cerr << kName << ": " << error << "\n";
    return 1;
  }
  serving = &server;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::cerr << kName << ": serving " << pf::kSimSocketPath << " (" << options.percent << " %, "
            << options.controlKey << ", speed " << options.speed << ")" << std::endl;
  server.run();
  serving = nullptr;
  return 0;
}

// Sends one control request and returns the server's reply object.
nlohmann::json ask(const nlohmann::json& request, double replySeconds) {
  sockaddr_un address;
  unixAddress(pf::kSimSocketPath, &address);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return {{"ok", false},
            {"error", std::string("no simulator at ") + pf::kSimSocketPath + " (" + why +
                          "); start one with: varnelle-sim serve"}};
  }
  timeval limit{static_cast<time_t>(std::ceil(replySeconds)), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string reply;
  bool ok = pf::wire::sendFrame(
                fd, pf::wire::Writer().u8(pf::wire::kControl).text(request.dump()).payload()) &&
            pf::wire::receiveFrame(fd, &reply);
  ::close(fd);
  if (!ok) return {{"ok", false}, {"error", "the simulator did not answer"}};
  pf::wire::Reader in(reply);
  nlohmann::json answer = nlohmann::json::parse(in.bytes(), nullptr, false);
  if (!in.ok() || !answer.is_object()) {
    return {{"ok", false}, {"error", "the simulator's answer is malformed"}};
  }
  return answer;
}

int control(const nlohmann::json& request, bool printResult, double replySeconds = 10) {
  nlohmann::json answer = ask(request, replySeconds);
  if (!answer.value("ok", false)) {
    std::cerr << kName << ": " << answer.value("error", std::string("failed")) << "\n";
    return 1;
  }
  if (printResult) std::cout << answer.value("result", nlohmann::json()).dump() << std::endl;
  return 0;
}

void arity(const std::vector<std::string>& args, size_t low, size_t high) {
  if (args.size() < low || args.size() > high) {
    throw UsageError{"wrong number of arguments for " + args[0]};
  }
}

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"no command given"};
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << usage();
    return 0;
  }
  if (command == "serve") return serve(args);
  if (command == "state" || command == "history") {
    arity(args, 1, 1);
    return control({{"command", command}}, true);
  }
  if (command == "plug" || command == "unplug") {
    arity(args, 1, 1);
    return control({{"command", command}}, false);
  }
  if (command == "sleep") {
    arity(args, 2, 2);
    double seconds = numberIn("sleep", args[1], 0.001, 86400);
    // Up to 30 s for each of the two acknowledgements, then the sleep itself.
    return control({{"command", "sleep"}, {"seconds", seconds}}, true, seconds + 90);
  }
  if (command == "fault") {
    arity(args, 2, 3);
    if (args[1] == "clear" && args.size() == 2) {
      return control({{"command", "clear-faults"}}, false);
    }
    return control(
        {{"command", "fault"}, {"name", args[1]}, {"value", args.size() == 3 ? args[2] : ""}},
        false);
  }
  if (command == "input") {
    arity(args, 2, 2);
    if (args[1] != "on" && args[1] != "off") throw UsageError{"input takes on or off"};
    return control({{"command", "input"}, {"enabled", args[1] == "on"}}, false);
  }
  if (command == "percent") {
    arity(args, 2, 2);
    return control({{"command", "percent"}, {"value", numberIn("percent", args[1], 0, 100)}},
                   false);
  }
  throw UsageError{"unknown command: " + command};
}

}  // namespace

std::string usage() {
  std::string text =
      "Usage: varnelle-sim COMMAND\n"
      "The simulated Mac behind Varnelle's platform layer, served on " +
      std::string(pf::kSimSocketPath) +
      ".\n\n"
      "Commands:\n"
      "  serve [--percent P] [--speed X] [--control-key CH0I|CH0J|CHIE]\n"
      "        [--charger-watts W] [--load-watts W] [--capacity-wh WH]\n"
      "        [--input on|off] [--unplugged]\n"
      "                        run the machine in the foreground until SIGTERM/SIGINT\n"
      "                        (defaults: 70 %, speed 1, CH0I, 60 W charger, 11 W load,\n"
      "                        40 Wh battery, input on, plugged in)\n"
      "  state                 print the machine's state as one JSON line\n"
      "  history               print the input/power/sleep history as JSON\n"
      "  plug | unplug         connect or disconnect the charger\n"
      "  input on|off          set the adapter-control key as another program would\n"
      "  percent P             set the battery's charge\n"
      "  sleep SECONDS         sleep the machine: ask every registered process, stop\n"
      "                        every attached process for SECONDS, wake; returns after\n"
      "                        the wake and prints the sleep's record\n"
      "  fault NAME [VALUE]    switch a fault on (see below)\n"
      "  fault clear           switch every fault off\n\n"
      "Faults (KEY is a four-character SMC key such as CH0I, AC-W, B0AC, PDTR; numbers are\n"
      "decimal or 0x hexadecimal; STATUS is an IOKit status such as 0xe00002bc):\n";
  for (const FaultInfo& f : faultList()) {
    std::string head = "  " + f.name + (f.value.empty() ? "" : " " + f.value);
    text += head + "\n      " + f.help + "\n";
  }
  text +=
      "\nExit status: 0 done, 1 no simulator or the command was refused, 2 a bad command "
      "line.\n";
  return text;
}

int runCli(const std::vector<std::string>& args) {
  try {
    return dispatch(args);
  } catch (const UsageError& e) {
    std::cerr << kName << ": " << e.text << "\n"
              << "Run 'varnelle-sim --help' for the commands and faults.\n";
    return 2;
  }
}

}  // namespace sim
