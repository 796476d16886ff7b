// The machine model through the platform calls a helper process makes: SMC
// answers in their byte encodings, physics on a test clock, faults, counters,
// privilege and object accounting.
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/iokit.h"

namespace sim {
namespace {

// The SMC parameter block as a helper fills it (offsets of the driver's
// 80-byte structure).
struct Block {
  uint8_t b[80] = {};
  uint32_t u32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
  }
  void set32(size_t at, uint32_t v) { std::memcpy(b + at, &v, 4); }
  uint8_t result() const { return b[40]; }
};

uint32_t fourcc(const char* s) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// Opens the SMC the way the shim does and offers info/read/write.
class Smc {
 public:
  Smc() {
    io_iterator_t it = 0;
    status = IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("AppleSMC"), &it);
    if (status != 0) return;
    io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    if (service == 0) {
      status = kIOReturnNotFound;
      return;
    }
    status = IOServiceOpen(service, mach_task_self(), 0, &conn);
    IOObjectRelease(service);
  }
  ~Smc() {
    if (conn != 0) IOServiceClose(conn);
  }

  kern_return_t call(const Block& in, Block* out) {
    size_t size = sizeof out->b;
    return IOConnectCallStructMethod(conn, 2, in.b, sizeof in.b, out->b, &size);
  }
  Block info(const char* key, kern_return_t* st = nullptr) {
    Block in, out;
    in.set32(0, fourcc(key));
    in.b[42] = 9;
    kern_return_t s = call(in, &out);
    if (st) *st = s;
    return out;
  }
  Block read(const char* key, kern_return_t* st = nullptr) {
    Block i = info(key);
    Block in, out;
    in.set32(0, fourcc(key));
    std::memcpy(in.b + 28, i.b + 28, 12);
    in.b[42] = 5;
    kern_return_t s = call(in, &out);
    if (st) *st = s;
    return out;
  }
  Block write(const char* key, uint8_t value, kern_return_t* st = nullptr) {
    Block in, out;
    in.set32(0, fourcc(key));
    in.set32(28, 1);
    in.b[42] = 6;
    in.b[48] = value;
    kern_return_t s = call(in, &out);
    if (st) *st = s;
    return out;
  }
  int16_t si16(const char* key) {
    Block r = read(key);
    return int16_t(uint16_t(r.b[48] | r.b[49] << 8));
  }
  float flt(const char* key) {
    Block r = read(key);
    float f;
    std::memcpy(&f, r.b + 48, 4);
    return f;
  }

  kern_return_t status = 0;
  io_connect_t conn = 0;
};

struct Clock {
  double t = 1000;
  std::function<double()> fn() {
    return [this] { return t; };
  }
};

TEST(MachineSmc, KeysAnswerInTheirEncodings) {
  Clock clock;
  Machine m({}, clock.fn());
  ScopedMachine use(m);
  Smc smc;
  ASSERT_EQ(smc.status, 0);

  Block acw = smc.info("AC-W");
  EXPECT_EQ(acw.result(), 0);
  EXPECT_EQ(acw.u32(28), 1u);

  Block b0ac = smc.info("B0AC");
  EXPECT_EQ(b0ac.u32(28), 2u);
  EXPECT_EQ(b0ac.u32(32), fourcc("si16"));
  EXPECT_GT(smc.si16("B0AC"), 1000) << "plugged and enabled at 70 %: charging";

  Block pdtr = smc.info("PDTR");
  EXPECT_EQ(pdtr.u32(28), 4u);
  EXPECT_EQ(pdtr.u32(32), fourcc("flt "));
  EXPECT_GT(smc.flt("PDTR"), 11.0f);

  EXPECT_EQ(smc.read("CH0I").b[48], 0);
  EXPECT_EQ(smc.read("AC-W").b[48], 1);
  EXPECT_EQ(smc.info("CH0J").result(), 0x84) << "only the configured control key exists";
  EXPECT_EQ(smc.info("ZZZZ").result(), 0x84);
}

TEST(MachineSmc, Si16IsLittleEndianMilliamperes) {
  Clock clock;
  Machine m({}, clock.fn());
  ScopedMachine use(m);
  Smc smc;
  ASSERT_EQ(m.setFault("current", "-1.0"), "");
  Block r = smc.read("B0AC");
  EXPECT_EQ(r.b[48], 0x18);
  EXPECT_EQ(r.b[49], 0xFC);
  ASSERT_EQ(m.setFault("current-float"), "");
  Block i = smc.info("B0AC");
  EXPECT_EQ(i.u32(32), fourcc("flt "));
  EXPECT_EQ(i.u32(28), 4u);
  EXPECT_FLOAT_EQ(smc.flt("B0AC"), -1.0f);
}

}  // namespace
}  // namespace sim
