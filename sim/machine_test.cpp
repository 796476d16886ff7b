// The machine model through the platform calls a helper process makes: SMC
// answers in their byte encodings, physics on a test clock, faults, counters,
// privilege, object accounting and power messages.
#include "machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "iokit.h"
#include "runloop.h"
#include "test_smc.h"

namespace sim {
namespace {

using test::Block;
using test::fourcc;
using test::Smc;

struct Clock {
  double t = 1000;
  std::function<double()> fn() {
    return [this] { return t; };
  }
};

// A machine on a test clock, installed, with the SMC open.
class MachineTest : public ::testing::Test {
 protected:
  void make(MachineOptions options = {}) {
    use_.reset();
    machine_ = std::make_unique<Machine>(options, clock_.fn());
    use_ = std::make_unique<pf::ScopedBackend>(*machine_);
  }
  void SetUp() override { make(); }
  void TearDown() override { use_.reset(); }
  void pass(double seconds) { clock_.t += seconds; }
  Machine& m() { return *machine_; }

  Clock clock_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<pf::ScopedBackend> use_;
};

TEST_F(MachineTest, KeysAnswerInTheirEncodings) {
  Smc smc;
  ASSERT_EQ(smc.status, 0);

  Block acw = smc.info("AC-W");
  EXPECT_EQ(acw.result, 0);
  EXPECT_EQ(acw.data_size, 1u);
  EXPECT_EQ(smc.read("AC-W").bytes[0], 1);

  Block b0ac = smc.info("B0AC");
  EXPECT_EQ(b0ac.data_size, 2u);
  EXPECT_EQ(b0ac.data_type, fourcc("si16"));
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
  EXPECT_EQ(smc.write("PDTR", 1).result, 0x87) << "sensors are not writable";
}

TEST_F(MachineTest, CurrentEncodings) {
  Smc smc;
  ASSERT_EQ(m().setFault("current", "-1.0"), "");
  Block r = smc.read("B0AC");
  EXPECT_EQ(r.bytes[0], 0x18);
  EXPECT_EQ(r.bytes[1], 0xFC);
  ASSERT_EQ(m().setFault("current", "1.0"), "");
  r = smc.read("B0AC");
  EXPECT_EQ(r.bytes[0], 0xE8);
  EXPECT_EQ(r.bytes[1], 0x03);

  ASSERT_EQ(m().setFault("current-float"), "");
  Block i = smc.info("B0AC");
  EXPECT_EQ(i.data_type, fourcc("flt "));
  EXPECT_EQ(i.data_size, 4u);
  EXPECT_FLOAT_EQ(smc.flt("B0AC"), 1.0f);

  m().clearFaults();
  ASSERT_EQ(m().setFault("current", "nan"), "");
  EXPECT_EQ(smc.info("B0AC").data_type, fourcc("flt ")) << "si16 cannot carry NaN";
  EXPECT_TRUE(std::isnan(smc.flt("B0AC")));
}

TEST_F(MachineTest, ChargeMovesWithPowerFlowTimesSpeed) {
  MachineOptions fast;
  fast.percent = 20;
  fast.speed = 120;
  make(fast);
  // 60 W charger - 11 W load = 49 W into a 40 Wh battery, 120 times faster.
  double perSecond = 49.0 * 120 / (40 * 3600) * 100;
  pass(5);
  EXPECT_NEAR(m().state()["percent"].get<double>(), 20 + 5 * perSecond, 0.01);

  m().setInput(false);
  pass(0.5);  // the lag
  double before = m().state()["percent"];
  pass(10);
  double discharge = 11.0 * 120 / (40 * 3600) * 100;
  EXPECT_NEAR(m().state()["percent"].get<double>(), before - 10 * discharge, 0.01);

  MachineOptions slow = fast;
  slow.speed = 1;
  make(slow);
  pass(5);
  EXPECT_NEAR(m().state()["percent"].get<double>(), 20 + 5 * perSecond / 120, 0.001);
}

TEST_F(MachineTest, ChargingTapersNearFullAndStopsThere) {
  MachineOptions o;
  o.percent = 50;
  make(o);
  Smc smc;
  int16_t half = smc.si16("B0AC");
  m().setPercent(95);
  int16_t nearFull = smc.si16("B0AC");
  EXPECT_GT(nearFull, 0);
  EXPECT_LT(nearFull, half / 3);
  m().setPercent(100);
  EXPECT_EQ(smc.si16("B0AC"), 0);
  EXPECT_NEAR(smc.flt("PDTR"), 11.0f, 0.01f) << "the charger carries the load alone";
  EXPECT_FALSE(m().state()["charging"].get<bool>());
  o.speed = 1000;
  o.percent = 99;
  make(o);
  pass(600);
  EXPECT_DOUBLE_EQ(m().state()["percent"].get<double>(), 100);
}

TEST_F(MachineTest, PowerFlowFollowsTheInputAfterTheLag) {
  Smc smc;
  EXPECT_EQ(smc.write("CH0I", 1).result, 0);
  EXPECT_EQ(smc.read("CH0I").bytes[0], 1) << "the key reads back at once";
  EXPECT_FALSE(m().inputEnabled());

  pass(0.4);
  EXPECT_GT(smc.flt("PDTR"), 1.0f) << "power still flows within the lag";
  EXPECT_TRUE(m().inputFlowing());

  pass(0.2);
  EXPECT_LT(smc.flt("PDTR"), 0.5f);
  EXPECT_GE(smc.flt("PDTR"), 0.0f);
  EXPECT_LT(smc.si16("B0AC"), -500) << "the battery carries the 11 W load";
  EXPECT_EQ(smc.read("AC-W").bytes[0], 1) << "the charger is still plugged in";
  CFTypeRef props = nullptr;
  io_service_t battery =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSmartBattery"));
  ASSERT_NE(battery, 0u);
  ASSERT_EQ(IORegistryEntryCreateCFProperties(battery, &props, kCFAllocatorDefault, 0), 0);
  const auto& entries = std::get<PropertyDictionary>(props->value).entries;
  EXPECT_FALSE(std::get<bool>(entries.at("ExternalConnected").value));
  EXPECT_FALSE(std::get<bool>(entries.at("IsCharging").value));
  CFRelease(props);
  IOObjectRelease(battery);

  EXPECT_EQ(smc.write("CH0I", 0).result, 0);
  pass(0.6);
  EXPECT_GT(smc.flt("PDTR"), 1.0f);
  EXPECT_GT(smc.si16("B0AC"), 0);
}

TEST_F(MachineTest, UnplugIsImmediatePlugLags) {
  Smc smc;
  m().unplug();
  EXPECT_EQ(smc.read("AC-W").bytes[0], 0);
  EXPECT_EQ(smc.flt("PDTR"), 0.0f);
  EXPECT_LT(smc.si16("B0AC"), 0);
  EXPECT_TRUE(m().inputEnabled()) << "unplugging does not touch the control key";

  m().plug();
  EXPECT_EQ(smc.read("AC-W").bytes[0], 1);
  EXPECT_LT(smc.si16("B0AC"), 0);
  pass(0.6);
  EXPECT_GT(smc.si16("B0AC"), 0);
}

TEST_F(MachineTest, ChieNegotiatesAfterTheSwitchLands) {
  MachineOptions o;
  o.controlKey = "CHIE";
  make(o);
  Smc smc;
  EXPECT_EQ(smc.info("CH0I").result, 0x84);
  EXPECT_EQ(smc.write("CHIE", 8).result, 0);
  EXPECT_EQ(smc.read("CHIE").bytes[0], 8) << "the read-back right after the write";

  pass(0.55);  // the power path switches at +0.5 s
  std::vector<int> reads;
  for (int i = 0; i < 6; ++i) reads.push_back(smc.read("CHIE").bytes[0]);
  EXPECT_EQ(reads, (std::vector<int>{16, 16, 16, 16, 8, 8})) << "4 reads at 16 on a still clock";

  EXPECT_EQ(smc.write("CHIE", 0).result, 0);
  pass(0.55);
  EXPECT_EQ(smc.read("CHIE").bytes[0], 16);
  pass(0.2);
  EXPECT_EQ(smc.read("CHIE").bytes[0], 0) << "the window closes after 0.2 s";

  ASSERT_EQ(m().setFault("negotiation-reads", "3"), "");
  reads.clear();
  for (int i = 0; i < 5; ++i) reads.push_back(smc.read("CHIE").bytes[0]);
  EXPECT_EQ(reads, (std::vector<int>{16, 16, 16, 0, 0})) << "the fault starts a window at once";

  ASSERT_EQ(m().setFault("negotiation-stuck"), "");
  pass(5);
  EXPECT_EQ(smc.read("CHIE").bytes[0], 16);
  EXPECT_EQ(smc.info("CHIE").data_size, 1u) << "info calls do not see the negotiation";
}

// Each fault changes exactly the answer it names.
TEST_F(MachineTest, FaultsChangeAnswersAsNamed) {
  struct Case {
    const char* name;
    const char* value;
    std::function<void(Smc&, Machine&)> check;
  };
  const std::vector<Case> cases = {
      {"missing-key", "AC-W",
       [](Smc& s, Machine&) {
         EXPECT_EQ(s.info("AC-W").result, 0x84);
         EXPECT_EQ(s.info("B0AC").result, 0);
       }},
      {"add-key", "CH0J:1",
       [](Smc& s, Machine& m) {
         EXPECT_EQ(s.read("CH0J").bytes[0], 1);
         EXPECT_EQ(s.write("CH0J", 0).result, 0);
         EXPECT_EQ(s.read("CH0J").bytes[0], 0);
         EXPECT_TRUE(m.inputEnabled());
       }},
      {"odd-size", "CH0I",
       [](Smc& s, Machine&) {
         EXPECT_EQ(s.info("CH0I").data_size, 2u);
         EXPECT_EQ(s.read("CH0I").data_size, 2u);
       }},
      {"odd-size", "B0AC:33", [](Smc& s, Machine&) { EXPECT_EQ(s.info("B0AC").data_size, 33u); }},
      {"odd-size", "PDTR:0", [](Smc& s, Machine&) { EXPECT_EQ(s.info("PDTR").data_size, 0u); }},
      {"wrong-type", "B0AC:ui16",
       [](Smc& s, Machine&) { EXPECT_EQ(s.info("B0AC").data_type, fourcc("ui16")); }},
      {"info-result", "AC-W:0x82",
       [](Smc& s, Machine&) {
         EXPECT_EQ(s.info("AC-W").result, 0x82);
         EXPECT_EQ(s.info("PDTR").result, 0);
       }},
      {"info-result", "255", [](Smc& s, Machine&) { EXPECT_EQ(s.info("PDTR").result, 255); }},
      {"read-result", "B0AC:7",
       [](Smc& s, Machine&) {
         EXPECT_EQ(s.info("B0AC").result, 0);
         EXPECT_EQ(s.read("B0AC").result, 7);
       }},
      {"write-result", "CH0I:0x86",
       [](Smc& s, Machine& m) {
         EXPECT_EQ(s.write("CH0I", 1).result, 0x86);
         EXPECT_TRUE(m.inputEnabled()) << "a refused write stores nothing";
       }},
      {"call-status", "B0AC:5:0xe00002bc",
       [](Smc& s, Machine&) {
         kern_return_t info = 0, read = 0;
         s.info("B0AC", &info);
         s.read("B0AC", &read);
         EXPECT_EQ(info, 0);
         EXPECT_EQ(read, kIOReturnError);
       }},
      {"call-status", "-536870160",
       [](Smc& s, Machine&) {
         kern_return_t st = 0;
         s.info("AC-W", &st);
         EXPECT_EQ(st, kIOReturnNotFound);
       }},
      {"readback-mismatch", "",
       [](Smc& s, Machine& m) {
         EXPECT_EQ(s.write("CH0I", 1).result, 0);
         EXPECT_EQ(s.read("CH0I").bytes[0], 0);
         EXPECT_TRUE(m.inputEnabled());
       }},
      {"control-value", "", [](Smc& s, Machine&) { EXPECT_EQ(s.read("CH0I").bytes[0], 2); }},
      {"control-value", "16", [](Smc& s, Machine&) { EXPECT_EQ(s.read("CH0I").bytes[0], 16); }},
      {"acw", "255", [](Smc& s, Machine&) { EXPECT_EQ(s.read("AC-W").bytes[0], 255); }},
      {"power", "-0.001", [](Smc& s, Machine&) { EXPECT_FLOAT_EQ(s.flt("PDTR"), -0.001f); }},
      {"unprivileged", "",
       [](Smc& s, Machine& m) {
         kern_return_t st = 0;
         s.write("CH0I", 1, &st);
         EXPECT_EQ(st, kIOReturnNotPrivileged);
         EXPECT_TRUE(m.inputEnabled());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    make();
    ASSERT_EQ(m().setFault(c.name, c.value), "");
    Smc smc;
    ASSERT_EQ(smc.status, 0);
    c.check(smc, m());
    m().clearFaults();
  }
}

TEST_F(MachineTest, InputStuckOnKeepsPowerFlowing) {
  ASSERT_EQ(m().setFault("input-stuck-on"), "");
  Smc smc;
  smc.write("CH0I", 1);
  pass(1);
  EXPECT_FALSE(m().inputEnabled());
  EXPECT_GT(smc.flt("PDTR"), 1.0f);
  m().clearFaults();
  pass(1);
  EXPECT_LT(smc.flt("PDTR"), 0.5f) << "clearing the fault lets the switch land";
}

TEST_F(MachineTest, ServiceFaults) {
  ASSERT_EQ(m().setFault("no-smc-service"), "");
  EXPECT_EQ(Smc().status, kIOReturnNotFound);
  m().clearFaults();

  ASSERT_EQ(m().setFault("open-refused"), "");
  EXPECT_EQ(Smc().status, kIOReturnNotPrivileged);
  ASSERT_EQ(m().setFault("open-refused", "0xe00002c5"), "");
  EXPECT_EQ(Smc().status, static_cast<kern_return_t>(0xe00002c5));
  m().clearFaults();

  ASSERT_EQ(m().setFault("no-battery-service"), "");
  EXPECT_EQ(IOServiceGetMatchingService(0, IOServiceMatching("AppleSmartBattery")), 0u);
  m().clearFaults();
  EXPECT_EQ(m().outstandingObjects(), 0);
}

// Reads the battery's properties; `status` receives the copy's status.
std::optional<PropertyDictionary> batteryProperties(kern_return_t* status) {
  io_service_t battery =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSmartBattery"));
  CFTypeRef props = reinterpret_cast<CFTypeRef>(1);
  *status = IORegistryEntryCreateCFProperties(battery, &props, kCFAllocatorDefault, 0);
  IOObjectRelease(battery);
  if (props == nullptr) return std::nullopt;
  std::optional<PropertyDictionary> d;
  if (const auto* p = std::get_if<PropertyDictionary>(&props->value)) d = *p;
  CFRelease(props);
  return d;
}

TEST_F(MachineTest, BatteryPropertyFaults) {
  kern_return_t status = -1;
  auto d = batteryProperties(&status);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<bool>(d->entries.at("IsCharging").value));
  EXPECT_TRUE(std::holds_alternative<bool>(d->entries.at("ExternalConnected").value));

  ASSERT_EQ(m().setFault("properties-fail"), "");
  EXPECT_FALSE(batteryProperties(&status));
  EXPECT_EQ(status, kIOReturnError);
  m().clearFaults();

  ASSERT_EQ(m().setFault("properties-null"), "");
  EXPECT_FALSE(batteryProperties(&status)) << "success without an object";
  EXPECT_EQ(status, 0);
  m().clearFaults();

  ASSERT_EQ(m().setFault("properties-non-text-keys"), "");
  EXPECT_TRUE(batteryProperties(&status)->nonTextKeys);
  m().clearFaults();

  ASSERT_EQ(m().setFault("property-missing", "IsCharging"), "");
  ASSERT_EQ(m().setFault("property-type", "ExternalConnected"), "");
  d = batteryProperties(&status);
  EXPECT_EQ(d->entries.count("IsCharging"), 0u);
  EXPECT_TRUE(std::holds_alternative<std::string>(d->entries.at("ExternalConnected").value));
  EXPECT_EQ(m().outstandingObjects(), 0);
}

// The first power source's description, as the hardware layer finds it.
struct Source {
  bool list = false;  // the list is an array
  size_t count = 0;
  std::optional<PropertyDictionary> description;
};

Source firstSource() {
  Source s;
  CFTypeRef blob = IOPSCopyPowerSourcesInfo();
  if (blob == nullptr) return s;
  CFTypeRef list = IOPSCopyPowerSourcesList(blob);
  if (list != nullptr) {
    if (const auto* a = std::get_if<PropertyArray>(&list->value)) {
      s.list = true;
      s.count = a->size();
      if (!a->empty()) {
        CFTypeRef d = IOPSGetPowerSourceDescription(blob, &a->front());
        if (d != nullptr) {
          if (const auto* dict = std::get_if<PropertyDictionary>(&d->value)) s.description = *dict;
        }
      }
    }
    CFRelease(list);
  }
  CFRelease(blob);
  return s;
}

int64_t entry(const Source& s, const char* name) {
  return std::get<int64_t>(s.description->entries.at(name).value);
}

TEST_F(MachineTest, PowerSourceFaults) {
  Source s = firstSource();
  ASSERT_TRUE(s.description);
  EXPECT_EQ(entry(s, "Current Capacity"), 70);
  EXPECT_EQ(entry(s, "Max Capacity"), 100);

  ASSERT_EQ(m().setFault("capacity", "1/200"), "");
  s = firstSource();
  EXPECT_EQ(entry(s, "Current Capacity"), 1);
  EXPECT_EQ(entry(s, "Max Capacity"), 200);
  ASSERT_EQ(m().setFault("capacity", "-3"), "");
  EXPECT_EQ(entry(firstSource(), "Current Capacity"), -3);
  m().clearFaults();

  ASSERT_EQ(m().setFault("power-list-empty"), "");
  s = firstSource();
  EXPECT_TRUE(s.list);
  EXPECT_EQ(s.count, 0u);
  m().clearFaults();

  ASSERT_EQ(m().setFault("power-list-type"), "");
  EXPECT_FALSE(firstSource().list);
  m().clearFaults();

  ASSERT_EQ(m().setFault("description-type"), "");
  EXPECT_FALSE(firstSource().description);
  m().clearFaults();

  ASSERT_EQ(m().setFault("property-missing", "Max Capacity"), "");
  EXPECT_EQ(firstSource().description->entries.count("Max Capacity"), 0u);
  m().clearFaults();

  ASSERT_EQ(m().setFault("power-info-missing"), "");
  EXPECT_EQ(IOPSCopyPowerSourcesInfo(), nullptr);
  EXPECT_EQ(m().outstandingObjects(), 0);
}

TEST_F(MachineTest, BadFaultValuesAreRefusedAndChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"bogus", ""},
      {"current", "abc"},
      {"current", ""},
      {"info-result", "AC-W:0"},
      {"info-result", "256"},
      {"missing-key", "TOOLONG"},
      {"acw", "-1"},
      {"capacity", "1/x"},
      {"call-status", "B0AC:7:0xe00002bc"},
      {"call-status", "0"},
      {"readback-mismatch", "yes"},
      {"negotiation-reads", "-1"},
  };
  Smc smc;
  for (const auto& [name, value] : bad) {
    EXPECT_NE(m().setFault(name, value), "") << name << " " << value;
  }
  EXPECT_TRUE(m().state()["faults"].empty());
  EXPECT_EQ(smc.info("AC-W").result, 0);
}

TEST_F(MachineTest, CountersAndPrivilege) {
  Smc smc;
  smc.read("B0AC");  // info, then info + read
  smc.write("CH0I", 1);
  ASSERT_EQ(m().setFault("write-result", "CH0I:0x86"), "");
  smc.write("CH0I", 0);
  EXPECT_EQ(m().calls("B0AC", 9), 1u);
  EXPECT_EQ(m().calls("B0AC", 5), 1u);
  EXPECT_EQ(m().calls("CH0I", 6), 2u) << "every call counts, refused or not";
  EXPECT_EQ(m().calls("CH0I", 5), 0u);
  EXPECT_EQ(m().totalCalls(), 4u);

  MachineOptions user;
  user.privileged = false;
  make(user);
  Smc plain;
  kern_return_t st = 0;
  plain.write("CH0I", 1, &st);
  EXPECT_EQ(st, kIOReturnNotPrivileged);
  EXPECT_TRUE(m().inputEnabled());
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
    Smc smc;
    Block in, out;
    in.key = fourcc(c.key.c_str());
    in.data_size = c.size;
    in.command = kSmcWriteBytes;
    in.bytes[0] = 1;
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
  struct Case {
    std::string what;
    std::string fault, value;
    std::string key;
    std::optional<uint32_t> size;  // absent: as the information call gave it
    std::optional<std::string> type;
    uint8_t result;
  };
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
    Smc smc;
    Block info = smc.info(c.key.c_str());
    ASSERT_EQ(info.result, 0) << c.what;
    Block in, out;
    in.key = fourcc(c.key.c_str());
    in.data_size = info.data_size;
    in.data_type = info.data_type;
    in.data_attributes = info.data_attributes;
    std::memcpy(in.padding, info.padding, sizeof in.padding);
    if (c.size) in.data_size = *c.size;
    if (c.type) in.data_type = fourcc(c.type->c_str());
    in.command = kSmcReadBytes;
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
  Smc smc;
  smc.info("ZZZ0");
  constexpr int kNames = 20000;
  for (int i = 0; i < kNames; ++i) {
    Block in, out;
    in.key = 0x51000000u | static_cast<uint32_t>(i);  // "Q" and three bytes
    in.command = i % 2 == 0 ? kSmcReadBytes : kSmcReadKeyInfo;
    smc.call(in, &out);
    ASSERT_EQ(out.result, 0x84);
  }
  smc.read("AC-W");
  EXPECT_LE(m().countedKeys(), 300u) << "capped, not one counter per name";
  EXPECT_EQ(m().totalCalls(), kNames + 3u) << "every call still in the total";
  EXPECT_EQ(m().calls("ZZZ0", 9), 1u) << "counted by name before the cap";
  EXPECT_EQ(m().calls("AC-W", 9), 1u) << "the machine's own keys always by name";
  EXPECT_EQ(m().calls("AC-W", 5), 1u);
}

TEST_F(MachineTest, PlatformObjectsAreCountedUntilReleased) {
  {
    Smc smc;  // iterator and service released by the open sequence
    EXPECT_EQ(m().outstandingObjects(), 0);
  }
  MatchingDictionary* matching = IOServiceMatching("AppleSMC");
  EXPECT_EQ(m().outstandingObjects(), 1) << "until a matching call consumes it";
  io_iterator_t it = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(0, matching, &it), 0);
  EXPECT_EQ(m().outstandingObjects(), 1) << "the iterator";
  io_service_t service = IOIteratorNext(it);
  EXPECT_EQ(IOIteratorNext(it), 0u) << "one SMC";
  EXPECT_EQ(m().outstandingObjects(), 2);
  EXPECT_EQ(IOObjectRelease(it), 0);
  EXPECT_EQ(IOObjectRelease(service), 0);
  EXPECT_EQ(IOObjectRelease(service), kIOReturnBadArgument) << "a second release";
  EXPECT_EQ(m().outstandingObjects(), 0);

