// The SMC user client's wire format: the 80-byte parameter block that
// IOConnectCallStructMethod carries both ways, its selector and command
// numbers, and the values of the adapter-control keys. The shim fills and
// reads these blocks; the simulated SMC answers them; both take the layout
// from here so that the two sides cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

// The driver's parameter block: 80 bytes, little-endian host layout.
struct smc_params {
  uint32_t key;             // 0: key code, first character in the top byte
  uint8_t reserved0[24];    // 4
  uint32_t data_size;       // 28: value size (out of 9; in of 5 and 6)
  uint32_t data_type;       // 32: type code, packed like a key ("si16", "flt ")
  uint8_t data_attributes;  // 36
  uint8_t padding[3];       // 37: carried along with the attributes
  uint8_t result;           // 40: SMC result byte of the reply; 0 = success
  uint8_t reserved1;        // 41
  uint8_t command;          // 42: 9 key info, 5 read bytes, 6 write bytes
  uint8_t reserved2[5];     // 43
  uint8_t bytes[32];        // 48: value bytes
};
static_assert(sizeof(smc_params) == 80, "the SMC parameter block is 80 bytes");
static_assert(offsetof(smc_params, data_size) == 28 && offsetof(smc_params, data_type) == 32 &&
                  offsetof(smc_params, data_attributes) == 36 &&
                  offsetof(smc_params, result) == 40 && offsetof(smc_params, command) == 42 &&
                  offsetof(smc_params, bytes) == 48,
              "the driver reads the block by these offsets");

// IOConnectCallStructMethod's selector for an SMC exchange.
inline constexpr uint32_t kSmcSelector = 2;

// The block's command byte.
inline constexpr uint8_t kSmcReadKeyInfo = 9;
inline constexpr uint8_t kSmcReadBytes = 5;
inline constexpr uint8_t kSmcWriteBytes = 6;

// One-byte values of the adapter-control keys. 0 lets the input through on
// every key; "CH0I" and "CH0J" switch it off with 1, "CHIE" with 8, and
// "CHIE" reads 16 for a moment after a switch while the adapter negotiates.
inline constexpr uint8_t kSmcInputOn = 0;
inline constexpr uint8_t kSmcInputOff = 1;
inline constexpr uint8_t kSmcChieInputOff = 8;
inline constexpr uint8_t kSmcChieNegotiating = 16;
