// Hardware against the machine model: creation and release, the adapter
// state with its negotiation waits, switching with read-back and retry, and
// the validated reading with every derivation, limit and message. A thin
// wrapper around the model (Observed) counts the battery-service and
// power-source look-ups and can change what one control-key read returns,
// so "no later call was made" and a key that changes between two reads can
// be shown.

#include "mac/smc_hardware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "shim/shim.h"
#include "sim/machine.h"
#include "tests/support/model_machine.h"

namespace varnelle {
namespace {

using support::Fault;
using support::show;

// Forwards every call to the model, counting the non-SMC look-ups; reads of
// `scriptedKey` take their value byte from `script` while it has entries
// (nullopt: the model's own answer).
class Observed : public pf::MachineTransport {
 public:
  // Keeps only a reference, so the model has to outlive this wrapper; ObservedModelRig sees to
  // that by the order of its members.
  explicit Observed(sim::Machine& machine) : machine_(machine) {}

  // While this is empty nothing is scripted and each read keeps the model's answer. A test sets it
  // together with `script`.
  std::string scriptedKey;
  // One entry for each successful byte read of the key, taken from the front. Once the entries run
  // out the model answers again, so a short script changes only the first reads.
  std::deque<std::optional<uint8_t>> script;
  // Both counters rise before the model is asked, so a look-up that fails still counts as a step
  // that was reached.
  int batteryLookups = 0;
  int powerSourceLookups = 0;

  bool serviceExists(const std::string& className) override {
    if (className == "AppleSmartBattery") ++batteryLookups;
    return machine_.serviceExists(className);
  }
  kern_return_t openService(const std::string& className) override {
    return machine_.openService(className);
  }
  // The model handles the call first, so its own call counts stay right and `output` already holds
  // a full answer when a scripted byte replaces part of it.
  kern_return_t callStructMethod(uint32_t selector, const void* input, size_t inputSize,
                                 void* output, size_t* outputSize) override {
    kern_return_t status =
        machine_.callStructMethod(selector, input, inputSize, output, outputSize);
    const auto* in = static_cast<const smc_params*>(input);
    auto* out = static_cast<smc_params*>(output);
    // Other commands, other keys and calls that failed leave the script untouched; otherwise its
    // entries would drift out of step with the reads they are written for. The test for an empty
    // name comes before keycode(), which therefore never sees an empty string.
    if (status == 0 && in->command == kSmcReadBytes && !scriptedKey.empty() &&
        in->key == keycode(scriptedKey.c_str()) && !script.empty()) {
      // A nullopt entry changes nothing but is still popped below: it holds the place of one read.
      // Only the first byte is replaced.
      if (script.front()) out->bytes[0] = *script.front();
      script.pop_front();
    }
    return status;
  }
  kern_return_t copyProperties(const std::string& className,
                               std::optional<PropertyValue>* properties) override {
    return machine_.copyProperties(className, properties);
  }
  std::optional<PropertyValue> copyPowerSources() override {
    ++powerSourceLookups;
    return machine_.copyPowerSources();
  }
  int registerPower() override { return machine_.registerPower(); }
  void allowPowerChange(int fd, uint64_t id) override { machine_.allowPowerChange(fd, id); }
  void objectsChanged(long delta) override { machine_.objectsChanged(delta); }
  // Forwarded rather than counted here, because the read tests ask the model itself for
  // invalidReleases().
  void invalidRelease() override { machine_.invalidRelease(); }

