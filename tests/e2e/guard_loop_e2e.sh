# The whole loop with both real processes: the daemon holds the input on at
# the upper bound until the recovery watchdog's heartbeat is fresh, switches
# it off once the watchdog runs, and on again at the lower bound; the
# watchdog keeps its heartbeat fresh throughout.
. ./lib.sh

# A charger that exactly covers the load: while power flows the charge
# stays where it is (the daemon may then report that the battery is not
# gaining charge); without it the load drains LOSS % a second.
START=85 SPEED=120 LOAD=11 CAPACITY=40
LOSS=$(python3 -c "print($LOAD * $SPEED / ($CAPACITY * 3600) * 100)")
start_sim --speed $SPEED --percent $START --charger-watts $LOAD --load-watts $LOAD \
  --capacity-wh $CAPACITY
start_daemon

reply=$(configure 76 80)
check "automation is on" test "$(json_get "$reply" cycle.settings.enabled)" = true

# Above the upper bound the cycle wants the input off, but no heartbeat
# exists: the gate holds it on.
check "the cycle went to the battery phase" wait_for 5 grep -q '"phase":"battery"' "$STATE_DIR/state.json"
sleep 4
check "without a watchdog the input stays on" input_is true
check "and the daemon said it waits for one" grep -q 'waiting for recovery watchdog' "$WORK/daemon.log"

started=$(now)
start_watchdog
check "with the watchdog running the input goes off" wait_for 20 input_is false
first_off=$("$SIM" history | python3 -c '
import json, sys
events = json.load(sys.stdin)["events"]
print(next(e["t"] for e in events if e["event"] == "input-off"))')
check "it went off only after the watchdog started (off at $first_off, watchdog at $started)" \
  python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > float(sys.argv[2]) else 1)' \
  "$first_off" "$started"
# Heartbeat and model time (the wall clock) read back to back, then compared.
heartbeat=$(cat "$STATE_DIR/watchdog")
model=$("$SIM" state | sed 's/.*"time":\([0-9.e+]*\).*/\1/')
check "the heartbeat is fresh ($heartbeat at $model)" \
  python3 -c 'import sys; sys.exit(0 if 0 <= float(sys.argv[2]) - float(sys.argv[1]) < 6 else 1)' "$heartbeat" "$model"

check "the input comes back on at the lower bound" wait_for 60 input_is true
# The charge at the moment the input came on, from the machine's history, not
# from a sample taken whenever this script got round to it: START until the
# power stopped flowing, then LOSS % a second. The daemon reads whole
# percent, rounded half away from zero: 76 % is anything under 76.5.
percent=$("$SIM" history | python3 -c '
import json, sys
start, loss = float(sys.argv[1]), float(sys.argv[2])
events = json.load(sys.stdin)["events"]
off = next(e["t"] for e in events if e["event"] == "flow-off")
on = next(e["t"] for e in events if e["event"] == "input-on" and e["t"] > off)
print(f"{start - loss * (on - off):.2f}")' "$START" "$LOSS")
check "the charge had come down to the lower bound when the input came on ($percent %)" \
  python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < 76.5 else 1)' "$percent"
check "the cycle is charging again" grep -q '"phase":"charging"' "$STATE_DIR/state.json"

heartbeat2=$(cat "$STATE_DIR/watchdog")
model=$("$SIM" state | sed 's/.*"time":\([0-9.e+]*\).*/\1/')
check "the watchdog kept renewing its heartbeat" \
  python3 -c 'import sys; h=float(sys.argv[1]); sys.exit(0 if h > float(sys.argv[2]) and float(sys.argv[3]) - h < 6 else 1)' \
  "$heartbeat2" "$heartbeat" "$model"
check "the watchdog logged nothing in normal passes" test ! -s "$WORK/watchdog.log"
check "the watchdog wrote nothing to standard output" test ! -s "$WORK/watchdog.out"

finish
