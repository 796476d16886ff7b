// The hardware test (`--hardware-test`): switches the charger's input off for
// about eight seconds and checks that the battery then carries the machine,
// switches it on again and checks that power flows in. A deadline process
// started first guards the whole run; nothing is written to the SMC before
// it has said "READY", and every way out after that restores the adapter.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "files.h"
#include "guards.h"
#include "modes.h"
#include "restore.h"

extern char** environ;

namespace varnelle {

bool testPreconditionMet(const Reading& reading) {
  return reading.physical && reading.externalUsable && reading.inputMW > 1000 &&
         reading.percent >= 20;
}

bool isBatterySample(const Reading& reading) {
  return reading.physical && !reading.adapterEnabled && !reading.externalUsable &&
         reading.currentMA < -100 && reading.inputMW < 500;
}

bool isExternalSample(const Reading& reading) {
  return reading.physical && reading.adapterEnabled && reading.externalUsable &&
         reading.inputMW > 1000;
}

std::string verdictFailure(int batterySamples, int externalSamples, int deadlineStatus) {
  if (batterySamples > 2 && externalSamples > 2 && deadlineStatus == 0) return "";
  return "Power-flow verification incomplete: battery samples=" + std::to_string(batterySamples) +
         ", AC samples=" + std::to_string(externalSamples);
}

namespace {

[[noreturn]] void throwLaunchError(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), "Could not launch " + path);
}

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::string& name,
                           const std::string& argument) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throwLaunchError(errno, path);

  SpawnSetup setup;
  // The write end becomes the child's standard output; dup2 clears its
  // close-on-exec flag, every other descriptor of ours stays out of the child.
  int error = posix_spawn_file_actions_adddup2(&setup.actions, pipe[1], STDOUT_FILENO);
  // The child starts with the signal state of a fresh process: a signal
  // blocked here (the guards hold theirs for the run loop) must not be kept
  // from it, and SIGPIPE, which every helper process ignores, is at its
  // default again.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &pipeSignal);
  if (error == 0) {
    error =
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  // posix_spawn, not posix_spawnp: the program path is a file path, and a
  // bare name must not be looked up in PATH.
  std::string program = name;
  std::string word = argument;
  char* argv[] = {program.data(), word.data(), nullptr};
  if (error == 0)
    error = posix_spawn(&pid_, path.c_str(), &setup.actions, &setup.attributes, argv, environ);
  ::close(pipe[1]);
  if (error != 0) {
    ::close(pipe[0]);
    pid_ = -1;
    throwLaunchError(error, path);
  }
  output_ = pipe[0];
}

ChildProcess::~ChildProcess() {
  if (output_ >= 0) ::close(output_);
}

std::string ChildProcess::readAvailable() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    return "";
  }
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ownExecutable() {
  // The kernel's link to the file this process was started from. A Mac port
  // asks proc_pidpath(getpid(), ...) here (or _NSGetExecutablePath, then
  // realpath); both give an absolute path.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(),
                              "Could not find the helper's own executable");
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut short: ask again with more room
  }
}

namespace {

void printLine(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One phase of the test: `count` samples, each a counted reading and a
// printed one a moment later. Returns how many counted readings passed.
int samplePhase(Hardware& hw, const Pause& pause, bool (*counts)(const Reading&)) {
  int samples = 0;
  for (int i = 0; i < kTestSamplesPerPhase; ++i) {
    pause(kTestSamplePause);
    const Reading reading = hw.read();
    printReading(hw);
    if (counts(reading)) ++samples;
  }
  return samples;
}

}  // namespace

int hardwareTest(const std::vector<std::string>& args, const Pause& pause,
                 const std::function<std::string()>& deadlineProgram) {
  std::unique_ptr<Hardware> hw;
  std::unique_ptr<ChildProcess> deadline;
  try {
    hw = std::make_unique<Hardware>();
    if (!testPreconditionMet(hw->read())) throw ControlError(kPreconditionFailed);
    // The helper's own file, never the name it was started by: root running
    // the test by a bare name from someone else's directory must not run a
    // file planted there.
    const std::string program = deadlineProgram();
    deadline = std::make_unique<ChildProcess>(program, args.empty() ? program : args.front(),
                                              "--deadline");
    // The text may be cut anywhere, even inside a UTF-8 sequence; only the
    // word matters, so the bytes are searched as they are.
    if (deadline->readAvailable().find("READY") == std::string::npos) {
      throw ControlError(kNotArmed);
    }
  } catch (const std::exception& error) {
    // Not armed: nothing has been switched, so there is nothing to restore.
    log("TEST FAILED: " + describe(error));
    return 1;
  }

  // Armed: from here every way out switches the input on first.
  try {
    printLine("BASELINE");
    printReading(*hw);

    hw->setAdapter(false);
    const int batterySamples = samplePhase(*hw, pause, isBatterySample);
    hw->setAdapter(true);
    const int externalSamples = samplePhase(*hw, pause, isExternalSample);

    // The deadline process ends on its own 15 s after arming; it is never
    // signalled.
    const int deadlineStatus = deadline->wait();
    const std::string failure = verdictFailure(batterySamples, externalSamples, deadlineStatus);
    if (!failure.empty()) throw ControlError(failure);

    printLine(kTestPassLine);
    restore(*hw);
    return 0;
  } catch (const std::exception& error) {
    restore(*hw);
    log("TEST FAILED: " + describe(error));
  } catch (...) {
    restore(*hw);
    log("TEST FAILED: unknown error");
  }
  return 1;
}

int runHardwareTest(const std::vector<std::string>& args) {
  return hardwareTest(args);
}

}  // namespace varnelle
