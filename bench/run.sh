#!/usr/bin/env bash
# make bench: every figure of bench/README.md, printed; nothing passes or
# fails on a number.
#   1. Google Benchmark: Cycle::evaluate, the JSON writer and reader for
#      Cycle and Status (varnelle-bench-micro), a controller tick beside its
#      cost floor against the in-process model (varnelle-bench-step);
#   2. the real processes against varnelle-sim (bench/processes.py, with
#      tests/harness/varnelle_harness.py), in private namespaces like the
#      end-to-end tests (tests/harness/run-isolated); needs root. Once on the
#      simulated Mac, once on a Linux laptop's simulated power-supply tree.
#
#   bench/run.sh BUILD_DIR
#   BENCH_FACE=mac|linux|all (default all): which machines the real processes
#   run on; with one face, the micro-benchmarks are left out.
set -u
build=$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
faces=${BENCH_FACE:-all}
case $faces in
  all) faces="mac linux" ;;
  mac | linux) ;;
  *)
    echo "BENCH_FACE must be mac, linux or all, not $faces" >&2
    exit 2
    ;;
esac
status=0

if [ "${BENCH_FACE:-all}" = all ]; then
  echo "== Micro-benchmarks (allocs = heap allocations per iteration)"
  "$build/bench/varnelle-bench-micro" --benchmark_min_time=0.5 || status=1
  echo
  echo "== One control step against the in-process model, beside its cost floor"
  # Each controller the benchmark builds logs its first message: to a file.
  "$build/bench/varnelle-bench-step" --benchmark_min_time=2 2>"$build/bench-step.log" || status=1
fi
export VARNELLE_BIN=$build
export BENCH_OUT=$build/bench-figures.json
export PYTHONPATH=$here/../tests/harness${PYTHONPATH:+:$PYTHONPATH} PYTHONDONTWRITEBYTECODE=1
for face in $faces; do
  echo
  case $face in
    mac) echo "== The real processes on the simulated Mac" ;;
    linux) echo "== The real processes on a Linux laptop (simulated power-supply tree)" ;;
  esac
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the whole-process figures run the helper as root in private namespaces (sudo make bench)"
    continue
  fi
  if [ "$face" = linux ] && { ! command -v dbus-daemon >/dev/null ||
    ! /usr/bin/python3 -c "import dbusmock" 2>/dev/null; }; then
    echo "skipped: the Linux face needs dbus-daemon and python3-dbusmock (make setup)"
    continue
  fi
  work=/tmp/varnelle-bench.$$.$face
  VARNELLE_FACE=$face BENCH_WORK=$work "$here/../tests/harness/run-isolated" --net \
    python3 "$here/processes.py" || status=1
  echo "(logs: $work; figures as JSON: $BENCH_OUT)"
done
exit $status
