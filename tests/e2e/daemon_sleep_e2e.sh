# Sleep and wake with the daemon running on battery: before the machine
# sleeps, the daemon switches the input on, writes a lease of 0 and saves a
# suspended cycle, and only then acknowledges; after the wake it keeps the
# input on until the recovery watchdog writes a heartbeat newer than the wake,
# even though the last one is only seconds old.
. ./lib.sh

start_sim --percent 75
fake_heartbeat
start_daemon

lease_is_current() {
  python3 -c 'import sys,time; t=float(open(sys.argv[1]).read()); sys.exit(0 if abs(time.time()-t) < 10 else 1)' \
    "$STATE_DIR/lease"
}
# Without python, so that polling stays quick on a loaded machine.
lease_is_zero() { [[ $(cat "$STATE_DIR/lease") =~ ^-?0(\.0+)?$ ]]; }

configure 50 70 >/dev/null
check "on battery before the sleep" wait_for 20 input_is false
check "the status says it runs on battery" \
  wait_for 30 status_says "Running on battery — charger connected. Waiting until 50%"

# The recovery watchdog's last heartbeat comes just before the sleep; none
# follows until this script starts the loop again after the wake.
kill "$HEARTBEAT_PID"
wait "$HEARTBEAT_PID" 2>/dev/null
write_time "$STATE_DIR/watchdog" "$(now)"

asked=$(now)
"$SIM" sleep 6 >"$WORK/sleep.json" 2>"$WORK/sleep.log" &
SLEEP_PID=$!
check "the lease is withdrawn (0) while asleep" wait_for 30 lease_is_zero
check "state.json holds the suspended cycle while asleep" \
  wait_for 30 grep -q '"sleeping":true' "$STATE_DIR/state.json"
wait "$SLEEP_PID"
check "the sleep command succeeded" test $? = 0
on=$(first_event input-on "$asked")
[ -n "$on" ] && say "FIGURE: sleep asked -> input on: $(difference "$on" "$asked") s"

# The watchdog oversleeps: its first heartbeat after the wake comes 4 s late.
sleep 4
fake_heartbeat
check "a fresh heartbeat lets the cycle switch the input off again" wait_for 30 input_is false

record=$(cat "$WORK/sleep.json")
check "the daemon acknowledged the sleep" test "$(json_get "$record" acknowledged)" = true
check "the input was on when the machine went to sleep" \
  test "$(json_get "$record" inputEnabledAtSleep)" = true
check "state.json holds the woken cycle" grep -q '"sleeping":false' "$STATE_DIR/state.json"
check "the lease is renewed after the wake" wait_for 20 lease_is_current
# In the machine's history the input went off again only once the heartbeat
# was back, not at the wake although the last heartbeat was seconds old.
check "the input stayed on until a heartbeat newer than the wake" python3 -c '
import json, subprocess, sys
events = json.loads(subprocess.check_output([sys.argv[1], "history"]))["events"]
wake = max(e["t"] for e in events if e["event"] == "wake")
off = min(e["t"] for e in events if e["event"] == "input-off" and e["t"] > wake)
sys.exit(0 if off - wake >= 3.5 else 1)' "$SIM"

# The power flow is proven a moment after the input goes off: the log's
# last line waits for it.
check "after the wake the daemon runs on battery again" \
  wait_for 30 status_says "Running on battery — charger connected. Waiting until 50%"

# From the sleep on; before it, whether the start-up waited for a heartbeat
# newer than the daemon's start depends on when the loop above wrote one.
check "the log tells sleep and wake in order" bash -c "cut -c22- '$WORK/daemon.log' |
  sed -n '/^Sleep: /,\$p' | diff - <(printf '%s\n' \
  'Sleep: adapter restored; cycle suspended' \
  'Cycle suspended during sleep — adapter enabled' \
  'Wake: reconciling saved phase' \
  'Resuming after wake/startup — waiting for recovery watchdog; adapter enabled' \
  'Verifying power flow…' \
  'Running on battery — charger connected. Waiting until 50%')"

kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID"
check "SIGTERM ends the daemon with status 0" test $? = 0
finish