  CFTypeRef blob = IOPSCopyPowerSourcesInfo();
  CFTypeRef list = IOPSCopyPowerSourcesList(blob);
  CFTypeRef description =
      IOPSGetPowerSourceDescription(blob, &std::get<PropertyArray>(list->value).front());
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(m().outstandingObjects(), 2) << "the description belongs to the snapshot";
  CFRelease(description);
  EXPECT_EQ(m().invalidReleases(), 1);
  CFRelease(list);
  CFRelease(blob);
  CFRelease(blob);
  EXPECT_EQ(m().outstandingObjects(), 0);
  EXPECT_EQ(m().invalidReleases(), 2);
}

TEST_F(MachineTest, ClosedOrNullConnectionIsNotOpen) {
  Block in, out;
  size_t size = sizeof(smc_params);
  EXPECT_EQ(IOConnectCallStructMethod(0, kSmcSelector, &in, sizeof(smc_params), &out, &size),
            kIOReturnNotOpen);
  io_connect_t conn;
  {
    Smc smc;
    conn = smc.conn;
  }
  EXPECT_EQ(IOConnectCallStructMethod(conn, kSmcSelector, &in, sizeof(smc_params), &out, &size),
            kIOReturnNotOpen);
  EXPECT_EQ(IOServiceClose(conn), kIOReturnNotOpen);
  EXPECT_EQ(m().totalCalls(), 0u);
}

