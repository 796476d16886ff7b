#!/usr/bin/env bash
# A driver that answers charge_behaviour from its own cache, as
# cros_charge-control does: the cache takes the word before the embedded
# controller is asked, so a force-discharge the controller never acted on
# still reads back as taken. The power-flow check is the proof there:
#   - within its 15 s window the daemon switches the input on and records
#     the error, once;
#   - it does not switch the input off again while the error stands (no
#     flapping between the two words).
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply/BAT0
MISMATCH="Observed power flow did not match requested adapter state"
behaviour_is() { [ "$(cat $PSU/charge_behaviour)" = "$1" ]; }
error_is() { [ "$(status_field cycle.error)" = "$1" ]; }
now() { date +%s.%N; }

start_sim --percent 85 --readback ignored
fake_heartbeat
start_daemon

configure 40 80 >/dev/null
check "above the upper limit the daemon writes force-discharge, which the cache shows" \
  wait_for 20 behaviour_is "auto inhibit-charge [force-discharge]"
asked=$(now)
check "the controller never took it: the input stays on" input_is true

check "the error is recorded" wait_for 30 error_is "$MISMATCH"
recorded=$(now)
taken=$(difference "$recorded" "$asked")
say "FIGURE: force-discharge asked to error recorded: $taken s"
check "not before the 15 s window is over" between "$taken" 14 30
check "the input is asked on again" behaviour_is "[auto] inhibit-charge force-discharge"
check "the status says why" status_says "Power control unavailable — $MISMATCH"

# 20 s more: the error stands, and the input is never asked off again.
flapped=0
deadline=$(( $(date +%s) + 20 ))
while [ "$(date +%s)" -lt "$deadline" ]; do
  behaviour_is "[auto] inhibit-charge force-discharge" || flapped=1
  sleep 0.2
done
check "force-discharge is not written again while the error stands" test "$flapped" = 0
check "the error still stands" error_is "$MISMATCH"
check "the input was restored once" \
  test "$(grep -c "$MISMATCH. Adapter input restored." "$WORK/daemon.log")" = 1
check "and the power flow not verified again since" \
  test "$(grep -c "Verifying power flow" "$WORK/daemon.log")" = 1
check "the input stayed on throughout" input_is true
finish
