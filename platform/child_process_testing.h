// For tests that start child processes: a scratch directory that holds
// stand-in programs (small shell scripts) and is removed with everything in
// it when the test is done, a way to run code from inside a directory, and
// a look at whether a program left its mark.
// Tests only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/varnelle-scratch.XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

  // An executable shell script `name` in the directory; returns its path.
  std::string script(const std::string& name, const std::string& body) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }

 private:
  std::string path_;
};

// Runs `body` with the current directory set to `directory`.
template <class F>
void inDirectory(const std::string& directory, F body) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory);
  body();
  std::filesystem::current_path(previous);
}

// Whether a file (of any kind) exists at `path`.
inline bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}
