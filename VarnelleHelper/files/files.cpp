#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <type_traits>

namespace varnelle {

Encoder encoder;

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes and removes a temporary file unless it has been renamed into place,
// so that no failure leaves a stray file in the state directory.
class Temporary {
 public:
  Temporary(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The file is closed; returns close's errno or 0.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  void renamed() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// A new name next to `path`, created exclusively so that it can be neither
// an existing file nor a planted link. Mode 0644 (less the umask): every
// file here is root's and readable by anyone, like the directory.
Temporary createTemporary(const std::string& path) {
  static unsigned counter = 0;
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    std::string candidate = folder + "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++counter);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return Temporary(fd, std::move(candidate));
    if (errno != EEXIST || attempt >= 100) throwErrno(errno, "Could not write " + path);
  }
}

// The directory that holds `path`.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the directory's entries durable: after a rename, until this returns
// a crash may still bring back the old name's old file, or on some file
// systems none at all.
void syncDirectory(const std::string& path) {
  const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "Could not write " + path);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) throwErrno(error, "Could not write " + path);
}

// The bytes reach the disk before the rename: otherwise a crash can leave
// the new name on an empty file (ext4's delayed allocation can do exactly
// that, above all for a name that did not exist before), and an empty kept
// thresholds file says nothing of the originals. Every file here is a few
// bytes, so each sync is one small journal commit. The time files are not
// synced (`durable` false): they are replaced every second or two, all day,
// and a sync each time would keep a laptop's disk from ever resting, while
// a time file that a power cut leaves empty reads as 0, the stale side,
// which is what a lost lease or heartbeat must mean anyway.
void replaceFile(const std::string& bytes, const std::string& path, bool durable) {
  Temporary temporary = createTemporary(path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(temporary.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "Could not write " + path);
    }
    done += static_cast<size_t>(n);
  }
  if (durable && ::fsync(temporary.fd()) != 0) throwErrno(errno, "Could not write " + path);
  if (int error = temporary.close()) throwErrno(error, "Could not write " + path);
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    throwErrno(errno, "Could not write " + path);
  }
  temporary.renamed();
  if (durable) syncDirectory(path);
}

// "root" for uid 0, otherwise "uid N".
std::string userName(uid_t uid) {
  return uid == 0 ? "root" : "uid " + std::to_string(uid);
}

// A message as one log line: see log() in files.h.
std::string escapedForLog(const std::string& message) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::optional<std::string> checkStateDirectory(const std::string& path) {
  struct stat info {};
  const int examined = ::lstat(path.c_str(), &info);
  const int error = errno;
  // The text is built only when there is something wrong: a trusted
  // directory costs one lstat per step and nothing else.
  auto unsafe = [&path](const std::string& why) {
    return "State directory is not safe: " + path + " " + why;
  };
  if (examined != 0) {
    return unsafe("cannot be examined (" + std::generic_category().message(error) + ")");
  }
  if (S_ISLNK(info.st_mode)) return unsafe("is a symbolic link, not a directory");
  if (!S_ISDIR(info.st_mode)) return unsafe("is not a directory");
  const uid_t self = ::geteuid();
  if (info.st_uid != self) {
    return unsafe("is owned by uid " + std::to_string(info.st_uid) + ", not " + userName(self));
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    return unsafe("is writable by " +
                  std::string((info.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " +
                  octalMode(info.st_mode) + ")");
  }
  return std::nullopt;
}

FileRead readOwnFile(const std::string& path) {
  FileRead found;
  auto refuse = [&found](std::string why) {
    found.outcome = FileRead::Outcome::refused;
    found.refusal = std::move(why);
    return found;
  };
  // O_NONBLOCK only so that opening a FIFO returns at once; it is refused
  // below like every other file that is not a regular one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return found;
    struct stat info {};
    if (error == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return refuse("is a symbolic link");
    }
    return refuse("cannot be opened (" + std::generic_category().message(error) + ")");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    return refuse("cannot be examined (" + std::generic_category().message(error) + ")");
  }
  if (!S_ISREG(info.st_mode)) return refuse("is not a regular file");
  // A second name can be anyone's who could write the directory once. No
  // name at all is a file replaced by a rename since it was opened, which
  // is still the whole file that was ours.
  if (info.st_nlink > 1) return refuse("has " + std::to_string(info.st_nlink) + " links");
  const uid_t self = ::geteuid();
  if (info.st_uid != self) {
    return refuse("is owned by uid " + std::to_string(info.st_uid) + ", not " + userName(self));
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      found.content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      found.content.clear();
      return refuse("cannot be read (" + std::generic_category().message(error) + ")");
    }
  }
  found.outcome = FileRead::Outcome::read;
  return found;
}

std::optional<std::string> readFile(const std::string& path) {
  try {
    FileRead found = readOwnFile(path);
    if (found.outcome != FileRead::Outcome::read) return std::nullopt;
    return std::move(found.content);
  } catch (...) {
    return std::nullopt;
  }
}

template <class T>
void write(const T& value, const std::string& path) {
  // Encoding first: a value with no JSON form must not touch the file.
  // A plain number is a time file (see replaceFile).
  replaceFile(encoder.encode(value), path, !std::is_same_v<T, double>);
}

template void write<Settings>(const Settings&, const std::string&);
template void write<Reading>(const Reading&, const std::string&);
template void write<Cycle>(const Cycle&, const std::string&);
template void write<Status>(const Status&, const std::string&);
template void write<Request>(const Request&, const std::string&);
template void write<ChargeThresholds>(const ChargeThresholds&, const std::string&);
template void write<KeptOriginals>(const KeptOriginals&, const std::string&);
template void write<double>(const double&, const std::string&);

double readTime(const std::string& path) {
  try {
    const std::optional<std::string> text = readFile(path);
    if (!text) return 0;
    return decode<double>(*text);
  } catch (...) {
    return 0;
  }
}

std::string logLine(const std::string& message, double now) {
  std::time_t seconds =
      std::isfinite(now) ? static_cast<std::time_t>(std::floor(now)) : std::time(nullptr);
  std::tm utc{};
  char stamp[64];
  size_t length = 0;
  if (::gmtime_r(&seconds, &utc)) {
    length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  std::string line(stamp, length);
  line += ' ';
  line += escapedForLog(message);
  line += '\n';
  return line;
}

void log(const std::string& message) {
  try {
    const std::string line = logLine(message, systemClock().now());
    // One call, so that lines of the daemon and the watchdog never interleave
    // within a line.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  } catch (...) {
  }
}

std::string describe(const std::exception& error) {
  if (auto* control = dynamic_cast<const ControlError*>(&error)) return control->description();
  return error.what();
}

}  // namespace varnelle
