#include "platform/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os.h"

extern char** environ;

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
  if (makePipe(pipe) != 0) throwLaunchError(errno, path);

  SpawnSetup setup;
  // The write end becomes the child's standard output; dup2 clears its
  // close-on-exec flag, every other descriptor of ours stays out of the child.
  int error = posix_spawn_file_actions_adddup2(&setup.actions, pipe[1], STDOUT_FILENO);
  // The child starts with the signal state of a fresh process: a signal
  // blocked here (a run loop keeps the signals it serves blocked) must not
  // be kept from it, and SIGPIPE, which every helper process ignores, is at
  // its default again.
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
