// Micro-benchmarks of the work a control step repeats every second: the
// charge cycle's decision and the JSON writer and reader for the records the
// daemon persists (Cycle) and answers with (Status). Each benchmark also
// reports the heap allocations it made per iteration, counted by the global
// operator new below, because a helper that runs every second of a laptop's
// life should not churn the heap for a decision over a handful of integers.
//
// These print figures; they never pass or fail.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/counting_new.h"
#include "policy/cycle.h"
#include "policy/json.h"

namespace varnelle {
namespace {

Settings automation() {
  return Settings{true, 80, 40, true};
}

Reading plugged(int64_t percent, double time) {
  Reading r;
  r.percent = percent;
  r.physical = true;
  r.adapterEnabled = true;
  r.charging = true;
  r.currentMA = 1500;
  r.externalUsable = true;
  r.inputMW = 28000;
  r.time = time;
  return r;
}

// A cycle in steady state: automation on, charger confirmed, charging; the
// common case of every tick.
void BM_CycleEvaluateSteady(benchmark::State& state) {
  Cycle cycle;
  cycle.configure(automation());
  Reading reading = plugged(60, 1000);
  double now = 1000;
  cycle.evaluate(reading, now);
  const auto before = bench::allocations();
  for (auto _ : state) {
    now += 1;
    benchmark::DoNotOptimize(cycle.evaluate(reading, now));
  }
  bench::reportAllocations(state, before);
}
BENCHMARK(BM_CycleEvaluateSteady);

// A charge that crosses both bounds and a charger that bounces: every branch
// of the decision, the debounce and the phase changes.
void BM_CycleEvaluateCycling(benchmark::State& state) {
  Cycle cycle;
  cycle.configure(automation());
  double now = 1000;
  int64_t percent = 40;
  int step = 1;
  uint64_t i = 0;
  const auto before = bench::allocations();
  for (auto _ : state) {
    now += 0.5;
    percent += step;
    if (percent >= 85 || percent <= 35) step = -step;
    Reading reading = plugged(percent, now);
    reading.physical = (++i % 64) > 3;  // a short unplug every 64 steps
    benchmark::DoNotOptimize(cycle.evaluate(reading, now));
  }
  bench::reportAllocations(state, before);
}
BENCHMARK(BM_CycleEvaluateCycling);

Cycle typicalCycle() {
  Cycle cycle;
  cycle.configure(automation());
  cycle.phase = Phase::battery;
  cycle.connected = true;
  cycle.candidateSince = 1765700000.25;
  return cycle;
}

Status typicalStatus() {
  Status status;
  status.cycle = typicalCycle();
  status.reading = plugged(64, 1765700012.125);
  status.message = "Running on battery — charger connected. Waiting until 40%";
  status.updated = 1765700012.375;
  return status;
}

void BM_EncodeCycle(benchmark::State& state) {
  Encoder encoder;
  Cycle cycle = typicalCycle();
  size_t bytes = 0;
  const auto before = bench::allocations();
  for (auto _ : state) {
    std::string text = encoder.encode(cycle);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  bench::reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeCycle);

void BM_DecodeCycle(benchmark::State& state) {
  const std::string text = Encoder().encode(typicalCycle());
  const auto before = bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(decode<Cycle>(text));
  bench::reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCycle);

void BM_EncodeStatus(benchmark::State& state) {
  Encoder encoder;
  Status status = typicalStatus();
  size_t bytes = 0;
  const auto before = bench::allocations();
  for (auto _ : state) {
    std::string text = encoder.encode(status);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  bench::reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeStatus);

void BM_DecodeStatus(benchmark::State& state) {
  const std::string text = Encoder().encode(typicalStatus());
  const auto before = bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(decode<Status>(text));
  bench::reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeStatus);

// What a tick does with the cycle: encode it before and after the decision
// and compare the bytes to decide whether state.json must be written.
void BM_TickSaveCheck(benchmark::State& state) {
  Encoder encoder;
  Cycle cycle = typicalCycle();
  Reading reading = plugged(60, 1000);
  double now = 1000;
  const auto before = bench::allocations();
  for (auto _ : state) {
    now += 1;
    Cycle snapshot = cycle;
    cycle.evaluate(reading, now);
    benchmark::DoNotOptimize(encoder.encode(snapshot) != encoder.encode(cycle));
  }
  bench::reportAllocations(state, before);
}
BENCHMARK(BM_TickSaveCheck);

}  // namespace
}  // namespace varnelle

BENCHMARK_MAIN();
