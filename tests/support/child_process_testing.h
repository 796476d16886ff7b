// For tests that start child processes: stand-in programs (small shell
// scripts) written into a test's own directory (support::TempDir, removed
// with everything in it when the test is done), a way to run code from
// inside a directory, and a look at whether a program left its mark.
// Tests only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

// An executable shell script `name` in `directory`; returns its path.
inline std::string script(const support::TempDir& directory, const std::string& name,
                          const std::string& body) {
  const std::string file = directory.file(name);
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
  return file;
}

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
