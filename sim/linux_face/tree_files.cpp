/*
 * Reads files whole, replaces them through a temporary sibling and a rename, and checks that a
 * path lies on a tmpfs. The replacing and the check return an error text, empty on success, while
 * a failed read gives nullopt.
 */
#include "sim/linux_face/tree_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/power_supply_face.h"

namespace sim {
namespace linux_face {

// Takes the reason from errno, so call it straight after the failing call, before another can
// overwrite it.
std::string errorText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    content.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return content;
}

std::string replaceFile(const std::string& directory, const std::string& name,
                        const std::string& content, mode_t mode) {
  // Kept in the target's directory because rename cannot cross file systems; mkostemp fills in the
  // X's in place, so this string then names the real file.
  std::string temporary = directory + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errorText("cannot write in", directory);
  // mkostemp creates the file as 0600; fchmod sets the mode regardless of the umask, before the
  // rename shows the file under its final name.
  bool written = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; written && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write continues: 4 of 10 bytes taken leaves done at 4, and the next round offers 6.
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  std::string error = written ? "" : errorText("cannot write", temporary);
  if (::close(fd) != 0 && error.empty()) error = errorText("cannot write", temporary);
  std::string target = directory + "/" + name;
  if (error.empty() && ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errorText("cannot replace", target);
  }
  if (!error.empty()) ::unlink(temporary.c_str());
  return error;
}

}  // namespace linux_face

std::string checkTmpfs(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return linux_face::errorText("cannot look at", path);
  if (fs.f_type != TMPFS_MAGIC) {
    return path + " is not a tmpfs: the simulator writes its power supplies only into a tmpfs " +
           "of their own, never into a real machine's";
  }
  return "";
}

}  // namespace sim
