// The process modes of VarnelleHelper and the dispatch that picks one from
// the command line. main() sets the process-wide values (files.h) and hands
// the arguments to dispatch(); every mode returns the process's exit status:
// 0 success, 1 any failure (a missing root right included), 2 a command line
// that matches no mode.
//
// selectMode() is the pure part of the dispatch, so the argument rules are
// tested without running a mode or being root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware.h"

struct RunLoop;

namespace varnelle {

inline constexpr const char* kUsageLine =
    "Usage: VarnelleHelper --daemon UID | --watchdog | --probe | --restore | --hardware-test";
inline constexpr const char* kNotAuthorized = "Administrator authorization is required";

// Which process to run. `notAuthorized` and `usage` are the two refusals.
enum class Mode { probe, notAuthorized, restore, deadline, hardwareTest, watchdog, daemon, usage };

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

// One-shot commands. The probe prints one reading (never switches the
// adapter); restore switches the adapter input on.
int runProbe();
int runRestore();

// The long-running and test modes.
int runDeadline(const std::vector<std::string>& args);
int runHardwareTest(const std::vector<std::string>& args);
int runWatchdog();
int runDaemon(uint32_t uid);

// The Hardware that the deadline process's sleep callback restores; absent
// in every other process.
extern std::unique_ptr<Hardware> deadlineHardware;

// ---- Terminating signals ------------------------------------------------------
//
// The daemon, the recovery watchdog and the deadline process switch the
// adapter input on before any signal that would end them does so. Every
// mode ignores SIGPIPE (main), so a write to a reader that has gone fails
// instead of ending the process.

// Added to a signal's number, the exit status after a terminating signal
// that was not an orderly stop: the status with which shells report a
// process that the signal ended.
inline constexpr int kSignalExitBase = 128;

// The catchable signals whose default action ends the process, without the
// fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP):
// those say the process itself is broken, and a broken process neither can
// be trusted with the SMC nor can hold the signal back (the kernel forces a
// fault's default action); its guard covers it, as it covers a kill -9.
std::vector<int> terminatingSignals();

// Takes every signal of terminatingSignals() off its default action: each is
// ignored, then delivered on `loop`'s thread to `handler` with its number,
// one handler at a time like every other source of the loop. The handler
// restores and ends the process. Call before the process starts any other
// thread: one started earlier keeps a mask that lets it take a signal, which
// is then lost to the ignore.
void onTerminatingSignals(RunLoop& loop, const std::function<void(int signo)>& handler);

// The daemon's and the watchdog's exit status after a terminating signal:
// 0 for SIGTERM and SIGINT, an orderly stop by the service manager or by
// Ctrl-C; kSignalExitBase + the signal's number for any other.
int signalExitStatus(int signo);

}  // namespace varnelle
