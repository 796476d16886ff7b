// state.json as the daemon's controller loads it at start-up. Whatever the
// file holds (an older writer's form, a torn disk block, a hand edit), the
// controller must come up: with exactly the cycle the file describes when it
// is a readable Cycle, with the default cycle otherwise, awake either way;
// the cycle it holds must be savable again and must survive its own JSON
// form; and its first steps must keep the input on whenever the cycle
// records an error, has automation off or is asleep.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "controller/controller.h"
#include "fuzz/fuzz_support.h"
#include "mac/smc_hardware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnelle;
  fuzz::World& w = fuzz::world();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream file(w.store.stateURL, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  Cycle expected;
  try {
    expected = decode<Cycle>(bytes);
  } catch (const DecodeError&) {
    expected = Cycle();
  }
  expected.wake();

  // Half the inputs run with a fresh watchdog heartbeat, so that a loaded
  // battery phase really switches the input off.
  if (size % 2) {
    write(w.now - 1, w.store.watchdogURL);
  } else {
    write(0.0, w.store.watchdogURL);
  }
  w.machine->setInput(true);

  const std::unique_ptr<Hardware> hardware = openSmcHardware();
  Controller controller(*hardware, w.store, w.clock);
  if (!(controller.status().cycle == expected))
    fuzz::violated("the loaded cycle is not the file's");

  std::string saved;
  try {
    saved = encoder.encode(controller.status().cycle);
  } catch (const EncodeError&) {
    fuzz::violated("a loaded cycle has no JSON form, so it could never be saved");
  }
  if (!(decode<Cycle>(saved) == controller.status().cycle)) {
    fuzz::violated("a loaded cycle does not survive its own JSON form");
  }

  for (int step = 0; step < 3; ++step) {
    controller.tick();
    const Cycle& c = controller.status().cycle;
    if ((c.error || !c.settings.enabled || c.sleeping) && !w.machine->inputEnabled()) {
      fuzz::violated("the input is off although the cycle asks for normal charging");
    }
    // Time only moves forward, across inputs too, as the model expects.
    w.now += 1;
  }
  return 0;
}
