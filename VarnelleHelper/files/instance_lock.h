// One daemon per machine. Two daemons side by side would both switch the
// input and write the firmware's thresholds every second, for good, and the
// one no client can reach any more would do so with stale settings. So the
// daemon first takes an exclusive lock on a file in the state directory,
// before it switches or writes anything, and holds it for its whole life; a
// second daemon finds the lock taken and ends at once, having touched
// nothing. The kernel drops the lock with the process however it ends (a
// kill -9 included), so a daemon started after the first one has gone
// always gets it.
//
// Called by the daemon's start-up, on its main thread; the tests make their
// own in temporary directories.
#pragma once

#include <string>

namespace varnelle {

// The lock's file name inside the state directory.
inline constexpr const char* kDaemonLockName = "daemon.lock";

class InstanceLock {
 public:
  // Tries once and never waits. The file at `path` is created if missing
  // (mode 0600: anyone who can open the file can lock it, even read-only, so
  // only its owner may) and is used only when it is a regular file of the
  // process's effective user, reached without following a symbolic link: a
  // link, a FIFO or another user's file planted there is refused, not
  // followed or waited on. Throws nothing but std::bad_alloc.
  explicit InstanceLock(const std::string& path);
  // Releases the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Whether another process (or another open of the file) holds the lock.
  bool busy() const { return busy_; }
  // Why the lock is not held, as a sentence for the log; empty while held.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
  std::string error_;
};

}  // namespace varnelle
