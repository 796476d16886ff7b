# A state directory that someone other than root can write: here another
# user (uid 1000) owns it and writes a fresh heartbeat every second, with
# automation on and the charge above the upper limit. The daemon never
# switches the input off and its status says why; it does switch it off in
# the same setting once the directory is root's again (so the heartbeat was
# all that was missing), and switches it straight back on when the
# directory is opened to everyone under it. The recovery watchdog in such a
# directory does not trust a fresh lease: it switches the input on and says
# why, once. The user's settings in state.json, found there at the start,
# survive the unsafe directory byte for byte and are taken up once it is
# root's again.
. ./lib.sh

OTHER=1000
input_off_events() {
  "$SIM" history | python3 -c '
import json, sys
print(sum(1 for e in json.load(sys.stdin)["events"] if e["event"] == "input-off"))'
}
status_error_is() { [ "$(status_field cycle.error)" = "$1" ]; }
limits_are() { [ "$(status_field cycle.settings.upper)/$(status_field cycle.settings.lower)" = "$1" ]; }

start_sim --percent 85
printf '%s' '{"settings":{"enabled":true,"upper":75,"lower":45,"resetOnReconnect":true},"phase":"charging","connected":false,"candidateSince":0,"sleeping":false}' \
  >"$STATE_DIR/state.json"
settings_before=$(sha256sum <"$STATE_DIR/state.json")
chown "$OTHER" "$STATE_DIR"
# The other user's forged heartbeat, written by that user.
setpriv --reuid="$OTHER" --regid="$OTHER" --clear-groups bash -c '
  while :; do
    printf "%s" "$(date +%s.%N)" >"$1/.forged" && mv -f "$1/.forged" "$1/watchdog"
    sleep 1
  done' forger "$STATE_DIR" &
FORGER_PID=$!
wait_for 5 test -s "$STATE_DIR/watchdog" || abort "the forged heartbeat did not appear"

start_daemon
offs_before=$(input_off_events)
configure 40 80 >/dev/null

owned="State directory is not safe: $STATE_DIR is owned by uid $OTHER, not root"
check "the status error says the directory is not safe" wait_for 10 status_error_is "$owned"
check "the status message is the recovery's" \
  test "$(status_field message)" = "Power control unavailable — $owned. Adapter input restored."
sleep 10
check "with a fresh heartbeat in the other user's directory the input stays on" input_is true
check "and it never went off" test "$(input_off_events)" = "$offs_before"
check "the daemon logged why" grep -Fq " Power control unavailable — $owned." "$WORK/daemon.log"
check "the daemon did not fail" kill -0 "$DAEMON_PID"
check "the user's state.json is as it was, the request's limits not written over it" \
  test "$(sha256sum <"$STATE_DIR/state.json")" = "$settings_before"

# Root's again, with a heartbeat that only root can now write: the same
# daemon switches the input off once the recorded error is cleared.
kill "$FORGER_PID"
wait "$FORGER_PID" 2>/dev/null
chown 0 "$STATE_DIR"
check "in a safe directory the daemon takes the user's limits up again" \
  wait_for 10 limits_are 75/45
fake_heartbeat
request '{"action":"newCycle"}' >/dev/null
check "in a safe directory the input goes off" wait_for 20 input_is false

# Opened to everyone under the running daemon: the next step sees it.
chmod 0777 "$STATE_DIR"
check "a directory opened to everyone switches the input back on" wait_for 5 input_is true
check "and the status says so" status_error_is \
  "State directory is not safe: $STATE_DIR is writable by others (mode 0777)"

kill "$DAEMON_PID"
wait "$DAEMON_PID"
kill "$HEARTBEAT_PID"
wait "$HEARTBEAT_PID" 2>/dev/null

# The recovery watchdog, a fresh lease and the input off: in this directory
# the lease is not trusted.
fake_lease
"$SIM" input off
start_watchdog
check "the watchdog switches the input on despite a fresh lease" wait_for 10 input_is true
"$SIM" input off
check "and again at its next pass" wait_for 10 input_is true
check "the watchdog is still running" kill -0 "$WATCHDOG_PID"
check "it said why, once" test "$(grep -c . "$WORK/watchdog.log")" = 1
check "in plain words" grep -Fxq \
  "$(head -c 21 "$WORK/watchdog.log")Lease not trusted, input kept on: State directory is not safe: $STATE_DIR is writable by others (mode 0777)" \
  "$WORK/watchdog.log"

finish
