// One steady control step of the daemon (Controller::tick) against the
// in-process machine model, beside the cost floor of the same hardware calls
// and file operations (floor.h). Both run in the same binary, against the
// same model and the same state directory (on tmpfs), so their ratio is the
// controller's own overhead; "allocs" counts heap allocations per step,
// the model's included (the floor shows how many of those are the model's).
//
// These print figures; they never pass or fail.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/counting_new.h"
#include "bench/floor.h"
#include "controller/controller.h"
#include "files/files.h"
#include "iokit/testing/scoped_transport.h"
#include "mac/smc_hardware.h"
#include "sim/machine.h"

namespace {

// A state directory of its own on tmpfs, removed at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char pattern[] = "/dev/shm/varnelle-bench.XXXXXX";
    char* made = mkdtemp(pattern);
    path_ = made ? made : "/tmp";
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A machine plugged in at 60 % with automation on between 40 and 80: the
// cycle charges, the adapter stays on, nothing is written to the SMC and
// state.json stays as it is — the step every second of a normal day.
struct Steady {
  TemporaryDirectory dir;
  sim::Machine machine{sim::MachineOptions{.percent = 60}};
  pf::ScopedTransport use{machine};
  const varnelle::StateStore store{dir.path()};
};

void BM_ControllerTick(benchmark::State& state) {
  Steady steady;
  const std::unique_ptr<varnelle::Hardware> hw = varnelle::openSmcHardware();
  varnelle::Controller controller(*hw, steady.store, varnelle::systemClock());
  controller.handle(
      varnelle::Request::of(varnelle::Action::configure, varnelle::Settings{true, 80, 40, true}));
  for (int i = 0; i < 3; ++i) controller.tick();  // connection debounce settles
  const auto before = bench::allocations();
  for (auto _ : state) controller.tick();
  bench::reportAllocations(state, before);
  if (const auto& error = controller.status().cycle.error) state.SkipWithError(error->c_str());
}
BENCHMARK(BM_ControllerTick)->Unit(benchmark::kMicrosecond);

void BM_FloorStep(benchmark::State& state) {
  Steady steady;
  varnelle::SmcHardware hw;
  const auto before = bench::allocations();
  for (auto _ : state) bench::floorStep(hw, steady.store, true);
  bench::reportAllocations(state, before);
}
BENCHMARK(BM_FloorStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
