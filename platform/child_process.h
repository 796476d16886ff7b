// Starting a child process and waiting for it: the hardware test's deadline
// process is one. POSIX only (posix_spawn, waitpid); the one system-specific
// step, the close-on-exec pipe, is os.h's makePipe.
//
// One thread uses a ChildProcess.
#pragma once

#include <sys/types.h>

#include <string>

// A child process running one executable with one argument, its standard
// output on a pipe; standard input and error are the parent's. The child is
// never signalled: dropping the object closes the pipe and leaves the child
// to run to its own end.
class ChildProcess {
 public:
  // Starts the executable at `path` (a file path: a relative one is taken
  // from the current directory, never looked up in PATH) with the argument
  // list {name, argument}, the default signal mask, SIGPIPE at its default
  // action and the parent's environment. Throws std::system_error carrying
  // the platform's description of why the launch failed.
  ChildProcess(const std::string& path, const std::string& name, const std::string& argument);
  // The same with `path` as the child's program name.
  ChildProcess(const std::string& path, const std::string& argument)
      : ChildProcess(path, path, argument) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One read of whatever is available, blocking until the child writes or
  // closes its output. "" at the end of the output or on an error.
  std::string readAvailable();
  // Waits for the child to end. Its exit status, or -1 when it did not exit
  // normally (a signal ended it, or it cannot be waited for).
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};
