# kill -9 of the recovery watchdog while the charger's input is off: its
# heartbeat stops, and the daemon's gate must refuse once the heartbeat is
# 6 s old — the input comes back on within about 6 s of the last heartbeat,
# and the daemon records why. Times come from the simulated Mac's history.
. ./lib.sh

start_holding_off
# The gate only refuses once its start-up grace window (15 s) is over; a
# heartbeat that goes stale inside it just holds the input on. Kill late
# enough that staleness (6 s later) falls outside the window.
while [ $(($(date +%s) - DAEMON_STARTED)) -lt 11 ]; do sleep 0.5; done
check "the input is still off before the kill" input_is false

kill9 "$WATCHDOG_PID"
heartbeat=$(cat "$STATE_DIR/watchdog")

check "the daemon switches the input on" wait_for 30 input_is true
# Not fresh from 6.0 s on; the daemon looks once a second. The age is
# measured to 0.01 s, so a switch at exactly 6.00 s counts as not early.
check_restore "the input stayed off while the heartbeat was fresh, then came on at the next tick: heartbeat age" \
  "$KILLED" "$heartbeat" 5.99 9.5
[ -n "$RESTORED_AT" ] && say "FIGURE: kill -9 watchdog -> input on: $(difference "$RESTORED_AT" "$KILLED") s"
check "the daemon logged the refusal" grep -q 'Independent recovery watchdog unavailable' "$WORK/daemon.log"
reply=$(request '{"action":"status"}')
check "the status carries the gate's error" \
  test "$(json_get "$reply" cycle.error)" = "Independent recovery watchdog unavailable"
sleep 3
check "and the input stays on without a watchdog" input_is true

# A new watchdog: the gate clears its own error and cycling resumes.
start_watchdog
check "with a new watchdog the input goes off again" wait_for 20 input_is false

finish
