/*
 * Runs a private dbus-daemon for tests and starts helper processes beside it. The constructor of
 * the bus object redirects DBUS_SYSTEM_BUS_ADDRESS, start() then writes the configuration, spawns
 * the daemon and polls until it answers, and the destructor undoes both. Code under test that
 * opens the system bus in between reaches the private one through the environment.
 */
#include "tests/support/test_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace support {
namespace {

bool onPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::stringstream directories(path ? path : "");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    if (::access((directory + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string testBusMissing() {
  if (!onPath("dbus-daemon")) return "dbus-daemon is missing (make setup)";
  // Importing the module is the real test: the interpreter can be there without it. The shell's
  // exit status is non-zero when the import fails.
  if (::access(kPython, X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
    return "python3-dbusmock is missing for /usr/bin/python3 (make setup)";
  }
  return "";
}

Process::Process(const std::vector<std::string>& argv, const std::string& log) {
  // posix_spawnp wants a null-terminated array of mutable pointers. They point into `argv`, which
  // outlives the call.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Append mode lets several processes share one log without overwriting each other; the next
  // action sends stderr to the same place.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp returns the error number instead of setting errno. On failure pid_ goes back to
  // -1, which started() and stop() test.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// With WNOHANG, waitpid returns 0 only while the child exists and has not ended.
bool Process::running() const {
  return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second stop() do nothing, as when the destructor follows an explicit call.
  pid_ = -1;
}

TestSystemBus::TestSystemBus(const std::string& name, const std::string& configuration)
    : scratch_(name),
      configuration_(configuration),
      config_(scratch_.path() + "/system-bus.conf"),
      log_(scratch_.path() + "/processes.log") {
  // Left without a value when the variable was not set, so that the destructor can tell "unset"
  // from "set to an empty string".
  if (const char* previous = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previousAddress_ = previous;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + scratch_.path() + "/bus").c_str(), 1);
}

TestSystemBus::~TestSystemBus() {
  stop();
  if (previousAddress_) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

std::string TestSystemBus::start() {
  std::ifstream in(configuration_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string placeholder = "@SOCKET@";
  const size_t at = text.find(placeholder);
  if (at == std::string::npos) return "no " + placeholder + " in " + configuration_;
  text.replace(at, placeholder.size(), scratch_.path() + "/bus");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(config_) << text;
  // With --nofork the daemon stays the very child whose pid is held, so stop() signals and reaps
  // the right process.
  bus_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + config_},
               log_);
  if (!bus_->started()) return "dbus-daemon did not start";
  // A successful spawn does not mean the socket is listening yet, hence the polling.
  if (!waitFor(answers, 20)) return "the test's bus did not come up";
  return "";
}

void TestSystemBus::stop() {
  bus_.reset();
}

bool TestSystemBus::answers() {
  sd_bus* bus = nullptr;
  // Each call opens a fresh connection and makes a real round trip, so a socket file alone does
  // not count as an answer.
  const bool up = sd_bus_open_system(&bus) >= 0 &&
                  sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", nullptr, nullptr, "") >= 0;
  sd_bus_flush_close_unref(bus);
  return up;
}

void waitAMoment() {
  ::usleep(50000);
}

}  // namespace support
