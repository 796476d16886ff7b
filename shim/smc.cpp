// The SMC half of the shim: one connection per process to the AppleSMC user
// client, the driver's two-step key read, and the adapter-control and
// measurement keys built on it. Every function answers with a code (see
// shim.h); nothing here throws, logs, allocates, waits or retries, so the
// layer above alone decides what a failure means.
#include <cstring>

#include "shim/shim.h"

io_connect_t connection = 0;

namespace {

// By SmcByteKey and SmcMeasurement (shim.h).
constexpr const char* kByteKeys[] = {"CH0I", "CH0J", "CHIE", "AC-W"};
constexpr const char* kMeasureKeys[] = {"B0AC", "PDTR"};

// The value that switches the adapter input off through a control key.
uint8_t offValue(int32_t index) {
  return index == kKeyChie ? kSmcChieInputOff : kSmcInputOff;
}

// The SMC's verdict on an exchange that the platform carried out.
int32_t resultCode(const smc_params& output) {
  return output.result == 0 ? 0 : 1000 + static_cast<int32_t>(output.result);
}

// The driver's description of key `name` (size, type, attributes) into
// `output`, asked with `input`, which the read call then reuses.
kern_return_t askKeyInfo(const char* name, smc_params& input, smc_params& output) {
  input = smc_params{};
  input.key = keycode(name);
  input.command = kSmcReadKeyInfo;
  return smc_call(connection, &input, &output);
}

}  // namespace

kern_return_t smc_main_port(mach_port_t* port) {
  return IOMainPort(MACH_PORT_NULL, port);
}

kern_return_t smc_open(io_connect_t* handle) {
  mach_port_t mainPort = 0;
  kern_return_t status = smc_main_port(&mainPort);
  if (status != kIOReturnSuccess) return status;

  MatchingDictionary* matching = IOServiceMatching("AppleSMC");
  if (matching == nullptr) return kIOReturnNoMemory;

  io_iterator_t iterator = 0;
  status = IOServiceGetMatchingServices(mainPort, matching, &iterator);
  if (status != kIOReturnSuccess) return status;

  // The iterator is released before the service is examined, so that no path
  // below can forget it.
  io_service_t service = IOIteratorNext(iterator);
  IOObjectRelease(iterator);
  if (service == 0) return kIOReturnNotFound;

  status = IOServiceOpen(service, mach_task_self(), 0, handle);
  IOObjectRelease(service);
  return status;
}

kern_return_t smc_close(io_connect_t handle) {
  return IOServiceClose(handle);
}

kern_return_t smc_call(io_connect_t handle, const smc_params* input, smc_params* output) {
  std::memset(output, 0, sizeof(smc_params));
  size_t outputSize = sizeof(smc_params);
  return IOConnectCallStructMethod(handle, kSmcSelector, input, sizeof(smc_params), output,
                                   &outputSize);
}

uint32_t keycode(const char* name) {
  // Stops at a terminating NUL so that a short name cannot read past its end;
  // real key names are always four characters.
  uint32_t code = 0;
  bool ended = false;
  for (int i = 0; i < 4; ++i) {
    if (!ended && name[i] == '\0') ended = true;
    code = (code << 8) | (ended ? 0u : static_cast<uint8_t>(name[i]));
  }
  return code;
}

int32_t readkey(const char* name, uint8_t* destination, uint32_t* size) {
  smc_params input{};
  smc_params output{};
  kern_return_t status = askKeyInfo(name, input, output);
  if (status != kIOReturnSuccess) return status;
  if (int32_t code = resultCode(output)) return code;

  const uint32_t valueSize = output.data_size;
  if (valueSize == 0 || valueSize > sizeof(output.bytes)) return -2;

  // The driver wants its own description of the key back on the read call:
  // size, type, attributes and the three bytes that travel with them.
  input.data_size = output.data_size;
  input.data_type = output.data_type;
  input.data_attributes = output.data_attributes;
  std::memcpy(input.padding, output.padding, sizeof(input.padding));
  *size = valueSize;
  input.command = kSmcReadBytes;

  status = smc_call(connection, &input, &output);
  if (status != kIOReturnSuccess) return status;
  if (int32_t code = resultCode(output)) return code;

  std::memcpy(destination, output.bytes, valueSize);
  return 0;
}

int32_t vn_open() {
  // A failed open leaves `connection` as it was; only a handle the driver
  // actually granted is kept.
  io_connect_t handle = 0;
  kern_return_t status = smc_open(&handle);
  if (status != kIOReturnSuccess) return status;
  connection = handle;
  return 0;
}

void vn_close() {
  if (connection != 0) smc_close(connection);
  connection = 0;
}

int32_t vn_read(int32_t index, uint32_t* value) {
  if (index < kKeyCh0i || index > kKeyAdapterConnected) return -1;
  uint8_t buffer[32];
  uint32_t size = 0;
  if (int32_t code = readkey(kByteKeys[index], buffer, &size)) return code;
  if (size != 1) return -2;
  *value = buffer[0];
  return 0;
}

int32_t vn_adapter(int32_t enable) {
  int32_t index = kKeyCh0i;
  uint32_t current = 0;
  while (index < kControlKeyCount && vn_read(index, &current) != 0) ++index;
  if (index == kControlKeyCount) return -5;

  // A value we do not know (CHIE's 16 while negotiating, or anything else)
  // means the SMC is in a state we must not overwrite blindly.
  const uint8_t off = offValue(index);
  if (current != kSmcInputOn && current != off) return -3;

  const uint8_t wanted = enable != 0 ? kSmcInputOn : off;
  smc_params input{};
  smc_params output{};
  input.key = keycode(kByteKeys[index]);
  input.command = kSmcWriteBytes;
  input.data_size = 1;
  input.bytes[0] = wanted;
  kern_return_t status = smc_call(connection, &input, &output);
  if (status != kIOReturnSuccess) return status;
  if (int32_t code = resultCode(output)) return code;

  uint32_t readBack = 0;
  if (int32_t code = vn_read(index, &readBack)) return code;
  return readBack == wanted ? 0 : -4;
}

int32_t vn_measure(int32_t index, float* value) {
  if (index < kMeasureBatteryCurrent || index > kMeasureInputPower) return -1;
  const char* name = kMeasureKeys[index];

  // readkey does not hand out the type, so the key's description is asked
  // for once more here; its result byte means "no such measurement" (-2).
  smc_params input{};
  smc_params output{};
  kern_return_t status = askKeyInfo(name, input, output);
  if (status != kIOReturnSuccess) return status;
  if (output.result != 0) return -2;
  const uint32_t type = output.data_type;

  uint8_t buffer[32];
  uint32_t size = 0;
  if (int32_t code = readkey(name, buffer, &size)) return code;

  if (index == kMeasureBatteryCurrent && size == 2 && type == keycode("si16")) {
    const auto milliamperes = static_cast<int16_t>(static_cast<uint16_t>(buffer[0]) |
                                                   static_cast<uint16_t>(buffer[1]) << 8);
    *value = static_cast<float>(milliamperes) / 1000.0f;
    return 0;
  }
  if (size == 4 && type == keycode("flt ")) {
    std::memcpy(value, buffer, sizeof(float));
    return 0;
  }
  return -2;
}
