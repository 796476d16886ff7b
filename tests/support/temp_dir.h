// A directory of a test's own: made fresh under /tmp, removed with
// everything in it when the object goes, so no test sees another's files
// and none are left behind.
#pragma once

#include <string>

namespace support {

class TempDir {
 public:
  // /tmp/PREFIX.XXXXXX; throws std::system_error when it cannot be made.
  explicit TempDir(const std::string& prefix = "varnelle-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole of the file at `path`, byte for byte; empty when it cannot be
// read.
std::string readFile(const std::string& path);

}  // namespace support
