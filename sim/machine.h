// The simulated Mac: one machine model behind every platform call, as a thin
// facade over its parts. The battery and power path (power_model.h) are the
// model; the SMC key store (smc_keys.h) and the I/O registry with its power
// sources (registry.h) are faces over it; sleep and wake with their power
// messages live in power_clients.h; the fault switches for every error path
// the helper must survive in faults.h. The facade wires them together, takes
// the one lock, counts the platform's objects and composes state().
//
// Used two ways: in-process by unit tests (construct one, install it with
// pf::ScopedTransport, drive it with a test clock and advance()), and by
// `varnelle-sim serve`, which answers every process on the machine's socket.
//
// Time: every physical effect runs on model time = clock() + everything
// advance() added. With the default clock that is wall time, so a server's
// model follows the real one; a test passes its own clock and moves it (or
// calls advance()) to let the physics, the lag and the negotiation catch up.
// `speed` scales only the battery's charge rate, never the lag, the
// negotiation or sleep lengths.
//
// Physics, at speed 1 (a real battery): a 40 Wh battery; plugged in with the
// input enabled the charger covers the load and charges the battery with what
// is left (tapering above 80 %); otherwise the battery carries the load. At
// --speed 120 the 80 -> 20 % discharge at 11 W takes about a minute and the
// recharge about 15 s. The battery voltage runs from 11.0 V (empty) to 12.6 V
// (full); the battery current is battery power / voltage.
//
// Firmware thresholds (power_model.h): none unless a face sets them (the
// Linux laptop's firmware holds a start and an end percentage); then the
// charge stops at end, awake or asleep, and goes on only below start.
//
// Charge inhibit (power_model.h): none unless a face sets it; then the
// charger carries the load and the battery rests (an awake-only inhibit is
// lifted asleep).
//
// Lag and negotiation: a change of the control key (or a plug-in) reaches the
// power path 0.5 s of model time later (unplugging is immediate). When the
// path switches while plugged in, a "CHIE" machine's key reads 16 for 0.2 s of
// model time or 4 reads, whichever ends first (so a test whose clock stands
// still still sees it settle).
//
// Threading: all members may be called from any thread; one lock, the
// facade's, serialises them and every part behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "iokit/machine_transport.h"
#include "sim/faults.h"
#include "sim/power_model.h"