 private:
  sim::Machine& machine_;
};

// One model machine per case, its clock standing still (no lag, no timed
// negotiation window), seen through Observed.
struct ObservedModelRig {
  explicit ObservedModelRig(sim::MachineOptions options = {}, const std::vector<Fault>& faults = {})
      : machine(options, faults), observed(machine), installed(observed) {}
  // The order of these three members matters: each is built from the one before it, and
  // destruction runs backwards, so `installed` goes first, then the wrapper, then the model. An
  // SmcHardware has to be declared after the rig, so that its closing call still finds the
  // transport in place.
  support::StillMachine machine;
  Observed observed;
  pf::ScopedTransport installed;
};

// adapter() takes the first key it can read, so a machine meant to show "CHIE" must not offer the
// earlier keys as well.
sim::MachineOptions withKey(const std::string& key, bool inputEnabled = true) {
  sim::MachineOptions options;
  options.controlKey = key;
  options.inputEnabled = inputEnabled;
  return options;
}

// Measures real time, since adapter() sleeps with std::this_thread::sleep_for and not through a
// clock that a test could replace.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The message of the ControlError `action` throws; "" when it returns.
template <class F>
std::string errorOf(F action) {
  // Only ControlError becomes a text. An exception of another type escapes and fails the test
  // instead of being compared as a message.
  try {
    action();
  } catch (const ControlError& error) {
    return error.message();
  }
  return "";
}

// ---- Creation and release -----------------------------------------------------

TEST(HardwareCreationTest, OpensAndClosesTheConnection) {
  ObservedModelRig rig;
  {
    // The inner block ends the object's life while the rig is still installed, so the closing can
    // be checked before the model goes away.
    SmcHardware hw;
    EXPECT_NE(connection, 0u);
  }
  EXPECT_EQ(connection, 0u);
  EXPECT_EQ(pf::outstandingObjects(), 0);
}

// A constructor that throws never gets its destructor run, so it is the vn_close() inside the
// constructor's failure branch that has to leave `connection` at 0.
TEST(HardwareCreationTest, FailureNamesTheSignedCodeAndLeavesNothingOpen) {
  // The codes are 32-bit values printed as signed numbers: 0xe00002f0 appears as -536870160, where
  // an unsigned conversion would give 3758097136.
  const std::vector<std::pair<Fault, std::string>> cases = {
      {{"no-smc-service", ""}, "-536870160"},
      {{"open-refused", ""}, "-536870207"},
  };
  for (const auto& [fault, code] : cases) {
    ObservedModelRig rig({}, {fault});
    EXPECT_EQ(
        errorOf([] { SmcHardware hw; }),
        "SMC access failed: " + code + ". Install the helper using administrator authorization.")
        << fault.name;
    EXPECT_EQ(connection, 0u) << fault.name;
    EXPECT_EQ(pf::outstandingObjects(), 0) << fault.name;
  }
}

// ---- adapter() -------------------------------------------------------------------

TEST(HardwareAdapterTest, StateOfEachControlKey) {
  struct Case {
    std::string key;
    bool inputEnabled;
  };
  // Both states are needed for "CHIE" too: adapter() compares it with an "off" value of its own,
  // while "on" is the same value for all three keys.
  for (const Case& c : std::vector<Case>{{"CH0I", true},
                                         {"CH0I", false},
                                         {"CH0J", true},
                                         {"CH0J", false},
                                         {"CHIE", true},
                                         {"CHIE", false}}) {
    ObservedModelRig rig(withKey(c.key, c.inputEnabled));
    SmcHardware hw;
    EXPECT_EQ(hw.adapter(), c.inputEnabled) << c.key << " " << c.inputEnabled;
  }
}

TEST(HardwareAdapterTest, FirstReadableKeyDecides) {
  // "CH0I" at 0 decides, whatever the others hold; they are not even asked.
  ObservedModelRig rig(withKey("CH0I"), {{"add-key", "CH0J:1"}, {"add-key", "CHIE:16"}});
  SmcHardware hw;
  EXPECT_TRUE(hw.adapter());
  EXPECT_EQ(rig.machine.calls("CH0J", 9), 0u);
  EXPECT_EQ(rig.machine.calls("CHIE", 9), 0u);
}

TEST(HardwareAdapterTest, UnusableKeysFailAtOnce) {
  struct Case {
    std::string key;
    std::vector<Fault> faults;
    std::string message;
  };
  // The cases fail in two ways. With a control value the key is readable, but the value matches
  // neither on nor off, and adapter() throws without trying the next key. In the last three no key
  // can be read, so the index runs past "CHIE".
  const std::vector<Case> cases = {
      {"CH0I", {{"control-value", "2"}}, "Unrecognized adapter control value 2"},
      // 16 means "negotiating" on CHIE only.
      {"CH0I", {{"control-value", "16"}}, "Unrecognized adapter control value 16"},
      {"CH0J", {{"control-value", "8"}}, "Unrecognized adapter control value 8"},
      {"CHIE", {{"control-value", "1"}}, "Unrecognized adapter control value 1"},
      {"CHIE", {{"control-value", "255"}}, "Unrecognized adapter control value 255"},
      {"CH0I", {{"missing-key", "CH0I"}}, "No supported adapter control key"},
      {"CH0I", {{"odd-size", "CH0I:2"}}, "No supported adapter control key"},
      {"CHIE", {{"read-result", "CHIE:1"}}, "No supported adapter control key"},
  };
  for (const auto& c : cases) {
    ObservedModelRig rig(withKey(c.key), c.faults);
    SmcHardware hw;
    EXPECT_EQ(errorOf([&] { hw.adapter(); }), c.message) << c.key << show(c.faults);
    // One pass only: no wait, no retry.
    EXPECT_EQ(rig.machine.calls(c.key, 9), 1u) << c.key << show(c.faults);
  }
}

TEST(HardwareAdapterTest, WaitsForANegotiatingChie) {
  // The first three reads find the key negotiating and the fourth finds the input off, which makes
  // three waits and four reads.
  ObservedModelRig rig(withKey("CHIE", false), {{"negotiation-reads", "3"}});
  SmcHardware hw;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hw.adapter());
  // Only a lower bound is checked, less 5 ms of tolerance: a busy machine may sleep longer than
  // asked, so an upper limit would make the test unreliable.
  EXPECT_GE(secondsSince(start), 3 * 0.05 - 0.005) << "three waits of 0.05 s";
  EXPECT_EQ(rig.machine.calls("CHIE", 5), 4u);
}

// The fortieth pass throws instead of sleeping, hence 40 reads but 39 waits, 1.95 s in all. This
// test really takes that long.
TEST(HardwareAdapterTest, NegotiationThatNeverSettles) {
  ObservedModelRig rig(withKey("CHIE"), {{"negotiation-stuck", ""}});
  SmcHardware hw;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { hw.adapter(); }), "Adapter negotiation did not settle");
  EXPECT_GE(secondsSince(start), 39 * 0.05 - 0.005) << "39 waits of 0.05 s";
  EXPECT_EQ(rig.machine.calls("CHIE", 5), 40u);
}

