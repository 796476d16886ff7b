#!/usr/bin/env bash
# logind that comes up after the helper (the units' order does not promise
# it): the recovery watchdog and the daemon start without it; the daemon
# keeps the input on whatever the cycle wants and says why; each takes its
# sleep lock once logind is there, and the daemon then goes on as usual. A
# sleep announced at once after a kill -9 of the daemon with the input off
# (its lease still fresh) finds the input on: the watchdog's late lock held
# the sleep until it had switched the input on.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

# The Linux face's machine, with the run's system bus but no logind on it.
start_system_bus
"$SIM" serve --face linux --percent 90 >>"$WORK/sim.log" 2>&1 &
SIM_PID=$!
wait_for 10 "$SIM" state || abort "varnelle-sim did not come up"
[ -e /sys/class/power_supply/BAT0/charge_behaviour ] ||
  abort "varnelle-sim shows no power-supply tree in /sys/class/power_supply"

# stays_on SECONDS: the input is on at every look for that long.
stays_on() {
  local end=$(($(date +%s) + $1))
  while [ "$(date +%s)" -lt "$end" ]; do
    input_now true || return 1
    sleep 0.2
  done
}
our_locks() { inhibitors | grep -c "^sleep"$'\t'"Varnelle"$'\t'"delay"$'\t'; }
two_locks() { [ "$(our_locks)" = 2 ]; }

rm -f "$SOCKET"
start_watchdog
spawn_daemon
check "without logind the daemon runs" wait_for 10 test -S "$SOCKET"
configure 20 80 >/dev/null  # 90 %: the cycle wants the input off
check "and says why it keeps the input on" \
  wait_for 10 status_says "Waiting for sleep notices from logind — adapter enabled"
check "and keeps it on" stays_on 4

start_logind
check "once logind is there, a sleep lock is taken" wait_for 15 holds_sleep_lock Varnelle
check "the watchdog and the daemon each hold one" \
  wait_for 15 two_locks
check "and the daemon goes on: the input off" wait_for 20 input_is false
for name in watchdog daemon; do
  check "the $name logged the notices missing" \
    grep -Eq "^$LOG_TIME Sleep notices unavailable: .*; trying again$" "$WORK/$name.log"
  check "the $name logged the registration" \
    grep -Eq "^$LOG_TIME Sleep notices registered$" "$WORK/$name.log"
done

kill9 "$DAEMON_PID"
lease=$(cat "$STATE_DIR/lease")
"$SIM" sleep 5 >"$WORK/sleep.json" 2>"$WORK/sleep.log"
check "the sleep command succeeded" test $? = 0
"$SIM" history >"$WORK/history.json"
check "the input was on when the machine went to sleep" test "$(sleep_event "$WORK/history.json" inputEnabled)" = true
check "the sleep was acknowledged by everyone left" test "$(sleep_event "$WORK/history.json" acknowledged)" = true
age=$(difference "$(sleep_event "$WORK/history.json" t)" "$lease")
check "the machine slept while the daemon's lease was still fresh ($age s)" between "$age" -1 12

finish
