// What the fuzz targets share: a private state directory on tmpfs, the
// in-process machine model at a fixed model time, and a fixed wall clock, so
// that one input always takes the same path. Set up once per fuzzing process
// (libFuzzer runs every input in the same process).
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include "files/files.h"
#include "files/state_store.h"
#include "iokit/testing/scoped_transport.h"
#include "policy/clock.h"
#include "sim/machine.h"

namespace fuzz {

// A wall-clock time every target works at.
inline constexpr double kNow = 1765700000.25;

// The world's wall clock: `now`, wherever a target has moved it.
class WorldClock final : public varnelle::Clock {
 public:
  explicit WorldClock(const double& now) : now_(now) {}
  double now() const override { return now_; }

 private:
  const double& now_;
};

// A new directory on tmpfs; aborts when none can be made.
inline std::string madeDirectory() {
  char pattern[] = "/dev/shm/varnelle-fuzz.XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) abort();
  return made;
}

struct World {
  double now = kNow;
  const varnelle::StateStore store{madeDirectory()};
  const WorldClock clock{now};
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<pf::ScopedTransport> use;

  World() {
    machine =
        std::make_unique<sim::Machine>(sim::MachineOptions{.percent = 60}, [this] { return now; });
    use = std::make_unique<pf::ScopedTransport>(*machine);
  }
};

// The one world of this process; its directory is left to the tmpfs.
inline World& world() {
  static World* w = new World();
  return *w;
}

// A fault found: say what was violated, then abort so libFuzzer keeps the
// input as a crash.
[[noreturn]] inline void violated(const char* what) {
  fprintf(stderr, "\nINVARIANT VIOLATED: %s\n", what);
  abort();
}

}  // namespace fuzz
