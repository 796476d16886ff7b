#!/usr/bin/env bash
# Runs every fuzz target for a bounded time against the seed corpus in
# fuzz/corpus/<target>/ (read only) plus a working corpus in
# fuzz/corpus-work/<target>/ (kept between runs, not in git). A crash or an
# invariant violation stops with the input saved under
# fuzz/corpus-work/crashes/ and the target's log printed; exit 1.
#
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -u
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
work=$here/corpus-work
mkdir -p "$work/crashes"
status=0
for target in request state time; do
  binary=$build/fuzz/${target}_fuzz
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing (configure with CXX=clang++ -DVARNELLE_FUZZ=ON)"
    exit 1
  fi
  mkdir -p "$work/$target"
  log=$work/$target.log
  # The targets log every recovery to standard error like the daemon does;
  # that goes to the log, and only the verdict to the terminal. Leaks are
  # checked once at the end rather than after every input: the model's
  # event history grows by design, and a stop-the-world scan per input would
  # cost nine runs in ten.
  "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=1024 \
    -detect_leaks=0 -print_funcs=0 \
    -artifact_prefix="$work/crashes/$target-" -print_final_stats=1 \
    "$work/$target" "$here/corpus/$target" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    printf 'fuzz %-8s ok: %s inputs in %ss, %s\n' "$target" "${runs:-?}" "$seconds" "${cov:-cov: ?}"
  else
    printf 'fuzz %-8s FAILED (exit %d); log %s:\n' "$target" "$rc" "$log"
    grep -v -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}T' "$log" | tail -n 60
    status=1
  fi
done
exit $status
