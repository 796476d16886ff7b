// varnelle-floor: the cost floor of a control step as a process of its own,
// run beside the daemon against the same machine so that both pay the same
// transport. It takes the machine by the daemon's own rule (backends.h): the
// simulated Mac behind its socket, or the one kernel battery that offers
// force-discharge, whose firmware thresholds it then reads too. Takes a step
// every INTERVAL seconds (like the daemon's one-second timer) for STEPS
// steps, then prints one JSON line with how many threshold attributes it
// found and the CPU time it used per step. Standard error names the machine.
//
//   varnelle-floor [STEPS [INTERVAL]]     defaults: run until killed, 1.0 s
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "backends/backends.h"
#include "bench/floor.h"
#include "files/files.h"

namespace {
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  const long steps = argc > 1 ? std::atol(argv[1]) : -1;
  const double interval = argc > 2 ? std::atof(argv[2]) : 1.0;
  try {
    const varnelle::StateStore store;
    const std::unique_ptr<varnelle::Hardware> hw = varnelle::openHardware().hardware;
    const std::optional<varnelle::ChargeThresholds> held = hw->thresholds();
    const int thresholdsFound =
        held ? int(held->start.has_value()) + int(held->end.has_value()) : 0;
    const bool enabled = hw->adapter();
    // Says which machine the floor took, for the benchmark's log.
    std::fprintf(stderr, "varnelle-floor: %s, %d of 2 charge threshold attributes\n",
                 hw->machine().c_str(), thresholdsFound);
    const double start = cpuSeconds();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    long done = 0;
    for (; steps < 0 || done < steps; ++done) {
      bench::floorStep(*hw, store, enabled);
      const long ns = static_cast<long>(interval * 1e9);
      next.tv_nsec += ns % 1000000000;
      next.tv_sec += ns / 1000000000 + next.tv_nsec / 1000000000;
      next.tv_nsec %= 1000000000;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    const double used = cpuSeconds() - start;
    std::printf("{\"thresholds\":%d,\"steps\":%ld,\"cpuSeconds\":%.6f,\"cpuPerStepUs\":%.2f}\n",
                thresholdsFound, done, used, done ? used / static_cast<double>(done) * 1e6 : 0.0);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "varnelle-floor: %s\n", error.what());
    return 1;
  }
}
