// The SMC shim against the machine model: the codes each function returns,
// and, where a failure must stop early, that the model saw no further call.
// Faults are injected one at a time, by the model's own names.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iokit/machine_transport.h"
#include "iokit/testing/scoped_transport.h"
#include "shim/shim.h"
#include "sim/machine.h"
#include "tests/support/model_machine.h"

namespace {

// The literal doesn't fit a signed 32-bit integer, so the cast gives the form the shim returns:
// 0xe00002c1 becomes -536870207. Comparing against the unsigned literal would mix signedness.
constexpr int32_t kNotPrivileged = static_cast<int32_t>(0xe00002c1);
constexpr int32_t kGeneralError = static_cast<int32_t>(0xe00002bc);
constexpr int32_t kNoDevice = static_cast<int32_t>(0xe00002c0);

using support::Fault;
using support::show;

// A model machine installed for the test, with a clock that stands still so
// that no lag or negotiation window moves under the test.
class SmcTest : public testing::Test {
 protected:
  // The model must be installed before vn_open, which reaches the platform through it. A test that
  // starts a second machine calls TearDown first; otherwise assigning machine_ would destroy the
  // model the old scoped_ was built on. A failed ASSERT here leaves only this function, not the
  // calling test.
  void start(sim::MachineOptions options = {}, const std::vector<Fault>& faults = {}) {
    machine_ = std::make_unique<support::StillMachine>(options, faults);
    scoped_ = std::make_unique<pf::ScopedTransport>(*machine_);
    ASSERT_EQ(vn_open(), 0);
  }
  // Undone in reverse order of start: the connection is closed while its model is still installed,
  // then the transport goes, then the machine it refers to. Tests also call this directly, even
  // before any start, so it must stay repeatable: vn_close skips a zero connection and resetting
  // an empty pointer does nothing.
  void TearDown() override {
    vn_close();
    scoped_.reset();
    machine_.reset();
  }
  // Valid only between start and TearDown; a reference kept across a restart would dangle.
  sim::Machine& machine() { return *machine_; }

