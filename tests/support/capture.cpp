/*
 * Points a descriptor at an unlinked temporary file and reads back what was written to it. saved_
 * doubles as the state: while it is not negative, text() reads the file; once finish() has put the
 * descriptor back, text() returns the string finish() kept. messages() and count() build on
 * text(), so they work before and after finish().
 */
#include "tests/support/capture.h"

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <system_error>

namespace support {
namespace {

// Writes through stdio still buffered for `fd` must land before a switch.
void flushStream(int fd) {
  if (fd == STDOUT_FILENO) std::fflush(stdout);
  if (fd == STDERR_FILENO) std::fflush(stderr);
}

}  // namespace

Capture::Capture(int fd) : fd_(fd) {
  char name[] = "/tmp/varnelle-capture.XXXXXX";
  file_ = ::mkostemp(name, O_CLOEXEC);
  if (file_ < 0) throw std::system_error(errno, std::generic_category(), "mkostemp");
  ::unlink(name);
  flushStream(fd_);
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (saved_ < 0 || ::dup2(file_, fd_) < 0) {
    // The destructor does not run when a constructor throws, so the descriptors are closed here,
    // with errno kept before close can change it.
    const int error = errno;
    ::close(file_);
    if (saved_ >= 0) ::close(saved_);
    throw std::system_error(error, std::generic_category(), "redirecting a descriptor");
  }
}

Capture::~Capture() {
  finish();
}

std::string Capture::text() const {
  if (saved_ < 0) return finished_;
  flushStream(fd_);
  std::string all;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  // file_ and the redirected fd_ share one file offset; pread leaves it alone, where read would
  // move the place the next write lands.
  while ((n = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
    all.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return all;
}

std::string Capture::finish() {
  if (saved_ >= 0) {
    finished_ = text();
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    saved_ = file_ = -1;
  }
  return finished_;
}

std::vector<std::string> Capture::messages() const {
  std::istringstream all(text());
  std::vector<std::string> lines;
  for (std::string line; std::getline(all, line);) {
    // "YYYY-MM-DDTHH:MM:SSZ " is 21 bytes.
    lines.push_back(line.size() > 21 ? line.substr(21) : line);
  }
  return lines;
}

long Capture::count(const std::string& message) const {
  const auto all = messages();
  return std::count(all.begin(), all.end(), message);
}

}  // namespace support