namespace sim {

struct MachineOptions {
  double percent = 70;
  double speed = 1;
  std::string controlKey = "CH0I";  // "CH0I", "CH0J" or "CHIE": the one key the machine offers
  double chargerWatts = 60;
  double loadWatts = 11;
  bool plugged = true;
  bool privileged = true;  // in-process: whether the calling process counts as root
  bool inputEnabled = true;
  double capacityWh = 40;
  // Above its end threshold the firmware discharges the battery down to it
  // with the input on (power_model.h); otherwise it only stops charging.
  bool firmwareBleeds = false;
};

class Machine : public pf::MachineTransport {
 public:
  // An empty clock means wall time, advancing with the monotonic clock.
  explicit Machine(const MachineOptions& options = {}, std::function<double()> clock = {});
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Switches a fault on (see faultList(); the same names as on the command
  // line). Returns "" on success, else a one-line error text and nothing
  // changes. Setting a fault again replaces its value for the same key.
  std::string setFault(const std::string& name, const std::string& value = "");
  void clearFaults();

  void plug();
  void unplug();
  void setPercent(double percent);
  // As if another program had written the control key: on = 0, off = the
  // key's off value. Not counted as a call.
  void setInput(bool enabled);
  // Moves model time forward by `seconds` (on top of the clock).
  void advance(double seconds);
  // The charge goes on as if `seconds` had passed; the clock does not move
  // (PowerModel::passCharge): a long sleep's hours in a moment.
  void passCharge(double seconds);
  // The firmware's charge thresholds; `by` names the writer in the history.
  void setThresholds(FirmwareThresholds thresholds, const std::string& by);
  FirmwareThresholds thresholds() const;
  // A write of charge_types to the driver, taken or turned down, for the
  // history ("charge-type": "type", "taken").
  void recordChargeType(const std::string& type, bool taken);
  // The firmware's charge inhibit (power_model.h); `by` names the writer.
  void setChargeInhibit(ChargeInhibit inhibit, const std::string& by);
  // A battery taken out or put back: the pack's capacity and charge.
  void setPack(double capacityWh, double percent);
  // Whether the firmware holds the charge at its end threshold.
  bool firmwareStopped() const;
  double now() const;

  // Calls that reached the SMC, per key and command (9, 5 or 6). Keys the
  // machine can offer are always counted by name; other keys only while
  // fewer than 256 (key, command) pairs of them were seen, the rest in
  // totalCalls() alone.
  uint64_t calls(const std::string& key, int command) const;
  uint64_t totalCalls() const;
  // The (key, command) pairs counted by name so far.
  size_t countedKeys() const;
  // Write calls (command 6) to an adapter-control key that the SMC took
  // (result 0), whether or not it stored the value.
  uint64_t adapterWrites() const;
  // Write calls to an adapter-control key that failed: without the
  // privilege, refused by the SMC (a non-zero result) or by the call itself.
  uint64_t refusedAdapterWrites() const;
  // The control key's state as stored: true = input enabled.
  bool inputEnabled() const;
  // Whether power currently flows from the charger (after the lag).
  bool inputFlowing() const;
  // Property objects and io_objects made while this machine was installed
  // and not yet released (user-client connections and the power
  // registration are not counted: they live as long as their owner).
  long outstandingObjects() const;
  // CFRelease calls on objects the platform did not hand out as owned.
  long invalidReleases() const;

  // One object as printed by `varnelle-sim state`.
  nlohmann::json state() const;
  // {"start": model time, "events": [...]}: every change of the control
  // key's input state ("input-on"/"input-off"), of the power path
  // ("flow-on"/"flow-off"), "plug"/"unplug", "sleep"/"wake", of the
  // firmware thresholds ("thresholds": "start", "end", null when absent, and
  // "by"), of every charge_types write ("charge-type": "type", "taken") and of the firmware's hold
  // on the charge ("firmware-stop"/ "firmware-resume", with "percent"), with model time "t";
  // "sleep" records "inputEnabled" at the moment the machine slept.
  nlohmann::json history() const;

  // ---- System power -------------------------------------------------------
  // Starts a sleep: sends can-sleep to every registered client; once all
  // have acknowledged, will-sleep; once all have acknowledged that, the
  // machine is asleep. With no clients it is asleep at once. In-process the
  // test runs the clients' run loop in between.
  void announceSleep();
  // Wakes the machine: will-power-on then has-powered-on to every client.
  void announceWake();
  // True once every client acknowledged the latest sleep's messages.
  bool sleepAcknowledged() const;
  bool asleep() const;
  // Server: gives up on acknowledgements older than 30 s of model time
  // (recorded as missing) and moves the sleep on. Returns the model time of
  // the next such deadline, if one is pending.
  std::optional<double> pumpSleep();

  // Power clients by transport. `send` delivers one message; `label` names
  // the client in reports (a pid). Returns the client's id, or -1 when
  // registration fails by fault.
  using PowerSender = std::function<void(uint32_t messageType, uint64_t notificationID)>;
  int addPowerClient(PowerSender send, std::string label);
  void removePowerClient(int client);
  void acknowledgePower(int client, uint64_t notificationID);

  // The SMC's answer to one call; `privileged` says whether the caller's
  // effective uid is 0. The server calls this with the peer's credentials.
  kern_return_t smcCall(uint32_t selector, const void* input, size_t inputSize, void* output,
                        size_t* outputSize, bool privileged);

  // ---- pf::MachineTransport (in-process) ----------------------------------
  bool serviceExists(const std::string& className) override;
  kern_return_t openService(const std::string& className) override;
  kern_return_t callStructMethod(uint32_t selector, const void* input, size_t inputSize,
                                 void* output, size_t* outputSize) override;
  kern_return_t copyProperties(const std::string& className,
                               std::optional<PropertyValue>* properties) override;
  std::optional<PropertyValue> copyPowerSources() override;
  int registerPower() override;
  void allowPowerChange(int fd, uint64_t notificationID) override;
  void objectsChanged(long delta) override;
  void invalidRelease() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
