/*
 * Puts one recursive lock around the model, the key store, the registry and the power clients, and
 * forwards each call to the part that answers it. The parts share the fault table and the model by
 * reference, so a change made through one shows in the others. Changes such as plug() or
 * setThresholds() first run the model's update(), so that the time gone by is accounted for before
 * the new conditions apply. state() updates once and then reads every part under the same lock, so
 * its fields describe one moment.
 */
#include "sim/machine.h"

#include <cmath>
#include <mutex>

#include "sim/power_clients.h"
#include "sim/power_model.h"
#include "sim/registry.h"
#include "sim/smc_keys.h"

namespace sim {
namespace {

PowerSettings powerSettings(const MachineOptions& o) {
  // Filled by position, so the order must match the fields of PowerSettings. Five doubles are
  // followed by three bools, and swapping two neighbours of the same type would still compile.
  return {o.percent,    o.speed,   o.chargerWatts, o.loadWatts,
          o.capacityWh, o.plugged, o.inputEnabled, o.firmwareBleeds};
}

}  // namespace

// The parts, each holding references to the ones it reads: the fault table
// and the model come first.
struct Machine::Impl {
  // Members are built in the order they are declared, not in the order listed here: the table
  // exists before the model and before the parts that take table.faults(). They are destroyed in
  // reverse, so the clients go while the model they refer to is still alive.
  Impl(const MachineOptions& options, std::function<double()> clock)
      : privileged(options.privileged),
        model(powerSettings(options), std::move(clock), options.controlKey),
        keys(model, table.faults(), options.controlKey),
        registry(model, table.faults()),
        clients(model, table.faults()) {
    // Hooked up in the body because the callback uses keys, which is built after the model. It
    // captures this, which stays valid because the Impl lives on the heap and is never moved.
    model.onPathSwitch([this] { keys.startNegotiation(); });
  }

  // Recursive, because callbacks such as a client's sender run with the lock held and may enter
  // the machine again on the same thread, where a plain mutex would deadlock.
  mutable std::recursive_mutex lock;
  bool privileged;
  FaultTable table;
  PowerModel model;
  SmcKeys keys;
  Registry registry;
  PowerClients clients;
  long outstanding = 0;
  long invalid = 0;
};

Machine::Machine(const MachineOptions& options, std::function<double()> clock)
    : impl_(std::make_unique<Impl>(options, std::move(clock))) {}

// Defaulted here, where Impl is complete: the unique_ptr cannot delete the type the header only
// declares.
Machine::~Machine() = default;

// ---- Faults and the model's controls --------------------------------------------

std::string Machine::setFault(const std::string& name, const std::string& value) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  // The table gets the model's update() as a callback, so it can bring the model up to date around
  // its change. On an error the return below comes before the keys or the model hear of the fault.
  std::string error = m.table.set(name, value, [&] { m.model.update(); });
  if (!error.empty()) return error;
  m.keys.faultSet(name, value);
  // The model keeps its own copies of these two switches. They are copied again after every
  // successful set, whichever fault was named, so they cannot drift from the table.
  m.model.setInputStuckOn(m.table.faults().inputStuckOn);
  m.model.setThresholdsIgnored(m.table.faults().thresholdsIgnored);
  return "";
}

void Machine::clearFaults() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  // The time up to now still belongs to the old faults, so the model catches up before the table
  // is emptied. The model's two copied switches then have to be reset by hand.
  m.model.update();
  m.table.clear();
  m.keys.faultsCleared();
  m.model.setInputStuckOn(false);
  m.model.setThresholdsIgnored(false);
}

void Machine::plug() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  // Without this, the time since the last update would be reckoned as if the charger had already
  // been plugged in.
  impl_->model.update();
  impl_->model.plug();
}

void Machine::unplug() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.update();
  impl_->model.unplug();
}

void Machine::setPercent(double percent) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.update();
  impl_->model.setPercent(percent);
}

void Machine::setInput(bool enabled) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.update();
  // Goes through the key store rather than straight to the model, because the control key's value
  // has to change along with the input state.
  impl_->keys.setInput(enabled, "control");
}

void Machine::advance(double seconds) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.advance(seconds);
}

void Machine::passCharge(double seconds) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.passCharge(seconds);
}

void Machine::setThresholds(FirmwareThresholds thresholds, const std::string& by) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.update();
  impl_->model.setThresholds(thresholds, by);
}

void Machine::recordChargeType(const std::string& type, bool taken) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  // Updating first gives the event the current model time and lets whatever happened before it
  // enter the history first.
  impl_->model.update();
  impl_->model.record(
      {{"t", impl_->model.time()}, {"event", "charge-type"}, {"type", type}, {"taken", taken}});
}

void Machine::setChargeInhibit(ChargeInhibit inhibit, const std::string& by) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.update();
  impl_->model.setChargeInhibit(inhibit, by);
}

void Machine::setPack(double capacityWh, double percent) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.update();
  impl_->model.setPack(capacityWh, percent);
}

FirmwareThresholds Machine::thresholds() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->model.thresholds();
}

bool Machine::firmwareStopped() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  // Whether the charge has reached its end threshold depends on the time gone by, so the model
  // catches up even in this const method; a const unique_ptr still gives access to a non-const
  // Impl.
  impl_->model.update();
  return impl_->model.firmwareStopped();
}

double Machine::now() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->model.now();
}

// ---- Counters and reports -------------------------------------------------------

uint64_t Machine::calls(const std::string& key, int command) const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->keys.calls(key, command);
}

uint64_t Machine::totalCalls() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->keys.totalCalls();
}

