// The SMC key store through the platform calls a helper process makes: keys
// in their byte encodings, the "CHIE" negotiation, the SMC's faults, call
// counters and privilege.
#include "sim/smc_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "iokit/iokit.h"
#include "sim/testing/machine_testing.h"

namespace sim {
namespace {

using test::Block;
using test::fourcc;
using test::MachineTest;
using test::SmcUserClient;

TEST_F(MachineTest, KeysAnswerInTheirEncodings) {
  SmcUserClient smc;
  ASSERT_EQ(smc.status, 0);

  Block acw = smc.info("AC-W");
  EXPECT_EQ(acw.result, 0);
  EXPECT_EQ(acw.data_size, 1u);
  EXPECT_EQ(smc.read("AC-W").bytes[0], 1);

  Block b0ac = smc.info("B0AC");
  EXPECT_EQ(b0ac.data_size, 2u);
  EXPECT_EQ(b0ac.data_type, fourcc("si16"));
  // The key counts in mA, so the bound asks for more than 1 A flowing into the battery.
  EXPECT_GT(smc.si16("B0AC"), 1000) << "plugged and enabled at 70 %: charging";

  Block pdtr = smc.info("PDTR");
  EXPECT_EQ(pdtr.data_size, 4u);
  EXPECT_EQ(pdtr.data_type, fourcc("flt "));
  EXPECT_GT(smc.flt("PDTR"), 11.0f) << "load plus charge";

  Block ch0i = smc.info("CH0I");
  EXPECT_EQ(ch0i.data_size, 1u);
  EXPECT_EQ(smc.read("CH0I").bytes[0], 0);
  EXPECT_EQ(smc.info("CH0J").result, 0x84) << "only the configured control key exists";
  EXPECT_EQ(smc.info("ZZZZ").result, 0x84);
  EXPECT_EQ(smc.read("ZZZZ").result, 0x84);
  // PDTR exists, so the write gets past the unknown-key answer (0x84) and is refused as not
  // writable.
  EXPECT_EQ(smc.write("PDTR", 1).result, 0x87) << "sensors are not writable";
}

TEST_F(MachineTest, CurrentEncodings) {
  SmcUserClient smc;
  // The fault is in amps and the key in whole mA, low byte first: -1.0 A is -1000 mA, 0xFC18 as 16
  // bits, so 0x18 then 0xFC. Likewise 1.0 A is 1000 mA, 0x03E8.
  ASSERT_EQ(m().setFault("current", "-1.0"), "");
  Block r = smc.read("B0AC");
  EXPECT_EQ(r.bytes[0], 0x18);
  EXPECT_EQ(r.bytes[1], 0xFC);
  ASSERT_EQ(m().setFault("current", "1.0"), "");
  r = smc.read("B0AC");
  EXPECT_EQ(r.bytes[0], 0xE8);
  EXPECT_EQ(r.bytes[1], 0x03);

  // The "current" fault of 1.0 stays in force beside this one. The float form carries amps, so the
  // value reads 1.0 and not 1000.
  ASSERT_EQ(m().setFault("current-float"), "");
  Block i = smc.info("B0AC");
  EXPECT_EQ(i.data_type, fourcc("flt "));
  EXPECT_EQ(i.data_size, 4u);
  EXPECT_FLOAT_EQ(smc.flt("B0AC"), 1.0f);

  // Without this, "current-float" would still force the float form and the NaN case would prove
  // nothing.
  m().clearFaults();
  ASSERT_EQ(m().setFault("current", "nan"), "");
  EXPECT_EQ(smc.info("B0AC").data_type, fourcc("flt ")) << "si16 cannot carry NaN";
  EXPECT_TRUE(std::isnan(smc.flt("B0AC")));
}

TEST_F(MachineTest, ChieNegotiatesAfterTheSwitchLands) {
  MachineOptions o;
  o.controlKey = "CHIE";
  make(o);
  SmcUserClient smc;
  EXPECT_EQ(smc.info("CH0I").result, 0x84);
  EXPECT_EQ(smc.write("CHIE", 8).result, 0);
  // The power path has not switched yet, so no negotiation window is open and the stored byte
  // shows.
  EXPECT_EQ(smc.read("CHIE").bytes[0], 8) << "the read-back right after the write";

  pass(0.55);  // the power path switches at +0.5 s
  std::vector<int> reads;
  // Each read at 16 uses up one of the window's 4 reads, so the fifth is the first to show the
  // stored 8. The information call that goes with a read does not use one up.
  for (int i = 0; i < 6; ++i) reads.push_back(smc.read("CHIE").bytes[0]);
  EXPECT_EQ(reads, (std::vector<int>{16, 16, 16, 16, 8, 8})) << "4 reads at 16 on a still clock";

  EXPECT_EQ(smc.write("CHIE", 0).result, 0);
  pass(0.55);
  // This takes only one of the 4 reads, so it is the 0.2 s passing below that closes the window,
  // not the read count.
  EXPECT_EQ(smc.read("CHIE").bytes[0], 16);
  pass(0.2);
  EXPECT_EQ(smc.read("CHIE").bytes[0], 0) << "the window closes after 0.2 s";

  // The fault calls startNegotiation() without any switch and sets no time limit, so only the 3
  // reads end this window. The stored byte is still 0 from the last write, hence the zeros after
  // them.
  ASSERT_EQ(m().setFault("negotiation-reads", "3"), "");
  reads.clear();
  for (int i = 0; i < 5; ++i) reads.push_back(smc.read("CHIE").bytes[0]);
  EXPECT_EQ(reads, (std::vector<int>{16, 16, 16, 0, 0})) << "the fault starts a window at once";

  // This fault is looked at before the read count and the time limit, so neither the reads above
  // nor the 5 s end it.
  ASSERT_EQ(m().setFault("negotiation-stuck"), "");
  pass(5);
  EXPECT_EQ(smc.read("CHIE").bytes[0], 16);
  EXPECT_EQ(smc.info("CHIE").data_size, 1u) << "info calls do not see the negotiation";
}

// Each fault changes exactly the answer it names.
TEST_F(MachineTest, FaultsChangeAnswersAsNamed) {
  // One fault and the check to run under it. The check also gets the machine, since whether the
  // input really moved cannot be told from the SMC's answers alone.
  struct Case {
    const char* name;
    const char* value;
    std::function<void(SmcUserClient&, Machine&)> check;
  };
  const std::vector<Case> cases = {
      {"missing-key", "AC-W",
       [](SmcUserClient& s, Machine&) {
         EXPECT_EQ(s.info("AC-W").result, 0x84);
         EXPECT_EQ(s.info("B0AC").result, 0);
       }},
      {"add-key", "CH0J:1",
       [](SmcUserClient& s, Machine& m) {
         EXPECT_EQ(s.read("CH0J").bytes[0], 1);
         EXPECT_EQ(s.write("CH0J", 0).result, 0);
         EXPECT_EQ(s.read("CH0J").bytes[0], 0);
         // An added key keeps its byte in addedKeyValues_, apart from the model's switch, so the
         // seeded 1 did not turn the input off.
         EXPECT_TRUE(m.inputEnabled());
       }},
      {"odd-size", "CH0I",
       [](SmcUserClient& s, Machine&) {
         // With no size given, the key reports one byte more than it has: 1 + 1 = 2.
         EXPECT_EQ(s.info("CH0I").data_size, 2u);
         // A refused read leaves data_size at 0, so a 2 here also shows that the read passed the
         // odd size back and was accepted.
         EXPECT_EQ(s.read("CH0I").data_size, 2u);
       }},
      {"odd-size", "B0AC:33",
       [](SmcUserClient& s, Machine&) { EXPECT_EQ(s.info("B0AC").data_size, 33u); }},
      {"odd-size", "PDTR:0",
       [](SmcUserClient& s, Machine&) { EXPECT_EQ(s.info("PDTR").data_size, 0u); }},
      {"wrong-type", "B0AC:ui16",
       [](SmcUserClient& s, Machine&) { EXPECT_EQ(s.info("B0AC").data_type, fourcc("ui16")); }},
      {"info-result", "AC-W:0x82",
       [](SmcUserClient& s, Machine&) {
         EXPECT_EQ(s.info("AC-W").result, 0x82);
         EXPECT_EQ(s.info("PDTR").result, 0);
       }},
      {"info-result", "255",
       [](SmcUserClient& s, Machine&) { EXPECT_EQ(s.info("PDTR").result, 255); }},
      {"read-result", "B0AC:7",
       [](SmcUserClient& s, Machine&) {
         // Information, read and write results are injected from separate tables, so a read fault
         // leaves the information call alone.
         EXPECT_EQ(s.info("B0AC").result, 0);
         EXPECT_EQ(s.read("B0AC").result, 7);
       }},
      {"write-result", "CH0I:0x86",
       [](SmcUserClient& s, Machine& m) {
         EXPECT_EQ(s.write("CH0I", 1).result, 0x86);
         EXPECT_TRUE(m.inputEnabled()) << "a refused write stores nothing";
       }},
      {"call-status", "B0AC:5:0xe00002bc",
       [](SmcUserClient& s, Machine&) {
         // The fault names command 5, the read, so the information call (command 9) for the same
         // key still succeeds.
         kern_return_t info = 0, read = 0;
         s.info("B0AC", &info);
         s.read("B0AC", &read);
         EXPECT_EQ(info, 0);
         EXPECT_EQ(read, kIOReturnError);
       }},
      {"call-status", "-536870160",
       [](SmcUserClient& s, Machine&) {
         kern_return_t st = 0;
         s.info("AC-W", &st);
         // With neither key nor command named, the status applies to any call. The value
         // -536870160 is 0xe00002f0 as a signed 32-bit number.
         EXPECT_EQ(st, kIOReturnNotFound);
       }},
      {"readback-mismatch", "",
       [](SmcUserClient& s, Machine& m) {
         // The write is answered with success before the byte would be stored, so the key still
         // reads 0 and the input stays on.
         EXPECT_EQ(s.write("CH0I", 1).result, 0);
         EXPECT_EQ(s.read("CH0I").bytes[0], 0);
         EXPECT_TRUE(m.inputEnabled());
       }},
      {"control-value", "",
       [](SmcUserClient& s, Machine&) { EXPECT_EQ(s.read("CH0I").bytes[0], 2); }},
      {"control-value", "16",
       [](SmcUserClient& s, Machine&) { EXPECT_EQ(s.read("CH0I").bytes[0], 16); }},
      {"acw", "255", [](SmcUserClient& s, Machine&) { EXPECT_EQ(s.read("AC-W").bytes[0], 255); }},
      {"power", "-0.001",
       [](SmcUserClient& s, Machine&) { EXPECT_FLOAT_EQ(s.flt("PDTR"), -0.001f); }},
      {"unprivileged", "",
       [](SmcUserClient& s, Machine& m) {
         // The refusal is a status of the call itself: answer() returns before it fills a reply,
         // so there is no result byte to check.
         kern_return_t st = 0;
         s.write("CH0I", 1, &st);
         EXPECT_EQ(st, kIOReturnNotPrivileged);
         EXPECT_TRUE(m.inputEnabled());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    // A fresh machine for each case, so that a byte or switch changed by one check cannot reach
    // the next.
    make();
    ASSERT_EQ(m().setFault(c.name, c.value), "");
    SmcUserClient smc;
    ASSERT_EQ(smc.status, 0);
    c.check(smc, m());
    m().clearFaults();
  }
}

TEST_F(MachineTest, CountersAndPrivilege) {
  SmcUserClient smc;
  smc.read("B0AC");  // info, then info + read
  smc.write("CH0I", 1);
  ASSERT_EQ(m().setFault("write-result", "CH0I:0x86"), "");
  smc.write("CH0I", 0);
  EXPECT_EQ(m().calls("B0AC", 9), 1u);
  EXPECT_EQ(m().calls("B0AC", 5), 1u);
  EXPECT_EQ(m().calls("CH0I", 6), 2u) << "every call counts, refused or not";
  EXPECT_EQ(m().calls("CH0I", 5), 0u);
  // The read makes 2 calls, information and value, and each write makes 1: 2 + 1 + 1 = 4.
  EXPECT_EQ(m().totalCalls(), 4u);

  MachineOptions user;
  user.privileged = false;
  make(user);
  SmcUserClient plain;
  kern_return_t st = 0;
  plain.write("CH0I", 1, &st);
  EXPECT_EQ(st, kIOReturnNotPrivileged);
  EXPECT_TRUE(m().inputEnabled());
  // Only command 6, the write, is tested for privilege in answer().
  plain.read("CH0I", &st);
  EXPECT_EQ(st, 0) << "reading needs no privilege";
}

// Only a write the SMC took counts as an adapter write: any process may send
// write calls, and none but the helper's must show up as "a write was made".
TEST_F(MachineTest, OnlyAcceptedWritesCountAsAdapterWrites) {
  struct Case {
    std::string what;
    bool privileged;
    std::string fault, value;
    std::string key;
    uint32_t size;
    uint64_t taken, refused;
  };
  // A write is taken when the call succeeds with result 0, so "readback-mismatch" counts as taken
  // although nothing is stored. CH0J counts as refused on a machine without it, because the
  // counters go by the fixed list of three control key names and not by the key offered. PDTR is
  // not on that list, so its refused write moves neither counter.
  const std::vector<Case> cases = {
      {"a root write", true, "", "", "CH0I", 1, 1, 0},
      {"taken but not stored", true, "readback-mismatch", "", "CH0I", 1, 1, 0},
      {"a caller without the privilege", false, "", "", "CH0I", 1, 0, 1},
      {"every caller unprivileged", true, "unprivileged", "", "CH0I", 1, 0, 1},
      {"a refusing SMC", true, "write-result", "CH0I:0x86", "CH0I", 1, 0, 1},
      {"a failing call", true, "call-status", "CH0I:6:0xe00002bc", "CH0I", 1, 0, 1},
      {"a control key the machine lacks", true, "", "", "CH0J", 1, 0, 1},
      {"a two-byte write", true, "", "", "CH0I", 2, 0, 1},
      {"not a control key", true, "", "", "PDTR", 1, 0, 0},
  };
  for (const Case& c : cases) {
    MachineOptions options;
    options.privileged = c.privileged;
    make(options);
    if (!c.fault.empty()) {
      ASSERT_EQ(m().setFault(c.fault, c.value), "") << c.what;
    }
    SmcUserClient smc;
    // The block is filled by hand because the two-byte case needs a size of its own.
    Block in, out;
    in.key = fourcc(c.key.c_str());
    in.data_size = c.size;
    in.command = kSmcWriteBytes;
    in.bytes[0] = 1;
    // The returned status is left unchecked, since in some cases the call itself fails; the
    // counters are what matters here.
    smc.call(in, &out);
    EXPECT_EQ(m().adapterWrites(), c.taken) << c.what;
    EXPECT_EQ(m().refusedAdapterWrites(), c.refused) << c.what;
    EXPECT_EQ(m().state()["adapterWrites"], c.taken) << c.what;
    EXPECT_EQ(m().state()["refusedAdapterWrites"], c.refused) << c.what;
  }
}

// A read hands back the size and type that the key information gave; one
// that does not is refused, so a caller that skipped the information call
// (or garbled it) cannot read.
TEST_F(MachineTest, ReadsMustCarryTheKeyInformation) {
  // An absent size or type means the one the information call gave, so a case spells out only what
  // it garbles.
  struct Case {
    std::string what;
    std::string fault, value;
    std::string key;
    std::optional<uint32_t> size;  // absent: as the information call gave it
    std::optional<std::string> type;
    uint8_t result;
  };
  // The size must match exactly and is compared before the type, so "nothing passed back", wrong
  // in both, gives 0x85 and not 0x86. The four NULs need their explicit length, or the string
  // would end at the first. Under "odd-size" and "wrong-type" the reported value is the one to
  // hand back: with AC-W:3, a read of 3 bytes passes and one of the true 1 byte is refused.
  const std::vector<Case> cases = {
      {"as the information gave it", "", "", "B0AC", {}, {}, 0},
      {"nothing passed back", "", "", "B0AC", 0, std::string("\0\0\0\0", 4), 0x85},
      {"a size too large", "", "", "B0AC", 4, {}, 0x85},
      {"a size too small", "", "", "AC-W", 0, {}, 0x85},
      {"another type", "", "", "B0AC", {}, std::string("flt "), 0x86},
      {"a one-byte key as ui16", "", "", "CH0I", {}, std::string("ui16"), 0x86},
      {"an odd size, as reported", "odd-size", "AC-W:3", "AC-W", {}, {}, 0},
      {"an odd size, the real one", "odd-size", "AC-W:3", "AC-W", 1, {}, 0x85},
      {"a wrong type, as reported", "wrong-type", "PDTR:ui32", "PDTR", {}, {}, 0},
      {"a wrong type, the real one",
       "wrong-type",
       "PDTR:ui32",
       "PDTR",
       {},
       std::string("flt "),
       0x86},
  };
  for (const Case& c : cases) {
    make();
    if (!c.fault.empty()) {
      ASSERT_EQ(m().setFault(c.fault, c.value), "") << c.what;
    }
    SmcUserClient smc;
    // Asked under the same fault as the read below, so it gives the size and type that the read is
    // compared with.
    Block info = smc.info(c.key.c_str());
    ASSERT_EQ(info.result, 0) << c.what;
    Block in, out;
    in.key = fourcc(c.key.c_str());
    in.data_size = info.data_size;
    in.data_type = info.data_type;
    in.data_attributes = info.data_attributes;
    std::memcpy(in.padding, info.padding, sizeof in.padding);
    // The overrides come after the copy, or the information call's values would replace them.
    if (c.size) in.data_size = *c.size;
    if (c.type) in.data_type = fourcc(c.type->c_str());
    in.command = kSmcReadBytes;
    // A bad size or type is reported in the result byte, so the call itself still returns 0.
    ASSERT_EQ(smc.call(in, &out), 0) << c.what;
    EXPECT_EQ(out.result, c.result) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(out.data_size, 0u) << c.what << ": no value handed out";
      EXPECT_EQ(out.bytes[0], 0) << c.what;
    }
  }
}

// Any process may ask for any of four billion key names: the counters stay
// small however many it tries, and the machine's own keys are still counted.
TEST_F(MachineTest, UnknownKeysDoNotGrowTheCounters) {
  SmcUserClient smc;
  // Asked before the flood so that it gets one of the 256 counters kept for keys outside the
  // machine's table; the names below then share the other 255.
  smc.info("ZZZ0");
  constexpr int kNames = 20000;
  for (int i = 0; i < kNames; ++i) {
    Block in, out;
    // i ends at 19999 (0x4E1F), which fits in the low two bytes, so the names are all different
    // and begin with "Q", as none of the machine's keys does.
    in.key = 0x51000000u | static_cast<uint32_t>(i);  // "Q" and three bytes
    in.command = i % 2 == 0 ? kSmcReadBytes : kSmcReadKeyInfo;
    smc.call(in, &out);
    ASSERT_EQ(out.result, 0x84);
  }
  smc.read("AC-W");
  // At most 256 counters for other names plus 2 for AC-W (information and read) make 258.
  EXPECT_LE(m().countedKeys(), 300u) << "capped, not one counter per name";
  // The 3 are the one call for ZZZ0 and the two that the AC-W read makes.
  EXPECT_EQ(m().totalCalls(), kNames + 3u) << "every call still in the total";
  EXPECT_EQ(m().calls("ZZZ0", 9), 1u) << "counted by name before the cap";
  EXPECT_EQ(m().calls("AC-W", 9), 1u) << "the machine's own keys always by name";
  EXPECT_EQ(m().calls("AC-W", 5), 1u);
}

TEST_F(MachineTest, ClosedOrNullConnectionIsNotOpen) {
  Block in, out;
  size_t size = sizeof(smc_params);
  EXPECT_EQ(IOConnectCallStructMethod(0, kSmcSelector, &in, sizeof(smc_params), &out, &size),
            kIOReturnNotOpen);
  io_connect_t conn;
  {
    // The client closes its connection on leaving this scope, while conn keeps the number for the
    // calls after it.
    SmcUserClient smc;
    conn = smc.conn;
  }
  EXPECT_EQ(IOConnectCallStructMethod(conn, kSmcSelector, &in, sizeof(smc_params), &out, &size),
            kIOReturnNotOpen);
  EXPECT_EQ(IOServiceClose(conn), kIOReturnNotOpen);
  // The calls were turned away before they reached the key store, which counts what it is asked.
  EXPECT_EQ(m().totalCalls(), 0u);
}

// One SMC exchange straight with the key store, as root.
Block exchange(SmcKeys& keys, const char* key, uint8_t command, uint8_t value = 0) {
  Block in, out;
  in.key = fourcc(key);
  in.command = command;
  // Size and type are fixed to those of a one-byte control key, which spares the information call.
  // A wider key such as B0AC would answer a read with 0x85.
  in.data_size = 1;
  in.data_type = fourcc("ui8 ");
  in.bytes[0] = value;
  size_t size = sizeof(smc_params);
  EXPECT_EQ(keys.call(kSmcSelector, &in, sizeof(smc_params), &out, &size, true), 0);
  return out;
}

// Another face (a kernel power-supply tree) may move the model's switch
// itself: the control key then reads that switch's own value, so the SMC never
// tells a helper the input is on while it is off; a byte the SMC stored reads
// back as written while the switch agrees with it.
TEST(SmcKeys, ControlKeyFollowsASwitchMovedByAnotherFace) {
  // Each control key with its own off value, since CHIE uses 8 where CH0I uses 1.
  for (auto [key, off] : {std::pair<const char*, uint8_t>{"CH0I", 1}, {"CHIE", 8}}) {
    SCOPED_TRACE(key);
    test::Clock clock;
    PowerModel model(PowerSettings{}, clock.fn(), key);
    Faults faults;
    // The store keeps references to the model and the faults, so both are declared first and
    // outlive it. Nothing here ties the model's path switch to startNegotiation(), so CHIE never
    // reads 16 in this test.
    SmcKeys keys(model, faults, key);
    // 2 is neither the on value nor either key's off value. Anything but 0 turns the input off, so
    // the stored 2 agrees with the switch and reads back unchanged.
    ASSERT_EQ(exchange(keys, key, kSmcWriteBytes, 2).result, 0);
    EXPECT_EQ(exchange(keys, key, kSmcReadBytes).bytes[0], 2) << "as written";
    // The stored byte is still 2, which says off, so controlValue() answers with the switch's on
    // value instead.
    model.setInput(true, "sysfs");
    EXPECT_EQ(exchange(keys, key, kSmcReadBytes).bytes[0], 0);

    // Stores 0 so that byte and switch agree again; the next line then makes them differ the other
    // way round.
    ASSERT_EQ(exchange(keys, key, kSmcWriteBytes, 0).result, 0);
    model.setInput(false, "sysfs");
    EXPECT_EQ(exchange(keys, key, kSmcReadBytes).bytes[0], off);
    EXPECT_EQ(keys.controlValue(), off) << "as the machine reports it";
  }
}
}  // namespace
}  // namespace sim