// ---- setAdapter() ----------------------------------------------------------------

TEST(HardwareSetAdapterTest, FailuresAndTheirAttempts) {
  struct Case {
    std::string key;
    std::vector<Fault> faults;
    bool enable;
    std::string message;
    uint64_t writes;
  };
  // The model starts with its input on, so the cases that switch it off need a write; asking for
  // "on" would return before writing. In the write-result cases the message shows 1000 plus the
  // given result: 133 becomes 1133 and 255 becomes 1255.
  const std::vector<Case> cases = {
      // Read-back and write failures end it at the first attempt.
      {"CH0I", {{"readback-mismatch", ""}}, false, "Adapter write/readback failed: -4", 1},
      {"CH0I", {{"write-result", "CH0I:133"}}, false, "Adapter write/readback failed: 1133", 1},
      {"CHIE", {{"write-result", "CHIE:255"}}, false, "Adapter write/readback failed: 1255", 1},
      {"CH0I", {{"unprivileged", ""}}, false, "Adapter write/readback failed: -536870207", 1},
      // adapter()'s errors pass through; nothing is written.
      {"CH0I", {{"control-value", "2"}}, true, "Unrecognized adapter control value 2", 0},
      {"CH0I", {{"missing-key", "CH0I"}}, true, "No supported adapter control key", 0},
  };
  for (const auto& c : cases) {
    ObservedModelRig rig(withKey(c.key), c.faults);
    SmcHardware hw;
    EXPECT_EQ(errorOf([&] { hw.setAdapter(c.enable); }), c.message) << c.key << show(c.faults);
    // Attempts that reached the SMC, whether it took them or not.
    EXPECT_EQ(rig.machine.adapterWrites() + rig.machine.refusedAdapterWrites(), c.writes)
        << c.key << show(c.faults);
  }
}

