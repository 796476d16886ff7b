#!/usr/bin/env bash
# make bench: every figure of bench/README.md, printed; nothing passes or
# fails on a number.
#   1. Google Benchmark: Cycle::evaluate, the JSON writer and reader for
#      Cycle and Status (varnelle-bench-micro), a controller tick beside its
#      cost floor against the in-process model (varnelle-bench-step);
#   2. the real processes against varnelle-sim (bench/processes.py, with
#      tests/harness/varnelle_harness.py), in private namespaces like the
#      end-to-end tests (tests/harness/run-isolated); needs root.
#
#   bench/run.sh BUILD_DIR
set -u
build=$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
status=0

echo "== Micro-benchmarks (allocs = heap allocations per iteration)"
"$build/bench/varnelle-bench-micro" --benchmark_min_time=0.5 || status=1
echo
echo "== One control step against the in-process model, beside its cost floor"
# Each controller the benchmark builds logs its first message: to a file.
"$build/bench/varnelle-bench-step" --benchmark_min_time=2 2>"$build/bench-step.log" || status=1
echo
echo "== The real processes on the simulated Mac"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the whole-process figures run the helper as root in private namespaces (sudo make bench)"
  exit $status
fi
export VARNELLE_BIN=$build
export BENCH_OUT=$build/bench-figures.json
export BENCH_WORK=/tmp/varnelle-bench.$$
export PYTHONPATH=$here/../tests/harness${PYTHONPATH:+:$PYTHONPATH} PYTHONDONTWRITEBYTECODE=1
"$here/../tests/harness/run-isolated" python3 "$here/processes.py" || status=1
echo "(logs: $BENCH_WORK; figures as JSON: $BENCH_OUT)"
exit $status
