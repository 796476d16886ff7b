// varnelle-sim-driver: a kernel driver that answers from its own cache,
// standing between the helper and the simulated machine's power-supply tree.
//
// Why a layer of its own: cros_charge-control and lenovo-wmi-other keep
// charge_behaviour (and cros its thresholds) in a cache that takes the value
// before the firmware is asked (cros_chctl_psy_ext_set_prop,
// cros_chctl_psy_ext_set_threshold, lwmi_psy_ext_set_prop) and answer every
// read from it (cros_chctl_psy_ext_get_prop, lwmi_psy_ext_get_prop). The
// firmware's refusal comes back to the writer as an errno (a ChromeOS EC's
// EIO, ETIMEDOUT or EBUSY, cros_ec_error_map), while the file shows the value
// as taken. A file on a tmpfs cannot answer a write with an errno, so the
// face (power_supply_face.h, rendered with `serve --root DIR` elsewhere than
// /sys/class/power_supply) stays the firmware, and this FUSE file system,
// mounted where the helper looks, is the driver:
//   - every file, directory and link of the face's tree is passed through
//     as it is, read afresh every time (no attribute or page cache);
//   - each battery's charge_behaviour, charge_control_start_threshold and
//     charge_control_end_threshold is the driver's cache: a read shows the
//     cache (charge_behaviour in the face's list, the cached word in
//     brackets); a write of a word the face offers (an integer 0..100 for a
//     threshold; anything else EINVAL, before the cache, as the kernel's
//     parser and the driver's range check turn it down) goes into the cache
//     first, then to the firmware: the first --failing-writes N writes to
//     each such file are refused with --write-errno (EIO by default) and
//     never reach the face, later ones are written through to it, whose
//     model follows (or turns the value down, as the face does);
//   - the cache at load (--cache-at-load): "firmware", what the face shows,
//     as cros_chctl_init_state reads the EC's state on load; or "auto",
//     charge_behaviour auto whatever the firmware does, as lenovo-wmi-other
//     starts from a zeroed cache (devm_kzalloc in lwmi_other_probe), so a
//     reload of the driver is this layer started again.
//
//   varnelle-sim-driver --firmware DIR --mount DIR [--write-errno EIO|ETIMEDOUT|EBUSY]
//                       [--failing-writes N] [--cache-at-load firmware|auto]
//
// Runs in the foreground until SIGTERM or SIGINT, then unmounts. Needs root
// (it mounts with allow_other); tests run it in their private mount
// namespace (tests/harness/run-isolated), never over a real sysfs: the
// mount point must be a tmpfs, as the face's own root. Tests only: not
// installed, so the package carries no FUSE library.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/power_supply_face.h"

