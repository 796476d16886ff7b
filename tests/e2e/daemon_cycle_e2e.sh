# The daemon against the simulated Mac with a fresh heartbeat kept by this
# script. Configured around the current charge, it switches the input off at
# the upper bound and on again at the lower one, saves state.json and logs
# each new message once; SIGTERM switches the input back on and ends it with
# status 0 and no log line. The charge is set with `varnelle-sim percent`
# rather than left to the physics, so every step waits for one known state
# however slowly a loaded machine polls.
. ./lib.sh

start_sim --percent 60
fake_heartbeat
start_daemon

first=$(request '{"action":"status"}')
check "a status request gets one status line" \
  test "$(json_get "$first" message)" = "Automation off — normal adapter operation"
check "the first tick wrote a current lease" \
  python3 -c 'import sys,time; t=float(open(sys.argv[1]).read()); sys.exit(0 if abs(time.time()-t) < 5 else 1)' \
  "$STATE_DIR/lease"

reply=$(request '{"action":"configure","settings":{"enabled":true,"upper":70,"lower":64,"resetOnReconnect":true}}')
check "configure answers with the new settings" test "$(json_get "$reply" cycle.settings.upper)" = 70
check "configure answers with the charging message" \
  test "$(json_get "$reply" message)" = "Charging to 70%"
check "configure saved state.json at once" \
  grep -q '"settings":{"enabled":true,"upper":70,"lower":64,"resetOnReconnect":true},"phase":"charging"' \
  "$STATE_DIR/state.json"

"$SIM" percent 69
sleep 2
check "below the upper bound the input stays on" input_is true

"$SIM" percent 70
check "the input goes off at the upper bound" wait_for 20 input_is false
check "state.json holds the battery phase" grep -q '"phase":"battery"' "$STATE_DIR/state.json"
check "the status says it runs on battery" \
  wait_for 30 status_says "Running on battery — charger connected. Waiting until 64%"

"$SIM" percent 65
sleep 2
check "above the lower bound the input stays off" input_is false

"$SIM" percent 64.4
check "the input comes back on at the lower bound" wait_for 20 input_is true
check "state.json is back in the charging phase" grep -q '"phase":"charging"' "$STATE_DIR/state.json"
check "the status says it charges again" wait_for 10 status_says "Charging to 70%"

check "every log line is a UTC timestamp and a message" \
  bash -c "! grep -Evq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z .' '$WORK/daemon.log'"
check "each message was logged when it changed, never twice in a row" \
  bash -c "test -z \"\$(cut -c22- '$WORK/daemon.log' | uniq -d)\""
# A Linux laptop's battery firmware holds charge thresholds: the daemon sets
# them to the limits once, and says so.
firmware=()
[ "$FACE" = linux ] && firmware=('Firmware charge thresholds: firmware holds 64–70 %')
check "the log tells the whole cycle" bash -c "cut -c22- '$WORK/daemon.log' | diff - <(printf '%s\n' \
  'Automation off — normal adapter operation' \
  ${firmware[*]+"'${firmware[*]}'"} \
  'Charging to 70%' \
  'Verifying power flow…' \
  'Running on battery — charger connected. Waiting until 64%' \
  'Verifying power flow…' \
  'Charging to 70%')"

# SIGTERM while the input is off: it must come back on before the end.
"$SIM" percent 75
check "the input goes off again" wait_for 20 input_is false
wait_for 10 status_says "Running on battery — charger connected. Waiting until 64%"
lines=$(wc -l <"$WORK/daemon.log")
kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID"
status=$?
check "SIGTERM ends the daemon with status 0" test "$status" = 0
check "SIGTERM switched the input back on" input_is true
check "a successful shutdown logs nothing" test "$(wc -l <"$WORK/daemon.log")" = "$lines"
check "nothing went to standard output" test ! -s "$WORK/daemon.out"

finish
