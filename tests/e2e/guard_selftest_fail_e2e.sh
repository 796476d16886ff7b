# --hardware-test failing: before arming (charge below 20 %, a deadline
# process that cannot register) it writes nothing to the input and starts no
# guard it does not need; after arming (power that keeps flowing with the
# input off) it fails with the sample counts and leaves the input on.
. ./lib.sh

# no_write: nothing was written to the input's switch: no SMC write on the
# Mac; on the Linux face, where writes to charge_behaviour are not counted,
# no switch of the input in the machine's history.
no_write() {
  if [ "$FACE" = linux ]; then
    "$SIM" history | python3 -c '
import json, sys
sys.exit(any(e["event"].startswith("input-") for e in json.load(sys.stdin)["events"]))'
  else
    test "$(adapter_writes)" = 0
  fi
}

start_sim --percent 19

"$HELPER" --hardware-test >"$WORK/low.out" 2>"$WORK/low.log"
status=$?
check "a 19 % charge fails (status $status)" test "$status" = 1
check "with the precondition's text" test "$(messages "$WORK/low.log")" = \
  "TEST FAILED: Test precondition failed: powered charger must be connected, input power > 0 and battery ≥20%. No write made."
check "and no deadline process was started" bash -c '! pgrep -x VarnelleHelper >/dev/null'
check "nothing on standard output" test ! -s "$WORK/low.out"
check "no write to the input" no_write

"$SIM" percent 70
# The deadline process registers for sleep: with the SMC's power messages on
# the Mac, with logind on the Linux face.
if [ "$FACE" = linux ]; then stop_logind; else "$SIM" fault power-registration-fail; fi
"$HELPER" --hardware-test >"$WORK/unarmed.out" 2>"$WORK/unarmed.log"
status=$?
check "a deadline process that cannot register fails the test (status $status)" test "$status" = 1
# On the Linux face the child first waits a while for logind, and says so.
if [ "$FACE" = linux ]; then
  check "the child says it waits for logind" \
    grep -Eq "^$LOG_TIME Sleep notices unavailable: .*; trying again$" "$WORK/unarmed.log"
  sed -i '/ Sleep notices unavailable: /d' "$WORK/unarmed.log"
fi
check "the child says why and the test that it did not arm" test "$(messages "$WORK/unarmed.log")" = \
  "Recovery sleep callback unavailable
TEST FAILED: Recovery process did not arm"
check "nothing on standard output" test ! -s "$WORK/unarmed.out"
check "no write to the input" no_write
if [ "$FACE" = linux ]; then start_logind; else "$SIM" fault clear; fi

"$SIM" fault input-stuck-on
"$HELPER" --hardware-test >"$WORK/stuck.out" 2>"$WORK/stuck.log"
status=$?
check "power flowing with the input off fails the test (status $status)" test "$status" = 1
check "with the counts" test "$(messages "$WORK/stuck.log" | tail -n1)" = \
  "TEST FAILED: Power-flow verification incomplete: battery samples=0, AC samples=8"
check "after the guard's restore at its deadline" test "$(messages "$WORK/stuck.log" | head -n1)" = \
  "Deadline restored adapter"
check "every sample was printed and no pass line" test "$(wc -l <"$WORK/stuck.out")" = 18
check "the input is on at the end" input_is true

finish