 private:
  // Declared before scoped_ so that implicit destruction, which runs in reverse, also drops the
  // transport first.
  std::unique_ptr<support::StillMachine> machine_;
  std::unique_ptr<pf::ScopedTransport> scoped_;
};

TEST(KeycodeTest, FirstCharacterInTheTopByte) {
  EXPECT_EQ(keycode("AC-W"), 0x41432D57u);
  // Type codes are packed like key names, and the trailing space counts: it is the final 0x20.
  // vn_measure compares a key's reported type with these same codes.
  EXPECT_EQ(keycode("flt "), 0x666C7420u);
  EXPECT_EQ(keycode("si16"), 0x73693136u);
  EXPECT_EQ(keycode("CH0I"), 0x43483049u);
}

TEST_F(SmcTest, OpenAndCloseLeaveNothingBehind) {
  start();
  EXPECT_NE(connection, 0u);
  // Checked while the connection is still open, so the count covers what smc_open should have
  // released and not the connection itself.
  EXPECT_EQ(pf::outstandingObjects(), 0) << "iterator and service released";
  vn_close();
  EXPECT_EQ(connection, 0u);
  vn_close();  // a second close is harmless
  EXPECT_EQ(connection, 0u);

  // A key access without a connection still reaches the platform, which
  // refuses the null handle.
  uint8_t buffer[32];
  uint32_t size = 77;
  // The information request already fails, so readkey returns before it stores a size and the 77
  // survives.
  EXPECT_EQ(readkey("AC-W", buffer, &size), static_cast<int32_t>(kIOReturnNotOpen));
  EXPECT_EQ(size, 77u);
}

// A plain TEST, because the fixture's start asserts that vn_open succeeds.
TEST(SmcOpenTest, FailuresReturnThePlatformStatusAndReleaseEverything) {
  const std::vector<std::pair<Fault, int32_t>> cases = {
      {{"no-smc-service", ""}, static_cast<int32_t>(0xe00002f0)},
      {{"open-refused", ""}, kNotPrivileged},
      {{"open-refused", "0xe00002c0"}, kNoDevice},
  };
  for (const auto& [fault, expected] : cases) {
    support::StillMachine machine({}, {fault});
    pf::ScopedTransport scoped(machine);
    EXPECT_EQ(vn_open(), expected) << fault.name << " " << fault.value;
    // vn_open keeps the handle in a local until the open has succeeded, so a refusal leaves the
    // global at 0.
    EXPECT_EQ(connection, 0u) << fault.name;
    EXPECT_EQ(pf::outstandingObjects(), 0) << fault.name;
    vn_close();
  }
}

TEST_F(SmcTest, ReadkeyCodes) {
  struct Case {
    std::vector<Fault> faults;
    int32_t code;
    uint32_t size;       // 77: not stored
    uint64_t readCalls;  // command 5 calls on "AC-W"
  };
  // The rows follow readkey's stages. A failure in the information call, or a size outside 1..32,
  // leaves size at 77 with no read made; a failure in the read call comes after the size was
  // stored, hence size 1 with a non-zero code. A call-status fault names key, command and status:
  // 9 hits the information call, 5 the read.
  const std::vector<Case> cases = {
      {{}, 0, 1, 1},
      {{{"odd-size", "AC-W:0"}}, -2, 77, 0},
      {{{"odd-size", "AC-W:33"}}, -2, 77, 0},
      {{{"odd-size", "AC-W:32"}}, 0, 32, 1},
      // The read hands back the information as reported, whatever it says.
      {{{"wrong-type", "AC-W:ui16"}}, 0, 1, 1},
      {{{"odd-size", "AC-W:2"}, {"wrong-type", "AC-W:si16"}}, 0, 2, 1},
      {{{"missing-key", "AC-W"}}, 1000 + 0x84, 77, 0},
      {{{"info-result", "AC-W:5"}}, 1005, 77, 0},
      {{{"info-result", "AC-W:255"}}, 1255, 77, 0},
      {{{"read-result", "AC-W:7"}}, 1007, 1, 1},
      {{{"read-result", "AC-W:255"}}, 1255, 1, 1},
      {{{"call-status", "AC-W:9:0xe00002bc"}}, kGeneralError, 77, 0},
      {{{"call-status", "AC-W:5:0xe00002c0"}}, kNoDevice, 1, 1},
  };
  for (const auto& c : cases) {
    TearDown();
    start({}, c.faults);
    uint8_t buffer[32];
    // A non-zero fill, so that the zeros expected below must have been copied and were not simply
    // there before.
    std::memset(buffer, 0xAA, sizeof buffer);
    uint32_t size = 77;
    EXPECT_EQ(readkey("AC-W", buffer, &size), c.code) << show(c.faults);
    EXPECT_EQ(size, c.size) << show(c.faults);
    EXPECT_EQ(machine().calls("AC-W", 5), c.readCalls) << show(c.faults);
    if (c.code == 0) {
      // The plugged-in signal, then (for the 32-byte key) the zero padding:
      // every one of the reported bytes is copied.
      EXPECT_EQ(buffer[0], 1) << show(c.faults);
      for (uint32_t i = 1; i < c.size; ++i) EXPECT_EQ(buffer[i], 0) << show(c.faults) << i;
    }
  }
}

TEST_F(SmcTest, VnReadCodes) {
  start();
  uint32_t value = 99;
  for (int32_t index : {-1, kKeyAdapterConnected + 1, 1000}) {
    EXPECT_EQ(vn_read(index, &value), -1) << index;
  }
  // The connection is open by now, so the count excludes opening, and the index check returned
  // before asking for a key.
  EXPECT_EQ(machine().totalCalls(), 0u);
  EXPECT_EQ(value, 99u);

  EXPECT_EQ(vn_read(kKeyCh0i, &value), 0);  // the machine's control key, input on
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(vn_read(kKeyAdapterConnected, &value), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(vn_read(kKeyCh0j, &value), 1000 + 0x84) << "CH0J is not offered";

  ASSERT_EQ(machine().setFault("acw", "255"), "");
  EXPECT_EQ(vn_read(kKeyAdapterConnected, &value), 0);
  EXPECT_EQ(value, 255u) << "the byte is zero-extended, not sign-extended";

  // readkey itself accepts two bytes and returns 0; the -2 comes from vn_read's own one-byte
  // check.
  ASSERT_EQ(machine().setFault("odd-size", "CH0I:2"), "");
  EXPECT_EQ(vn_read(kKeyCh0i, &value), -2);
}

TEST_F(SmcTest, VnAdapterWritesTheKeysOwnValues) {
  struct Key {
    std::string name;
    SmcByteKey index;
    uint32_t off;
  };
  const std::vector<Key> keys = {
      {"CH0I", kKeyCh0i, 1}, {"CH0J", kKeyCh0j, 1}, {"CHIE", kKeyChie, 8}};
  // Each key gets a machine of its own as the control key, so for "CHIE" the probe has to pass
  // over indexes 0 and 1 before it settles on 2.
  for (const auto& [key, index, off] : keys) {
    TearDown();
    sim::MachineOptions options;
    options.controlKey = key;
    start(options);
    uint32_t value = 99;

    EXPECT_EQ(vn_adapter(0), 0) << key;
    EXPECT_FALSE(machine().inputEnabled()) << key;
    EXPECT_EQ(vn_read(index, &value), 0) << key;
    EXPECT_EQ(value, off) << key;

    EXPECT_EQ(vn_adapter(1), 0) << key;
    EXPECT_TRUE(machine().inputEnabled()) << key;
    EXPECT_EQ(vn_read(index, &value), 0) << key;
    EXPECT_EQ(value, 0u) << key;
    // One write for each vn_adapter call, with no repeats.
    EXPECT_EQ(machine().calls(key, 6), 2u) << key;
  }
}

TEST_F(SmcTest, VnAdapterUsesTheFirstKeyThatAnswers) {
  // "CH0I" answers: the other two are neither read nor written.
  sim::MachineOptions options;
  start(options, {{"add-key", "CH0J:1"}, {"add-key", "CHIE:16"}});
  EXPECT_EQ(vn_adapter(0), 0);
  for (const char* other : {"CH0J", "CHIE"}) {
    // Information, read and write commands: the probe stops at index 0, so not even a key
    // description is requested from the others.
    for (int command : {9, 5, 6}) EXPECT_EQ(machine().calls(other, command), 0u) << other;
  }

  // A two-byte "CH0I" does not count as a control key; "CH0J" is used.
  TearDown();
  options.controlKey = "CH0J";
  // vn_read answers -2 for the two-byte key, and the probe treats any non-zero code as "try the
  // next one".
  start(options, {{"add-key", "CH0I:0"}, {"odd-size", "CH0I:2"}});
  EXPECT_EQ(vn_adapter(0), 0);
  EXPECT_FALSE(machine().inputEnabled());
  EXPECT_EQ(machine().calls("CH0I", 6), 0u);
  EXPECT_EQ(machine().calls("CH0J", 6), 1u);
}

TEST_F(SmcTest, VnAdapterEnablingAnEnabledKeyStillWrites) {
  start();
  EXPECT_EQ(vn_adapter(1), 0);
  // vn_adapter doesn't compare the current value with the wanted one, so asking for the present
  // state still costs a write.
  EXPECT_EQ(machine().adapterWrites(), 1u);
  EXPECT_EQ(machine().calls("CH0I", 5), 2u) << "the probe and the read-back";
}

TEST_F(SmcTest, VnAdapterCodes) {
  struct Case {
    std::string controlKey;
    std::vector<Fault> faults;
    int32_t enable;
    int32_t code;
    uint64_t taken;    // writes the SMC accepted
    uint64_t refused;  // write calls that failed
  };
  // Codes -3 and -5 are decided before the write, so both counts stay 0. A refused write returns
  // its own code without a read-back, for example 1000 + 133 = 1133. Only -4 follows an accepted
  // write.
  const std::vector<Case> cases = {
      {"CHIE", {{"negotiation-stuck", ""}}, 0, -3, 0, 0},
      {"CHIE", {{"control-value", "16"}}, 1, -3, 0, 0},
      {"CH0I", {{"control-value", "2"}}, 0, -3, 0, 0},
      {"CH0I", {{"control-value", "8"}}, 0, -3, 0, 0},  // 8 is "off" for CHIE only
      {"CHIE", {{"control-value", "1"}}, 0, -3, 0, 0},  // and 1 for CH0I/CH0J only
      {"CH0I", {{"missing-key", "CH0I"}}, 0, -5, 0, 0},
      {"CH0I", {{"odd-size", "CH0I:2"}}, 0, -5, 0, 0},
      {"CH0I", {{"readback-mismatch", ""}}, 0, -4, 1, 0},
      {"CH0I", {{"write-result", "CH0I:133"}}, 0, 1133, 0, 1},
      {"CH0I", {{"write-result", "CH0I:255"}}, 1, 1255, 0, 1},
      {"CH0I", {{"unprivileged", ""}}, 0, kNotPrivileged, 0, 1},
      {"CH0I", {{"call-status", "CH0I:6:0xe00002bc"}}, 0, kGeneralError, 0, 1},
  };
  for (const auto& c : cases) {
    TearDown();
    sim::MachineOptions options;
    options.controlKey = c.controlKey;
    start(options, c.faults);
    EXPECT_EQ(vn_adapter(c.enable), c.code) << c.controlKey << show(c.faults);
    EXPECT_EQ(machine().adapterWrites(), c.taken) << c.controlKey << show(c.faults);
    EXPECT_EQ(machine().refusedAdapterWrites(), c.refused) << c.controlKey << show(c.faults);
    // Holds for the -4 row too: its write is counted as taken, yet the model's input stays on.
    EXPECT_TRUE(machine().inputEnabled()) << c.controlKey << show(c.faults);
  }
}

TEST_F(SmcTest, VnMeasureDecodesBothEncodings) {
  start();
  uint8_t bytes[32];
  uint32_t size = 0;
  float value = 0;

  // si16 milliamperes, little-endian: -1000 is 0x18 0xFC.
  ASSERT_EQ(machine().setFault("current", "-1.0"), "");
  // The raw bytes are checked first, so a wrong result below points to the decoding: 0xFC18 read
  // as a signed 16-bit number is -1000, and divided by 1000 gives -1.0.
  ASSERT_EQ(readkey("B0AC", bytes, &size), 0);
  ASSERT_EQ(size, 2u);
  EXPECT_EQ(bytes[0], 0x18);
  EXPECT_EQ(bytes[1], 0xFC);
  EXPECT_EQ(vn_measure(kMeasureBatteryCurrent, &value), 0);
  EXPECT_EQ(value, -1.0f);

  ASSERT_EQ(machine().setFault("current", "1.0"), "");
  ASSERT_EQ(readkey("B0AC", bytes, &size), 0);
  EXPECT_EQ(bytes[0], 0xE8);
  EXPECT_EQ(bytes[1], 0x03);
  const uint64_t before = machine().totalCalls();
  EXPECT_EQ(vn_measure(kMeasureBatteryCurrent, &value), 0);
  EXPECT_EQ(value, 1.0f);
  EXPECT_EQ(machine().totalCalls() - before, 3u) << "its own information call, then readkey's two";

  // "flt " amperes are taken unchanged.
  ASSERT_EQ(machine().setFault("current-float"), "");
  // Half a milliampere can't be expressed in whole si16 milliamperes, so an exact match shows that
  // the float path was taken.
  ASSERT_EQ(machine().setFault("current", "0.0005"), "");
  EXPECT_EQ(vn_measure(kMeasureBatteryCurrent, &value), 0);
  EXPECT_EQ(value, 0.0005f);

  ASSERT_EQ(machine().setFault("power", "12.5"), "");
  EXPECT_EQ(vn_measure(kMeasureInputPower, &value), 0);
  EXPECT_EQ(value, 12.5f);
}

TEST_F(SmcTest, VnMeasureCodes) {
  struct Case {
    std::vector<Fault> faults;
    int32_t index;
    int32_t code;
  };
  // The -2 rows arise at different points: a non-zero result on the first information request, a
  // size readkey rejects (40), or a type and size pair that matches neither decoder. The si16
  // decoder is tied to the battery index, so "PDTR" fails with it even at two bytes.
  const std::vector<Case> cases = {
      {{}, kMeasureBatteryCurrent, 0},
      {{}, kMeasureInputPower, 0},
      // Encodings that are not accepted.
      {{{"wrong-type", "PDTR:si16"}, {"odd-size", "PDTR:2"}}, kMeasureInputPower, -2},
      {{{"wrong-type", "PDTR:si16"}}, kMeasureInputPower, -2},
      {{{"wrong-type", "B0AC:ui16"}}, kMeasureBatteryCurrent, -2},
      {{{"current-float", ""}, {"wrong-type", "B0AC:si32"}}, kMeasureBatteryCurrent, -2},
      {{{"odd-size", "B0AC:4"}}, kMeasureBatteryCurrent, -2},  // si16 of size 4
      // The first information request's result byte means "no such
      // measurement"; inside readkey it keeps its 1000 + r form.
      {{{"info-result", "B0AC:5"}}, kMeasureBatteryCurrent, -2},
      {{{"missing-key", "PDTR"}}, kMeasureInputPower, -2},
      {{{"read-result", "B0AC:9"}}, kMeasureBatteryCurrent, 1009},
      {{{"odd-size", "PDTR:40"}}, kMeasureInputPower, -2},
      {{{"call-status", "PDTR:9:0xe00002bc"}}, kMeasureInputPower, kGeneralError},
      {{{"call-status", "B0AC:5:0xe00002c0"}}, kMeasureBatteryCurrent, kNoDevice},
  };
  for (const auto& c : cases) {
    TearDown();
    start({}, c.faults);
    float value = 0;
    EXPECT_EQ(vn_measure(c.index, &value), c.code) << c.index << show(c.faults);
  }

  TearDown();
  // A fresh machine, so that the call count below starts from zero.
  start();
  float value = 0;
  EXPECT_EQ(vn_measure(-1, &value), -1);
  EXPECT_EQ(vn_measure(kMeasureInputPower + 1, &value), -1);
  EXPECT_EQ(machine().totalCalls(), 0u);
}

}  // namespace
