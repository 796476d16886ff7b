// Command-line dispatch: the order of the rules is the interface. The probe
// comes before the root check so any user can read the battery; every other
// mode, and a bad command line, needs root.
#include "VarnelleHelper/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "VarnelleHelper/daemon.h"
#include "VarnelleHelper/deadline.h"
#include "VarnelleHelper/hardwaretest.h"
#include "VarnelleHelper/oneshot.h"
#include "VarnelleHelper/watchdog.h"
#include "backends/backends.h"
#include "files/files.h"

namespace varnelle {

namespace {
bool contains(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}
}  // namespace

std::optional<uint32_t> parseUid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ModeChoice selectMode(const std::vector<std::string>& args, uint32_t euid) {
  if (contains(args, "--probe")) return {Mode::probe};
  if (euid != 0) return {Mode::notAuthorized};
  if (contains(args, "--restore")) return {Mode::restore};
  if (contains(args, "--restore-firmware")) return {Mode::restoreFirmware};
  if (contains(args, "--deadline")) return {Mode::deadline};
  if (contains(args, "--hardware-test")) return {Mode::hardwareTest};
  if (contains(args, "--watchdog")) return {Mode::watchdog};
  if (args.size() == 3 && args[1] == "--daemon") {
    if (auto uid = parseUid(args[2]); uid && *uid >= 501) return {Mode::daemon, *uid};
  }
  return {Mode::usage};
}

int dispatch(const std::vector<std::string>& args) {
  const ModeChoice choice = selectMode(args, static_cast<uint32_t>(geteuid()));
  switch (choice.mode) {
    case Mode::probe:
      return runProbe();
    case Mode::notAuthorized:
      log(kNotAuthorized);
      return 1;
    case Mode::restore:
      return runRestore();
    case Mode::restoreFirmware:
      return runRestoreFirmware();
    case Mode::deadline:
      return runDeadline(args);
    case Mode::hardwareTest:
      return runHardwareTest(args);
    case Mode::watchdog:
      return Watchdog({[] { return openFollowedHardware(MachineUse::guard); }, StateStore(),
                       systemClock()})
          .run();
    case Mode::daemon:
      return runDaemon(choice.uid);
    case Mode::usage:
      break;
  }
  log(kUsageLine);
  // Which machine the modes act on, so that nobody has to guess.
  log(machineRule());
  return 2;
}

}  // namespace varnelle
