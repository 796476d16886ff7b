// Test helper: opens the SMC through the platform calls exactly as the shim
// does and makes single info/read/write calls, so the machine's answers can
// be checked byte by byte without the shim.
#pragma once

#include <cstdint>
#include <cstring>

#include "iokit.h"

namespace sim::test {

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

inline uint32_t fourcc(const char* s) {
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

}  // namespace sim::test