size_t Machine::countedKeys() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->keys.countedKeys();
}

uint64_t Machine::adapterWrites() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->keys.adapterWrites();
}

uint64_t Machine::refusedAdapterWrites() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->keys.refusedAdapterWrites();
}

bool Machine::inputEnabled() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  // Needs no update: this is the stored setting, which does not wait for the lag. Switched off at
  // t = 10, it reads false at once, while inputFlowing() stays true until 10.5 and needs the
  // update to notice the switch.
  return impl_->model.inputEnabled();
}

bool Machine::inputFlowing() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.update();
  return impl_->model.flowing();
}

long Machine::outstandingObjects() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->outstanding;
}

long Machine::invalidReleases() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->invalid;
}

nlohmann::json Machine::state() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  Impl& m = *impl_;
  PowerModel& p = m.model;
  p.update();
  const PowerSettings& s = p.settings();
  const FirmwareThresholds& firmware = p.thresholds();
  auto value = [](const std::optional<int>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
  };
  // Stays null when neither threshold is set. With only an end of 80 it becomes {"start": null,
  // "end": 80}.
  nlohmann::json thresholds;
  if (firmware.start || firmware.end) {
    thresholds = {{"start", value(firmware.start)}, {"end", value(firmware.end)}};
  }
  // "physical" is the plug, while "externalConnected" repeats the flow: a plugged-in machine with
  // its input off reports true and, after the lag, false. Watts and amps become whole thousandths,
  // so 4.25 A reads 4250.
  return {
      {"time", p.time()},
      {"percent", p.percent()},
      {"physical", p.plugged()},
      {"inputEnabled", p.inputEnabled()},
      {"inputFlowing", p.flowing()},
      {"externalConnected", p.flowing()},
      {"charging", p.charging()},
      {"inputMW", std::lround(p.inputWatts() * 1000)},
      {"currentMA", std::lround(p.currentAmps() * 1000)},
      {"asleep", p.asleep()},
      {"thresholds", thresholds},
      {"firmwareStopped", p.firmwareStopped()},
      {"chargeInhibited", p.inhibiting()},
      {"sleepAcknowledged", m.clients.sleepAcknowledged()},
      {"adapterWrites", m.keys.adapterWrites()},
      {"refusedAdapterWrites", m.keys.refusedAdapterWrites()},
      {"totalCalls", m.keys.totalCalls()},
      {"controlKey", m.keys.controlKey()},
      {"controlValue", m.keys.controlValue()},
      {"speed", s.speed},
      {"chargerWatts", s.chargerWatts},
      {"loadWatts", s.loadWatts},
      {"capacityWh", s.capacityWh},
      {"powerClients", m.clients.count()},
      {"lastSleep", m.clients.lastSleep()},
      {"faults", m.table.active()},
  };
}

nlohmann::json Machine::history() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.update();
  return impl_->model.history();
}

// ---- System power ---------------------------------------------------------------

void Machine::announceSleep() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  // The senders run inside this call with the lock held, so a sender must not wait for another
  // thread that needs the machine.
  impl_->clients.announceSleep();
}

void Machine::announceWake() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->clients.announceWake();
}

bool Machine::sleepAcknowledged() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->clients.sleepAcknowledged();
}

bool Machine::asleep() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->model.asleep();
}

std::optional<double> Machine::pumpSleep() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  // Deadlines take effect only when this is called, so the caller has to come back at the time
  // returned.
  return impl_->clients.pumpSleep();
}

int Machine::addPowerClient(PowerSender send, std::string label) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->clients.add(std::move(send), std::move(label));
}

void Machine::removePowerClient(int client) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->clients.remove(client);
}

void Machine::acknowledgePower(int client, uint64_t notificationID) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->clients.acknowledge(client, notificationID);
}

kern_return_t Machine::smcCall(uint32_t selector, const void* input, size_t inputSize, void* output,
                               size_t* outputSize, bool privileged) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->keys.call(selector, input, inputSize, output, outputSize, privileged);
}

// ---- pf::MachineTransport -------------------------------------------------------

bool Machine::serviceExists(const std::string& className) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->registry.serviceExists(className);
}

kern_return_t Machine::openService(const std::string& className) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->registry.openService(className);
}

kern_return_t Machine::callStructMethod(uint32_t selector, const void* input, size_t inputSize,
                                        void* output, size_t* outputSize) {
  // Takes no lock itself, since smcCall() does. Reading privileged outside the lock is fine
  // because it is set at construction and not written again.
  return smcCall(selector, input, inputSize, output, outputSize, impl_->privileged);
}

kern_return_t Machine::copyProperties(const std::string& className,
                                      std::optional<PropertyValue>* properties) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  // The registry reports what the model holds, so without the update a caller would read the
  // battery as it was at the last one.
  impl_->model.update();
  return impl_->registry.copyProperties(className, properties);
}

std::optional<PropertyValue> Machine::copyPowerSources() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->model.update();
  return impl_->registry.copyPowerSources();
}

int Machine::registerPower() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  return impl_->clients.registerInProcess();
}

void Machine::allowPowerChange(int fd, uint64_t notificationID) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  impl_->clients.acknowledgeInProcess(fd, notificationID);
}

void Machine::objectsChanged(long delta) {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  // The delta is signed: creations add and releases subtract, so zero means that everything handed
  // out has come back.
  impl_->outstanding += delta;
}

void Machine::invalidRelease() {
  std::lock_guard<std::recursive_mutex> guard(impl_->lock);
  ++impl_->invalid;
}

}  // namespace sim
