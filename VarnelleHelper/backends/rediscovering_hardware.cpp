#include "backends/rediscovering_hardware.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "files/files.h"
#include "hardware/restore.h"
#include "powersupply/power_supply_hardware.h"
#include "text/driver_text.h"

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

std::vector<std::string> RediscoveringHardware::supplies() const {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(root_, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Absence> RediscoveringHardware::check() {
  const auto* battery = dynamic_cast<const PowerSupplyHardware*>(machine_.get());
  if (battery == nullptr) return std::nullopt;
  for (const std::string& name : battery->batteryNames()) {
    const std::string attribute = battery->controlAttribute(name);
    if (attribute.empty()) continue;
    const int error = writable_(root_ + "/" + name + "/" + attribute);
    if (error == ENOENT || error == ENOTDIR) {
      // The hook's attributes went with its module, or the battery itself
      // went: let it go, to be looked for again, by name or not.
      machine_.reset();
      return std::nullopt;
    }
    if (error != EROFS) continue;
    // The attributes read as ever; no write reaches them, and access(2) says
    // so without writing (EROFS from the mount: do_faccessat() in fs/open.c).
    // systemd's ReadWritePaths= binds the directory it finds at the start
    // writable, so a directory made since is read-only. A supply registered
    // again has a new directory with an inode number of its own: kernfs
    // allocates a node's id, which is its inode number, cyclically and does
    // not hand a freed one out again (__kernfs_new_node() in fs/kernfs/dir.c).
    const std::string quoted = text::quoted(name, text::kQuotedNameLimit);
    const auto standing = atStart_.find(name);
    if (standing != atStart_.end() && directory(name) == standing->second) {
      return Absence{quoted +
                         " is not writable in this sandbox: add it to ReadWritePaths with a "
                         "drop-in, see README",
                     Reach::grant};
    }
    return Absence{quoted +
                       " was registered after this process started and cannot be written from "
                       "here",
                   Reach::freshStart};
  }
  return std::nullopt;
}

bool RediscoveringHardware::changed() {
  auto* battery = dynamic_cast<PowerSupplyHardware*>(machine_.get());
  if (battery == nullptr) return false;
  if (supplies() != listed_) return true;
  try {
    return battery->capabilities() != offered_;
  } catch (const ControlError&) {
    return true;  // a battery is gone
  }
}

namespace {

std::string quotedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    out += (out.empty() ? "" : ", ") + text::quoted(name, text::kQuotedNameLimit);
  }
  return out;
}

}  // namespace

void RediscoveringHardware::adopt(std::unique_ptr<Hardware> before) {
  const std::vector<std::string> listed = supplies();
  std::unique_ptr<Hardware> next;
  std::string why;
  try {
    next = open_();
  } catch (const ControlError& error) {
    why = error.message();
  }
  if (next && dynamic_cast<const PowerSupplyHardware*>(next.get()) == nullptr) {
    // Another kind of machine (the simulated Mac, whose socket appeared)
    // brings sleep notices of its own, which a process registers once,
    // at its start. A battery given up for it is left with the input on.
    name_ = next->machine();
    if (before) restore(*before);
    machine_.reset();
    absent_ = Absence{name_ + " appeared; it is opened at a fresh start", Reach::freshStart};
    return;
  }
  Capabilities offered;
  std::vector<std::string> batteries;
  if (next) {
    if (const auto* previous = dynamic_cast<const PowerSupplyHardware*>(before.get())) {
      static_cast<PowerSupplyHardware&>(*next).rememberFrom(*previous);
    }
    try {
      offered = next->capabilities();
      batteries = static_cast<const PowerSupplyHardware&>(*next).batteryNames();
    } catch (const ControlError& error) {
      why = error.message();
      next.reset();
    }
  }
  if (before) {
    if (!next || offered != offered_) {
      // A fresh discovery: whatever was held under what the batteries
      // offered before, the input on first.
      restore(next ? *next : *before);
      if (next) {
        log(next->machine() +
            " offers other controls now; found afresh, the input switched on first");
      }
    } else {
      std::vector<std::string> went;
      for (const std::string& battery : batteries_) {
        if (std::find(batteries.begin(), batteries.end(), battery) == batteries.end()) {
          went.push_back(battery);
        }
      }
      if (!went.empty()) {
        log(quotedNames(went) + " went away; " + quotedNames(batteries) +
            (batteries.size() == 1 ? " stays held" : " stay held"));
      }
    }
  }
  machine_ = std::move(next);
  listed_ = listed;
  if (!machine_) {
    absent_ = Absence{why};
    return;
  }
  offered_ = std::move(offered);
  batteries_ = std::move(batteries);
  name_ = machine_->machine();
  absent_ = check();
}

std::optional<Absence> RediscoveringHardware::absence() {
  std::unique_ptr<Hardware> before;
  if (machine_) {
    if (changed()) {
      before = std::move(machine_);
    } else {
      absent_ = check();
      if (machine_) return absent_;
    }
  }
  // Not found yet, let go, or changed: the rule again, whose text says why
  // when there is nothing.
  adopt(std::move(before));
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

Capabilities RediscoveringHardware::capabilities() {
  return machine_ ? present().capabilities() : Capabilities{};
}

std::string RediscoveringHardware::uncontrolled() {
  return machine_ ? present().uncontrolled() : std::string();
}

std::vector<BatteryRow> RediscoveringHardware::batteries() {
  return machine_ ? present().batteries() : std::vector<BatteryRow>{};
}

void RediscoveringHardware::setInhibit(bool inhibited) {
  present().setInhibit(inhibited);
}

std::optional<std::string> RediscoveringHardware::chargeType() {
  return present().chargeType();
}

void RediscoveringHardware::setChargeType(const std::string& type) {
  present().setChargeType(type);
}

std::optional<ChargeThresholds> RediscoveringHardware::thresholds() {
  return present().thresholds();
}

ChargeThresholds RediscoveringHardware::setThresholds(const ChargeThresholds& wanted) {
  return present().setThresholds(wanted);
}

std::vector<BatteryThresholds> RediscoveringHardware::thresholdsEach() {
  return present().thresholdsEach();
}

ChargeThresholds RediscoveringHardware::setThresholdsOf(const std::string& battery,
                                                        const ChargeThresholds& wanted) {
  return present().setThresholdsOf(battery, wanted);
}

bool RediscoveringHardware::firmwareBleedsTo(int64_t end) const {
  return machine_ && !absent_ && machine_->firmwareBleedsTo(end);
}

}  // namespace varnelle