TEST_F(MachineTest, HistoryRecordsInputPlugAndSleep) {
  Smc smc;
  pass(1);
  smc.write("CH0I", 1);
  pass(2);
  m().unplug();
  m().plug();
  smc.write("CH0I", 0);
  m().announceSleep();  // no power clients: asleep at once
  pass(3);
  m().announceWake();
  std::vector<std::string> events;
  std::vector<double> times;
  nlohmann::json history = m().history();
  for (const auto& e : history["events"]) {
    events.push_back(e["event"]);
    times.push_back(e["t"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"input-off", "flow-off", "unplug", "plug", "input-on",
                                              "sleep", "flow-on", "wake"}));
  EXPECT_EQ(times[0], 1001);
  EXPECT_EQ(times[1], 1001.5) << "the lag";
  EXPECT_EQ(times[6], 1003.5) << "the switch lands while asleep, at its own moment";
  EXPECT_EQ(times[7], 1006);
  EXPECT_TRUE(history["events"][5]["inputEnabled"].get<bool>());
}

// ---- Power messages in-process ---------------------------------------------

struct Received {
  std::vector<uint32_t> types;
  bool acknowledgedDuringWillSleep = true;
  Machine* machine = nullptr;
  io_connect_t port = 0;
  bool answer = true;
};
Received* received = nullptr;

