#include "files/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace varnelle {

InstanceLock::InstanceLock(const std::string& path) {
  const std::string what = "Cannot take the daemon lock " + path + ": ";
  // O_NOFOLLOW: a link planted in place of the file is neither followed nor
  // created through. O_NONBLOCK: opening a planted FIFO returns at once (it
  // is refused below). Read-only is enough for flock and needs no right to
  // write a file that turns out not to be ours.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    error_ = what + (error == ELOOP ? std::string("it is a symbolic link")
                                    : std::generic_category().message(error));
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error_ = what + std::generic_category().message(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error_ = what + "it is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    const uid_t self = ::geteuid();
    error_ = what + "it is owned by uid " + std::to_string(info.st_uid) + ", not " +
             (self == 0 ? std::string("root") : "uid " + std::to_string(self));
  } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    // Ours but open to others (made by hand): whoever could open it could
    // hold the lock and keep every daemon from starting.
    error_ = what + std::generic_category().message(errno);
  } else {
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
      fd_ = fd;
      return;
    }
    if (errno == EWOULDBLOCK) {
      busy_ = true;
      error_ = "another Varnelle daemon is already running (it holds " + path + ")";
    } else {
      error_ = what + std::generic_category().message(errno);
    }
  }
  ::close(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace varnelle
