#include "rediscovering_hardware.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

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
  absence();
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
  if (error == EROFS) {
    // The battery's directory was made again after this process started,
    // and a sandbox fixed at that start made only the old one writable
    // (systemd's ReadWritePaths= binds the directory it found then). The
    // attributes read as ever; no write reaches them, and access(2) says so
    // without writing (EROFS from the mount: do_faccessat() in fs/open.c).
    return Absence{battery->battery() +
                       " was registered again since this process started and cannot be "
                       "written from here",
                   true};
  }
  return std::nullopt;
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
      absent_ = Absence{name_ + " appeared; it is opened at a fresh start", true};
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
