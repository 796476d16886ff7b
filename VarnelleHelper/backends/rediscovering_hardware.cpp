#include "rediscovering_hardware.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "driver_text.h"
#include "power_supply_hardware.h"

namespace varnelle {
namespace {

int accessForWriting(const std::string& path) {
  return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

}  // namespace

RediscoveringHardware::RediscoveringHardware(Open open, std::string powerSupplyRoot,
                                             Writable writable)
    : open_(std::move(open)),
      root_(std::move(powerSupplyRoot)),
      writable_(writable ? std::move(writable) : Writable(accessForWriting)) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(root_, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string supply = entry->path().filename().string();
    if (const std::optional<Identity> found = directory(supply)) atStart_.emplace(supply, *found);
  }
  absence();
}

std::optional<RediscoveringHardware::Identity> RediscoveringHardware::directory(
    const std::string& supply) const {
  struct stat status {};
  if (::stat((root_ + "/" + supply).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return Identity{status.st_dev, status.st_ino};
}

std::optional<Absence> RediscoveringHardware::check() {
  const auto* battery = dynamic_cast<const PowerSupplyHardware*>(machine_.get());
  if (battery == nullptr) return std::nullopt;
  const int error = writable_(root_ + "/" + battery->battery() + "/charge_behaviour");
  if (error == ENOENT || error == ENOTDIR) {
    // The hook's attributes went with its module, or the battery itself
    // went: let it go, to be looked for again, by name or not.
    machine_.reset();
    return std::nullopt;
  }
  if (error != EROFS) return std::nullopt;
  // The attributes read as ever; no write reaches them, and access(2) says
  // so without writing (EROFS from the mount: do_faccessat() in fs/open.c).
  // systemd's ReadWritePaths= binds the directory it finds at the start
  // writable, so a directory made since is read-only. A supply registered
  // again has a new directory with an inode number of its own: kernfs
  // allocates a node's id, which is its inode number, cyclically and does
  // not hand a freed one out again (__kernfs_new_node() in fs/kernfs/dir.c).
  const std::string name = text::quoted(battery->battery(), text::kQuotedNameLimit);
  const auto standing = atStart_.find(battery->battery());
  if (standing != atStart_.end() && directory(battery->battery()) == standing->second) {
    return Absence{name +
                       " is not writable in this sandbox: add it to ReadWritePaths with a "
                       "drop-in, see README",
                   Reach::grant};
  }
  return Absence{name +
                     " was registered after this process started and cannot be written from "
                     "here",
                 Reach::freshStart};
}

std::optional<Absence> RediscoveringHardware::absence() {
  if (machine_) {
    absent_ = check();
    if (machine_) return absent_;
  }
  // Not found yet, or just let go: the rule again, whose text says why.
  try {
    machine_ = open_();
    if (dynamic_cast<const PowerSupplyHardware*>(machine_.get()) == nullptr) {
      // Another kind of machine (the simulated Mac, whose socket appeared)
      // brings sleep notices of its own, which a process registers once,
      // at its start.
      name_ = machine_->machine();
      machine_.reset();
      absent_ = Absence{name_ + " appeared; it is opened at a fresh start", Reach::freshStart};
      return absent_;
    }
    name_ = machine_->machine();
    absent_ = check();
  } catch (const ControlError& error) {
    machine_.reset();
    absent_ = Absence{error.message()};
  }
  return absent_;
}

Hardware& RediscoveringHardware::present() {
  if (!machine_) throw ControlError(absent_ ? absent_->why : "No battery found yet");
  return *machine_;
}

bool RediscoveringHardware::adapter() {
  return present().adapter();
}

void RediscoveringHardware::setAdapter(bool enabled) {
  present().setAdapter(enabled);
}

Reading RediscoveringHardware::read() {
  return present().read();
}

std::vector<SwitchedBack> RediscoveringHardware::restoreInput() {
  if (!machine_) return {};
  // A switch out of this process's reach (a read-only directory) takes no
  // write: one that shows on is left as it shows, since writing auto again
  // (as a restore does where a cache may lie) could only fail and be logged
  // as a failed recovery at every restore. One that shows off is tried all
  // the same, so that its failure is told.
  if (absent_ && absent_->reach != Reach::wait) {
    try {
      if (machine_->adapter()) return {};
    } catch (const ControlError&) {
      // Unreadable: the restore below says why.
    }
  }
  return machine_->restoreInput();
}

std::string RediscoveringHardware::machine() const {
  return name_.empty() ? "no battery found yet" : name_;
}

std::optional<ChargeThresholds> RediscoveringHardware::thresholds() {
  return present().thresholds();
}

ChargeThresholds RediscoveringHardware::setThresholds(const ChargeThresholds& wanted) {
  return present().setThresholds(wanted);
}

bool RediscoveringHardware::firmwareBleedsTo(int64_t end) const {
  return machine_ && !absent_ && machine_->firmwareBleedsTo(end);
}

}  // namespace varnelle