TEST(HardwareSetAdapterTest, KeyChangingBeforeTheWriteIsRetriedTwice) {
  // adapter() sees "on"; vn_adapter then finds 2 and writes nothing (-3).
  // Reads of CH0I per attempt: adapter()'s, then vn_adapter's probe.
  {
    ObservedModelRig rig;
    rig.observed.scriptedKey = "CH0I";
    // Three pairs, one for each attempt: the model's own "on" for adapter(), then 2 for the probe.
    // The third -3 is no longer retried and becomes the error. A fourth attempt would meet an
    // empty script, see the model's real values and write, which the count of 0 writes below rules
    // out.
    rig.observed.script = {std::nullopt, 2, std::nullopt, 2, std::nullopt, 2};
    SmcHardware hw;
    EXPECT_EQ(errorOf([&] { hw.setAdapter(false); }), "Adapter write/readback failed: -3");
    EXPECT_EQ(rig.machine.adapterWrites(), 0u);
    EXPECT_TRUE(rig.observed.script.empty()) << "three attempts";
  }
  {
    ObservedModelRig rig;
    rig.observed.scriptedKey = "CH0I";
    // Only two attempts are spoilt. At the third the script is used up, the probe finds the
    // model's real value and the single write goes through.
    rig.observed.script = {std::nullopt, 2, std::nullopt, 2};
    SmcHardware hw;
    hw.setAdapter(false);
    EXPECT_FALSE(rig.machine.inputEnabled());
    EXPECT_EQ(rig.machine.adapterWrites(), 1u);
  }
}

// ---- read() ----------------------------------------------------------------------

// What every machine's reading holds is the Hardware contract's
// (backends/hardware_contract_test.cpp); here what is the SMC's own: the
// model's charge, the measured input power, the time, and every object
// released.
TEST(HardwareReadTest, AReadingOfThePluggedMachine) {
  ObservedModelRig rig;
  SmcHardware hw;
  // The two clock values bracket the call, so the reading's time can be checked without knowing it
  // exactly.
  const double before = systemClock().now();
  const Reading r = hw.read();
  const double after = systemClock().now();
  EXPECT_EQ(r.percent, 70);
  // `inputMW` is optional, and an empty optional compares less than any number, so an unmeasured
  // input fails here as well.
  EXPECT_GT(r.inputMW, 11000);
  EXPECT_GE(r.time, before);
  EXPECT_LE(r.time, after);
  // `hw` is still open at this point: what must be back to zero are the objects that read() took
  // along the way.
  EXPECT_EQ(pf::outstandingObjects(), 0);
  EXPECT_EQ(rig.machine.invalidReleases(), 0);
}

