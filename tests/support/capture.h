// What a test's code writes to one of the process's descriptors (standard
// error unless told otherwise): the descriptor points to a temporary file
// while the Capture lives, and is restored by finish() or when the object
// goes. Log lines go to standard error through write(2), so that is what is
// redirected, not a stream.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace support {

class Capture {
 public:
  // Throws std::system_error when the descriptor cannot be redirected.
  explicit Capture(int fd = STDERR_FILENO);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written so far; the capture goes on.
  std::string text() const;
  // Restores the descriptor and returns everything that was written. Use it
  // before checking what was printed to standard output: a failed check is
  // printed there too.
  std::string finish();

  // The log lines written so far, each without its "YYYY-MM-DDTHH:MM:SSZ "
  // timestamp.
  std::vector<std::string> messages() const;
  // How many of those are exactly `message`.
  long count(const std::string& message) const;

 private:
  int fd_;
  int file_ = -1;   // the temporary file, already unlinked
  int saved_ = -1;  // the descriptor as it was
  std::string finished_;
};

}  // namespace support
