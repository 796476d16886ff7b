#!/usr/bin/env bash
# Before a sleep the guards switch every battery back on, and retry the
# whole of it while any refuses: a ThinkPad's second battery (BAT1) left in
# force-discharge drains the machine all night as surely as the first. Here
# the recovery watchdog, beside a fresh lease, guards a machine with both
# batteries in force-discharge; BAT1's driver turns every write down when
# the sleep is announced and takes them again a moment later, while the
# watchdog's own BAT0 comes on at once: its retries must go on until BAT1
# is on too, and say so only then.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply
forced() { grep -q '\[force-discharge\]' "$PSU/$1/charge_behaviour"; }
both_forced() { forced BAT0 && forced BAT1; }

start_sim --second-battery --percent 85
# A lease renewed every second, as a live daemon renews it: the watchdog's
# passes switch nothing.
fake_lease
start_watchdog
wait_for 10 test -s "$STATE_DIR/watchdog" || abort "no heartbeat"
"$SIM" input off
check "both batteries show force-discharge" wait_for 5 both_forced

"$SIM" second-battery refuse
"$SIM" sleep 6 >"$WORK/sleep.json" 2>"$WORK/sleep.log" &
SLEEP_PID=$!
# Well within the 4 s the watchdog may spend before it acknowledges.
sleep 1.5
"$SIM" second-battery take
wait "$SLEEP_PID"
check "the sleep command succeeded" test $? = 0

record=$(cat "$WORK/sleep.json")
check "the input was on when the machine went to sleep" \
  test "$(json_get "$record" inputEnabledAtSleep)" = true
check "the first attempt named the battery that refused" \
  grep -q 'RECOVERY FAILED: BAT1: ' "$WORK/watchdog.log"
check "and the log says the input came on only after more attempts" \
  grep -Eq 'Before sleep: input switched on after ([3-9]|[1-9][0-9]+) attempts' "$WORK/watchdog.log"
check "BAT1 is at auto" bash -c "! grep -q 'force-discharge]' $PSU/BAT1/charge_behaviour"

finish