TEST(HardwareReadTest, Derivations) {
  struct Case {
    std::vector<Fault> faults;
    int64_t percent;
    bool physical;
    std::optional<int64_t> currentMA;  // nullopt: the model's own value
    std::optional<int64_t> inputMW;
  };
  // Percent is current * 100 / maximum, rounded: 199/200 gives 99.5 and so 100, 2/3 gives 66.67
  // and so 67, 1/201 gives 0.4975 and so 0. Current and power are multiplied by 1000 first: 0.1237
  // becomes 123.7 and then 124. 29.999 and 299.99 lie just inside the limits of 30 and 300. -1/201
  // rounds to negative zero, which passes the check for >= 0.
  const std::vector<Case> cases = {
      {{{"capacity", "80/100"}, {"current", "-1.5"}, {"power", "0.1237"}}, 80, true, -1500, 124},
      // Half away from zero, on percent, current and power alike.
      {{{"capacity", "1/200"}, {"current-float", ""}, {"current", "0.0005"}, {"power", "0"}},
       1,
       true,
       1,
       0},
      {{{"capacity", "199/200"}, {"current-float", ""}, {"current", "-0.0005"}, {"power", "1"}},
       100,
       true,
       -1,
       1000},
      {{{"capacity", "2/3"}, {"current", "29.999"}, {"power", "299.99"}}, 67, true, 29999, 299990},
      {{{"capacity", "1/201"}, {"current", "-29.99"}, {"power", "0.0004"}}, 0, true, -29990, 0},
      {{{"capacity", "-1/201"}}, 0, true, {}, {}},  // -0.4975 rounds to 0
      {{{"capacity", "0/100"}}, 0, true, {}, {}},
      {{{"capacity", "100/100"}}, 100, true, {}, {}},
      {{{"capacity", "5000/5000"}}, 100, true, {}, {}},
      // "AC-W" is a signed byte: 1 to 127 mean connected.
      {{{"acw", "127"}}, 70, true, {}, {}},
      {{{"acw", "0"}}, 70, false, {}, {}},
      {{{"acw", "128"}}, 70, false, {}, {}},
      {{{"acw", "255"}}, 70, false, {}, {}},
  };
  for (const auto& c : cases) {
    ObservedModelRig rig({}, c.faults);
    SmcHardware hw;
    Reading r;
    // An assertion, not an expectation: after an error `r` was never filled, and the comparisons
    // below would mean nothing. It also ends the whole test, so later cases do not run.
    ASSERT_EQ(errorOf([&] { r = hw.read(); }), "") << show(c.faults);
    EXPECT_EQ(r.percent, c.percent) << show(c.faults);
    EXPECT_EQ(r.physical, c.physical) << show(c.faults);
    if (c.currentMA) {
      EXPECT_EQ(r.currentMA, *c.currentMA) << show(c.faults);
    }
    if (c.inputMW) {
      EXPECT_EQ(r.inputMW, *c.inputMW) << show(c.faults);
    }
  }
}