void onPower(void*, io_service_t, natural_t type, void* argument) {
  received->types.push_back(type);
  if (type == kIOMessageSystemWillSleep) {
    received->acknowledgedDuringWillSleep = received->machine->sleepAcknowledged();
  }
  if (received->answer && (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep)) {
    IOAllowPowerChange(received->port, reinterpret_cast<intptr_t>(argument));
  }
}

TEST_F(MachineTest, SleepWaitsForEveryAcknowledgement) {
  Received r;
  r.machine = &m();
  received = &r;
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  r.port = IORegisterForSystemPower(nullptr, &port, onPower, &notifier);
  ASSERT_NE(r.port, 0u);
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(port);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(m().state()["powerClients"], 1);

  m().setInput(false);
  m().announceSleep();
  EXPECT_FALSE(m().asleep());
  source->onReadable();  // can-sleep, acknowledged; will-sleep follows
  EXPECT_FALSE(m().asleep());
  source->onReadable();  // will-sleep
  EXPECT_FALSE(r.acknowledgedDuringWillSleep);
  EXPECT_TRUE(m().sleepAcknowledged());
  EXPECT_TRUE(m().asleep());
  EXPECT_FALSE(m().state()["lastSleep"]["inputEnabledAtSleep"].get<bool>());

  m().announceWake();
  source->onReadable();
  source->onReadable();
  EXPECT_EQ(r.types,
            (std::vector<uint32_t>{kIOMessageCanSystemSleep, kIOMessageSystemWillSleep,
                                   kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn}));
  EXPECT_FALSE(m().asleep());

  // A client that never answers holds the sleep for 30 s, then counts as missing.
  r.answer = false;
  m().announceSleep();
  source->onReadable();
  pass(29);
  m().pumpSleep();
  EXPECT_FALSE(m().asleep());
  pass(2);
  m().pumpSleep();  // gives up on can-sleep, sends will-sleep
  source->onReadable();
  pass(31);
  m().pumpSleep();
  EXPECT_TRUE(m().asleep());
  EXPECT_FALSE(m().sleepAcknowledged());
  EXPECT_EQ(m().state()["lastSleep"]["missing"].size(), 2u);
  m().announceWake();
  received = nullptr;
}

TEST_F(MachineTest, RegistrationFault) {
  ASSERT_EQ(m().setFault("power-registration-fail"), "");
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  EXPECT_EQ(IORegisterForSystemPower(nullptr, &port, onPower, &notifier), 0u);
}

TEST_F(MachineTest, MachineGoneEndsTheNotificationSource) {
  Received r;
  r.machine = &m();
  received = &r;
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  r.port = IORegisterForSystemPower(nullptr, &port, onPower, &notifier);
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(port);
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  make();  // the old machine is gone: its end of the channel closes
  EXPECT_EQ(mainRunLoop().runOnce(1.0), 1);
  EXPECT_EQ(source->fd, -1);
  EXPECT_EQ(mainRunLoop().runOnce(0.05), 0) << "the source left the run loop";
  EXPECT_TRUE(r.types.empty());
  received = nullptr;
}

}  // namespace
}  // namespace sim
