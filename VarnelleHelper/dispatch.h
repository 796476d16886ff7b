// The dispatch that picks one of VarnelleHelper's processes from the command
// line. main() sets the process-wide values (files.h) and hands the
// arguments to dispatch(); every mode returns the process's exit status:
// 0 success, 1 any failure (a missing root right included), 2 a command line
// that matches no mode.
//
// selectMode() is the pure part of the dispatch, so the argument rules are
// tested without running a mode or being root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelle {

inline constexpr const char* kUsageLine =
    "Usage: VarnelleHelper --daemon UID | --watchdog | --probe | --restore | --hardware-test";
inline constexpr const char* kNotAuthorized = "Administrator authorization is required";

// Which process to run. `notAuthorized` and `usage` are the two refusals.
enum class Mode {
  probe,
  notAuthorized,
  restore,
  restoreFirmware,
  deadline,
  hardwareTest,
  watchdog,
  daemon,
  usage
};

struct ModeChoice {
  Mode mode = Mode::usage;
  uint32_t uid = 0;  // the daemon's user; 0 for every other mode
  bool operator==(const ModeChoice&) const = default;
};

// The first rule that matches decides: "--probe" anywhere (for any user);
// then a non-zero `euid` is refused; then "--restore", "--deadline",
// "--hardware-test", "--watchdog" anywhere, in that order; then exactly
// {program, "--daemon", UID} with UID >= 501; otherwise the usage line.
// Mode words match whole arguments, case-sensitively, the program path
// included.
ModeChoice selectMode(const std::vector<std::string>& args, uint32_t euid);

// A daemon UID: decimal digits only (no sign, no spaces), fitting 32 bits.
// Nothing for anything else; the >= 501 rule is selectMode's.
std::optional<uint32_t> parseUid(std::string_view text);

// Runs the mode that selectMode() picks for `args` and the effective user,
// logging the refusals. Returns the exit status.
int dispatch(const std::vector<std::string>& args);

}  // namespace varnelle
