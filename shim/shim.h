// The shim: plain functions with 32-bit integer results between the helper
// and the IOKit stand-in (SMC keys, power notifications). They never throw,
// log or allocate; every outcome is a code that the layer above turns into a
// message.
//
// Codes: 0 success; small negative numbers for the shim's own failures (per
// function below); 1000 + r when the SMC answered with the non-zero result
// byte r (1001..1255); any other value is the failing platform call's status,
// unchanged (IOKit statuses read as negative signed numbers).
//
// All calls come from one thread per process (the main thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "iokit/iokit.h"
#include "iokit/smc_block.h"

// ---- SMC transport ---------------------------------------------------------

// The parameter block, its selector and command numbers: smc_block.h.

// The process's SMC connection; 0 when not open. Written only by vn_open and
// vn_close.
extern io_connect_t connection;

kern_return_t smc_main_port(mach_port_t* port);
// Opens a user client on the first "AppleSMC" service. Releases the iterator
// and service on every path. No service: 0xe00002f0.
kern_return_t smc_open(io_connect_t* handle);
kern_return_t smc_close(io_connect_t handle);
// Zero-fills `output`, then exchanges the two blocks with selector 2. The
// SMC's own verdict is in output->result; this returns the platform status.
kern_return_t smc_call(io_connect_t handle, const smc_params* input, smc_params* output);
// "AC-W" -> 0x41432D57: first character in the most significant byte.
uint32_t keycode(const char* name);
// Reads the whole value of `name` into `destination` (at least 32 bytes) and
// stores its size (already before the second driver call). -2 when the
// reported size is 0 or above 32 (no read made).
int32_t readkey(const char* name, uint8_t* destination, uint32_t* size);

int32_t vn_open();
void vn_close();

// ---- Adapter-control and measurement keys ----------------------------------

// The one-byte keys vn_read takes, by index: the adapter-control keys first,
// in the order vn_adapter tries them (the first that reads is the machine's
// control key), then the physical-connection signal.
enum SmcByteKey : int32_t {
  kKeyCh0i = 0,              // "CH0I"
  kKeyCh0j = 1,              // "CH0J"
  kKeyChie = 2,              // "CHIE": an off value of its own, negotiates after a switch
  kKeyAdapterConnected = 3,  // "AC-W"
};
inline constexpr int32_t kControlKeyCount = 3;

// The measurements vn_measure takes, by index.
enum SmcMeasurement : int32_t {
  kMeasureBatteryCurrent = 0,  // "B0AC": amperes
  kMeasureInputPower = 1,      // "PDTR": watts
};

// Reads one of the SmcByteKey keys. -1: index outside them (no call made);
// -2: value not exactly one byte.
int32_t vn_read(int32_t index, uint32_t* value);
// Switches the adapter input through the first control key that reads, and
// verifies by reading back. -5: no control key; -3: key holds an
// unrecognised value (nothing written); -4: read-back differs.
int32_t vn_adapter(int32_t enable);
// Reads one SmcMeasurement: the battery current ("B0AC", si16 mA or flt A)
// or the input power ("PDTR", flt only). -1: bad index; -2: non-zero result
// on the first info request, or an encoding that is not accepted.
int32_t vn_measure(int32_t index, float* value);

// ---- System power notifications ----------------------------------------------

// Registers `callback` for system sleep (1) and power-on (0) on the main run
// loop. 0 on success, -1 when the registration failed. Once per process.
int32_t vn_sleep_notifications(void (*callback)(int32_t));
// The same, reporting to `callback` with `context` (the registering
// object), as IORegisterForSystemPower's refcon does.
int32_t vn_sleep_notices(void (*callback)(void* context, int32_t event), void* context);
// No message reaches the callback registered with `context` after this
// (the registration itself lasts until the process ends); another
// context's is left as it is.
void vn_sleep_notices_end(void* context);
// The registration's interest callback: hands will-sleep (1) and has-powered-on
// (0) to the registered callback and acknowledges can-sleep and will-sleep,
// the will-sleep only after the callback has returned.
void powerEvent(void* refcon, io_service_t service, natural_t messageType, void* messageArgument);