TEST(HardwareReadTest, FailuresInStepOrderWithNoLaterCall) {
  const std::string sensors = "Battery sensors missing";
  const std::string percent = "Battery percentage outside 0\u2026100";
  const std::string telemetry = "Direct battery/input-power telemetry unavailable or invalid";
  const std::string properties = "Cannot read battery properties";
  // Listed in the order in which read() makes its calls, because the checks below compare steps
  // with >=. A new step in read() needs its place in this order. `measured` is the battery
  // current, `power` the input power.
  enum Step { acw = 1, battery, sources, measured, power, adapter };
  struct Case {
    std::vector<Fault> faults;
    std::string message;
    Step reached;  // the last step that made its calls
  };
  // `reached` tells apart cases that share a message. A missing "IsCharging" still reaches
  // `sources`, since read() fetches the capacities before it checks the properties. A current of
  // 30 or nan still reaches `power`, since both values are measured before either is checked; only
  // a failed measurement of the current stops at `measured`. The huge capacities are multiplied as
  // doubles, so they end in the range check and not in an integer overflow.
  const std::vector<Case> cases = {
      {{{"call-status", "AC-W:9:0xe00002bc"}},
       "Physical connection signal AC-W unavailable: -536870212",
       acw},
      {{{"missing-key", "AC-W"}}, "Physical connection signal AC-W unavailable: 1132", acw},
      {{{"odd-size", "AC-W:2"}}, "Physical connection signal AC-W unavailable: -2", acw},
      {{{"no-battery-service", ""}}, "Battery service unavailable", battery},
      {{{"properties-fail", ""}}, properties, battery},
      {{{"properties-null", ""}}, properties, battery},
      {{{"properties-not-dictionary", ""}}, properties, battery},
      {{{"properties-non-text-keys", ""}}, properties, battery},
      {{{"power-info-missing", ""}}, sensors, sources},
      {{{"power-list-empty", ""}}, sensors, sources},
      {{{"power-list-type", ""}}, sensors, sources},
      {{{"description-type", ""}}, sensors, sources},
      {{{"description-non-text-keys", ""}}, sensors, sources},
      {{{"property-missing", "Current Capacity"}}, sensors, sources},
      {{{"property-missing", "Max Capacity"}}, sensors, sources},
      {{{"property-type", "Current Capacity"}}, sensors, sources},
      {{{"property-type", "Max Capacity"}}, sensors, sources},
      {{{"property-missing", "IsCharging"}}, sensors, sources},
      {{{"property-missing", "ExternalConnected"}}, sensors, sources},
      {{{"property-type", "IsCharging"}}, sensors, sources},
      {{{"property-type", "ExternalConnected"}}, sensors, sources},
      {{{"capacity", "50/0"}}, sensors, sources},
      {{{"capacity", "50/-100"}}, sensors, sources},
      {{{"capacity", "101/100"}}, percent, sources},
      {{{"capacity", "-1/100"}}, percent, sources},
      {{{"capacity", "-1/200"}}, percent, sources},  // -0.5 rounds to -1
      {{{"capacity", "9223372036854775807/1"}}, percent, sources},
      {{{"capacity", "-9223372036854775807/1"}}, percent, sources},
      {{{"call-status", "B0AC:9:0xe00002bc"}}, telemetry, measured},
      {{{"wrong-type", "B0AC:ui16"}}, telemetry, measured},
      {{{"current", "30"}}, telemetry, power},
      {{{"current", "-30"}}, telemetry, power},
      {{{"current", "nan"}}, telemetry, power},
      {{{"current", "inf"}}, telemetry, power},
      {{{"power", "300"}}, telemetry, power},
      {{{"power", "-0.001"}}, telemetry, power},
      {{{"power", "nan"}}, telemetry, power},
      {{{"power", "-inf"}}, telemetry, power},
      {{{"wrong-type", "PDTR:si16"}}, telemetry, power},
      {{{"missing-key", "CH0I"}}, "No supported adapter control key", adapter},
      {{{"control-value", "3"}}, "Unrecognized adapter control value 3", adapter},
  };
  for (const auto& c : cases) {
    ObservedModelRig rig({}, c.faults);
    SmcHardware hw;
    EXPECT_EQ(errorOf([&] { hw.read(); }), c.message) << show(c.faults);
    const auto& m = rig.machine;
    // Each line compares two truth values and so checks both directions: a step up to `reached`
    // made its call, and a later one made none.
    EXPECT_EQ(rig.observed.batteryLookups > 0, c.reached >= battery) << show(c.faults);
    EXPECT_EQ(rig.observed.powerSourceLookups > 0, c.reached >= sources) << show(c.faults);
    EXPECT_EQ(m.calls("B0AC", 9) > 0, c.reached >= measured) << show(c.faults);
    EXPECT_EQ(m.calls("PDTR", 9) > 0, c.reached >= power) << show(c.faults);
    // Watches "CH0I" because the rig is built with default options here; with another control key
    // this line would have to name that key.
    EXPECT_EQ(m.calls("CH0I", 9) > 0, c.reached >= adapter) << show(c.faults);
    // Checked after the throw with `hw` still alive, so the early exits themselves must have
    // released what they held.
    EXPECT_EQ(pf::outstandingObjects(), 0) << show(c.faults);
    EXPECT_EQ(m.invalidReleases(), 0) << show(c.faults);
  }
}

// read() asks for the adapter state after the measurements and takes the time last, so the two
// waits fall between the measured values and the reading's timestamp.
TEST(HardwareReadTest, NegotiatingAdapterHoldsTheReadingUp) {
  ObservedModelRig rig(withKey("CHIE"), {{"negotiation-reads", "2"}});
  SmcHardware hw;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(hw.read().adapterEnabled);
  EXPECT_GE(secondsSince(start), 2 * 0.05 - 0.005);
}

// ---- batteryProperties() -----------------------------------------------------------

TEST(BatteryPropertiesTest, CopiesTheServicesProperties) {
  ObservedModelRig rig;
  // No SmcHardware is needed, as the battery service is reached without the SMC connection. The
  // dictionary comes back as a copy, so it can still be used below although the platform object
  // behind it has been released.
  const PropertyDictionary properties = batteryProperties();
  // Stops here if the entry is missing, since at() in the next line would throw.
  ASSERT_TRUE(properties.entries.count("IsCharging"));
  EXPECT_TRUE(std::get<bool>(properties.entries.at("IsCharging").value));
  EXPECT_TRUE(std::get<bool>(properties.entries.at("ExternalConnected").value));
  EXPECT_EQ(pf::outstandingObjects(), 0);
}

}  // namespace
}  // namespace varnelle