namespace {

struct Driver {
  int firmware = -1;  // the face's tree, opened before the mount
  int writeErrno = EIO;
  int failingWrites = 0;
  bool cacheStartsAuto = false;
  std::map<std::string, std::string> cache;  // "BAT0/charge_behaviour" -> word or number
  std::map<std::string, int> refused;        // writes refused so far, per file
};

Driver& driver() {
  return *static_cast<Driver*>(fuse_get_context()->private_data);
}

// The path inside the tree, without its leading slash ("." for the root).
std::string inside(const char* path) {
  std::string relative = path[0] == '/' ? path + 1 : path;
  return relative.empty() ? "." : relative;
}

const char* const kCached[] = {"charge_behaviour", "charge_control_start_threshold",
                               "charge_control_end_threshold"};

// A battery's cached attribute: "SUPPLY/NAME" with NAME one of kCached.
bool cached(const std::string& relative) {
  const size_t slash = relative.find('/');
  if (slash == std::string::npos || relative.find('/', slash + 1) != std::string::npos) {
    return false;
  }
  const std::string name = relative.substr(slash + 1);
  for (const char* attribute : kCached) {
    if (name == attribute) return true;
  }
  return false;
}

bool behaviour(const std::string& relative) {
  return relative.ends_with("/charge_behaviour");
}

std::string firmwareText(const std::string& relative) {
  const int fd = ::openat(driver().firmware, relative.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> all;
  for (std::string word; in >> word;) all.push_back(word);
  return all;
}

std::string unbracketed(const std::string& word) {
  return word.size() > 2 && word.front() == '[' && word.back() == ']'
             ? word.substr(1, word.size() - 2)
             : word;
}

// The cache, loaded on first use as the driver loads it.
std::string& cacheOf(const std::string& relative) {
  Driver& d = driver();
  auto it = d.cache.find(relative);
  if (it != d.cache.end()) return it->second;
  std::string value;
  if (behaviour(relative)) {
    if (d.cacheStartsAuto) {
      value = "auto";
    } else {
      for (const std::string& word : words(firmwareText(relative))) {
        if (word.front() == '[') value = unbracketed(word);
      }
    }
  } else {
    value = firmwareText(relative);
  }
  return d.cache[relative] = value;
}

// What a read of a cached attribute shows.
std::string shown(const std::string& relative) {
  const std::string& value = cacheOf(relative);
  if (!behaviour(relative)) return value + "\n";
  std::string listed;
  for (const std::string& word : words(firmwareText(relative))) {
    const std::string offered = unbracketed(word);
    if (!listed.empty()) listed += ' ';
    listed += offered == value ? "[" + offered + "]" : offered;
  }
  return listed + "\n";
}

// Whether the kernel would hand `text` to the driver at all.
bool takes(const std::string& relative, const std::string& text) {
  const std::vector<std::string> given = words(text);
  if (given.size() != 1) return false;
  if (behaviour(relative)) {
    for (const std::string& word : words(firmwareText(relative))) {
      if (unbracketed(word) == given[0]) return true;
    }
    return false;
  }
  char* end = nullptr;
  const long value = std::strtol(given[0].c_str(), &end, 10);
  return *end == '\0' && value >= 0 && value <= 100;
}

int writeThrough(const std::string& relative, const std::string& text) {
  const int fd = ::openat(driver().firmware, relative.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = n < 0 ? errno : 0;
  ::close(fd);
  return -error;
}

void* init(fuse_conn_info*, fuse_config* config) {
  // Every read reaches the file system: a sysfs attribute is produced anew.
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  config->kernel_cache = 0;
  return fuse_get_context()->private_data;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  const std::string relative = inside(path);
  if (::fstatat(driver().firmware, relative.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  // As sysfs shows every attribute: one page.
  if (cached(relative)) st->st_size = 4096;
  return 0;
}

int readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlinkat(driver().firmware, inside(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  const int fd =
      ::openat(driver().firmware, inside(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    ::close(fd);
    return -errno;
  }
  while (const dirent* entry = ::readdir(directory)) {
    fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  ::closedir(directory);
  return 0;
}

int open(const char* path, fuse_file_info* info) {
  const std::string relative = inside(path);
  info->direct_io = 1;
  if (cached(relative)) {
    info->fh = 0;
    return ::faccessat(driver().firmware, relative.c_str(), F_OK, 0) == 0 ? 0 : -errno;
  }
  const int fd = ::openat(driver().firmware, relative.c_str(),
                          (info->flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  info->fh = static_cast<uint64_t>(fd) + 1;
  return 0;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  if (info->fh != 0) {
    const ssize_t n = ::pread(static_cast<int>(info->fh - 1), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  }
  const std::string text = shown(inside(path));
  if (static_cast<size_t>(offset) >= text.size()) return 0;
  const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
  std::copy_n(text.begin() + offset, n, buffer);
  return static_cast<int>(n);
}

int write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* info) {
  if (info->fh != 0) {
    const ssize_t n = ::pwrite(static_cast<int>(info->fh - 1), data, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  }
  const std::string relative = inside(path);
  const std::string text(data, size);
  if (offset != 0 || !takes(relative, text)) return -EINVAL;
  Driver& d = driver();
  // The cache first, then the firmware: the order of the drivers' own.
  cacheOf(relative) = words(text)[0];
  if (d.refused[relative] < d.failingWrites) {
    ++d.refused[relative];
    // One line a refusal, for the tests to count.
    std::fprintf(stderr, "%s: %s refused (%s)\n", relative.c_str(), words(text)[0].c_str(),
                 std::strerror(d.writeErrno));
    return -d.writeErrno;
  }
  const int error = writeThrough(relative, words(text)[0] + "\n");
  return error != 0 ? error : static_cast<int>(size);
}

int truncate(const char* path, off_t size, fuse_file_info* info) {
  const std::string relative = inside(path);
  if (cached(relative)) return 0;  // a sysfs attribute takes the truncation of `>` as nothing
  if (info != nullptr && info->fh != 0) {
    return ::ftruncate(static_cast<int>(info->fh - 1), size) == 0 ? 0 : -errno;
  }
  const int fd = ::openat(driver().firmware, relative.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int result = ::ftruncate(fd, size) == 0 ? 0 : -errno;
  ::close(fd);
  return result;
}

int release(const char*, fuse_file_info* info) {
  if (info->fh != 0) ::close(static_cast<int>(info->fh - 1));
  return 0;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "varnelle-sim-driver: %s\n"
               "usage: varnelle-sim-driver --firmware DIR --mount DIR "
               "[--write-errno EIO|ETIMEDOUT|EBUSY] [--failing-writes N] "
               "[--cache-at-load firmware|auto]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Driver state;
  std::string firmware, mount;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage(("missing the value of " + option).c_str());
    const std::string value = argv[++i];
    if (option == "--firmware") {
      firmware = value;
    } else if (option == "--mount") {
      mount = value;
    } else if (option == "--write-errno") {
      const std::map<std::string, int> known = {
          {"EIO", EIO}, {"ETIMEDOUT", ETIMEDOUT}, {"EBUSY", EBUSY}};
      if (!known.contains(value)) return usage(("unknown errno " + value).c_str());
      state.writeErrno = known.at(value);
    } else if (option == "--failing-writes") {
      char* end = nullptr;
      state.failingWrites = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      if (*end != '\0' || state.failingWrites < 0) return usage("--failing-writes takes N >= 0");
    } else if (option == "--cache-at-load") {
      if (value != "firmware" && value != "auto") return usage("--cache-at-load firmware|auto");
      state.cacheStartsAuto = value == "auto";
    } else {
      return usage(("unknown option " + option).c_str());
    }
  }
  if (firmware.empty() || mount.empty()) return usage("--firmware and --mount are required");
  for (const std::string& directory : {firmware, mount}) {
    if (const std::string refused = sim::checkTmpfs(directory); !refused.empty()) {
      return usage(refused.c_str());
    }
  }
  state.firmware = ::open(firmware.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state.firmware < 0) return usage(("cannot open " + firmware).c_str());

  fuse_operations operations{};
  operations.init = init;
  operations.getattr = getattr;
  operations.readlink = readlink;
  operations.readdir = readdir;
  operations.open = open;
  operations.read = read;
  operations.write = write;
  operations.truncate = truncate;
  operations.release = release;

  // Single-threaded: the cache is the driver's one state, under its lock.
  char program[] = "varnelle-sim-driver";
  char optionFlag[] = "-o";
  char options[] = "allow_other,default_permissions,fsname=varnelle-driver,subtype=varnelle";
  char* arguments[] = {program, optionFlag, options};
  fuse_args args = FUSE_ARGS_INIT(3, arguments);
  fuse* fs = fuse_new(&args, &operations, sizeof operations, &state);
  if (fs == nullptr) return usage("fuse_new failed");
  if (fuse_mount(fs, mount.c_str()) != 0) {
    fuse_destroy(fs);
    return usage(("cannot mount on " + mount).c_str());
  }
  fuse_set_signal_handlers(fuse_get_session(fs));
  const int result = fuse_loop(fs);
  fuse_remove_signal_handlers(fuse_get_session(fs));
  fuse_unmount(fs);
  fuse_destroy(fs);
  ::close(state.firmware);
  return result == 0 ? 0 : 1;
}
