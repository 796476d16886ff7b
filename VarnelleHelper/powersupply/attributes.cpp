// SysfsAttributes: plain POSIX calls on the attribute files, each opened
// anew for every access (a sysfs attribute is produced by its driver on
// every read) and closed on every path.
#include "powersupply/attributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varnelle {
namespace {

// A sysfs attribute never holds more than one page.
constexpr size_t kAttributeLimit = 4096;

// Closes a descriptor on every path, keeping errno as the failure left it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ < 0) return;
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string withoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// The names in `directory` but "." and "..", in name order, or the errno.
int listDirectory(const std::string& directory, std::vector<std::string>* names) {
  names->clear();
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return errno;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name[0] != '.') names->push_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) {
    names->clear();
    return error;
  }
  std::sort(names->begin(), names->end());
  return 0;
}

}  // namespace

SysfsAttributes::SysfsAttributes(std::string root) : root_(std::move(root)) {}

std::string SysfsAttributes::path(const std::string& supply, const std::string& attribute) const {
  return root_ + "/" + supply + "/" + attribute;
}

int SysfsAttributes::list(std::vector<std::string>* names) const {
  return listDirectory(root_, names);
}

int SysfsAttributes::entries(const std::string& supply, const std::string& path,
                             std::vector<std::string>* names) const {
  return listDirectory(this->path(supply, path), names);
}

AttributeText SysfsAttributes::read(const std::string& supply, const std::string& attribute) const {
  Descriptor fd(::open(path(supply, attribute).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return {"", errno};
  std::string text;
  char buffer[kAttributeLimit + 1];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", errno};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kAttributeLimit) return {"", EFBIG};
  }
  return {withoutLineEnd(std::move(text)), 0};
}

int SysfsAttributes::write(const std::string& supply, const std::string& attribute,
                           std::string_view word) {
  Descriptor fd(
      ::open(path(supply, attribute).c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  ssize_t n;
  do {
    n = ::write(fd.get(), word.data(), word.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // A driver takes the value in one write or not at all.
  if (static_cast<size_t>(n) != word.size()) return EIO;
  return 0;
}

std::string SysfsAttributes::linkName(const std::string& supply, const std::string& path) const {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(this->path(supply, path).c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string text(target, static_cast<size_t>(n));
  while (!text.empty() && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace varnelle
