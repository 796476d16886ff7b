// Test helper: opens the SMC through the platform calls exactly as the shim
// does and makes single info/read/write calls, so the machine's answers can
// be checked byte by byte without the shim.
#pragma once

#include <cstdint>
#include <cstring>

#include "iokit/iokit.h"
#include "iokit/smc_block.h"

namespace sim::test {

// The SMC parameter block, zero-filled from the start as a helper fills it.
struct Block : smc_params {
  Block() : smc_params{} {}
};

inline uint32_t fourcc(const char* s) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// Opens the SMC the way the shim does and offers info/read/write.
class SmcUserClient {
 public:
  SmcUserClient() {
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
  ~SmcUserClient() {
    if (conn != 0) IOServiceClose(conn);
  }

  kern_return_t call(const Block& in, Block* out) {
    size_t size = sizeof(smc_params);
    return IOConnectCallStructMethod(conn, kSmcSelector, static_cast<const smc_params*>(&in),
                                     sizeof(smc_params), static_cast<smc_params*>(out), &size);
  }
  Block info(const char* key, kern_return_t* st = nullptr) {
    Block in, out;
    in.key = fourcc(key);
    in.command = kSmcReadKeyInfo;
    kern_return_t s = call(in, &out);
    if (st) *st = s;
    return out;
  }
  Block read(const char* key, kern_return_t* st = nullptr) {
    Block i = info(key);
    Block in, out;
    in.key = fourcc(key);
    in.data_size = i.data_size;
    in.data_type = i.data_type;
    in.data_attributes = i.data_attributes;
    std::memcpy(in.padding, i.padding, sizeof in.padding);
    in.command = kSmcReadBytes;
    kern_return_t s = call(in, &out);
    if (st) *st = s;
    return out;
  }
  Block write(const char* key, uint8_t value, kern_return_t* st = nullptr) {
    Block in, out;
    in.key = fourcc(key);
    in.data_size = 1;
    in.command = kSmcWriteBytes;
    in.bytes[0] = value;
    kern_return_t s = call(in, &out);
    if (st) *st = s;
    return out;
  }
  int16_t si16(const char* key) {
    Block r = read(key);
    return int16_t(uint16_t(r.bytes[0] | r.bytes[1] << 8));
  }
  float flt(const char* key) {
    Block r = read(key);
    float f;
    std::memcpy(&f, r.bytes, 4);
    return f;
  }

  kern_return_t status = 0;
  io_connect_t conn = 0;
};

}  // namespace sim::test
