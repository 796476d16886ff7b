#!/usr/bin/env bash
# The one-shot commands on a Linux laptop, the simulated machine's Linux face
# (its power-supply tree in /sys/class/power_supply): --probe prints the
# tree's reading for any user, with the input power unknown; --restore writes
# auto to BAT0/charge_behaviour; the daemon names the battery it controls and
# finds out when the driver turns its switch down; with no battery at all
# the battery search says why. Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

BEHAVIOUR=/sys/class/power_supply/BAT0/charge_behaviour
# reading NAME ADAPTER: standard output is one JSON line holding the tree's
# reading: 64 %, charger connected, the input as ADAPTER (true or false), no
# input power.
reading() {
  python3 - "$WORK/$1.out.log" "$2" <<'PYTHON'
import json, sys
text = open(sys.argv[1]).read()
assert text.endswith("\n") and "\n" not in text[:-1], text
r = json.loads(text)
assert list(r) == ["percent", "physical", "adapterEnabled", "charging", "currentMA",
                   "externalUsable", "inputMW", "time"], list(r)
assert r["percent"] == 64 and r["physical"] is True, r
assert r["adapterEnabled"] is (sys.argv[2] == "true"), r
assert r["inputMW"] is None, r
assert r["time"] > 1.6e9, r
PYTHON
}
behaviour_is() { [ "$(cat "$BEHAVIOUR")" = "$1" ]; }
INPUT_ON="[auto] inhibit-charge force-discharge"
INPUT_OFF="auto inhibit-charge [force-discharge]"

# A model slow enough that the charge stays at 64 % throughout.
start_sim --percent 64 --speed 0.001

# ---- --probe ---------------------------------------------------------------
run probe "$HELPER" --probe
check "probe exits 0" status_is probe 0
check "probe prints the tree's reading, the input power unknown" reading probe true
check "probe writes nothing to standard error" stderr_empty probe

run probe_user "${NOBODY[@]}" "$HELPER" --probe
check "probe runs for an ordinary user" status_is probe_user 0
check "the ordinary user's probe prints the same reading" reading probe_user true

"$SIM" input off >/dev/null
check "the input is off" behaviour_is "$INPUT_OFF"
run probe_off "$HELPER" --probe
check "probe reads the input off" reading probe_off false
check "the probe never switches the input" behaviour_is "$INPUT_OFF"

# ---- --restore -----------------------------------------------------------------
run restore_off "$HELPER" --restore
check "restore exits 0" status_is restore_off 0
check "restore wrote auto" behaviour_is "$INPUT_ON"
check "restore switched the model's input on" input_is true
check "restore prints and logs nothing" sh -c "[ ! -s '$WORK/restore_off.out.log' ] && [ ! -s '$WORK/restore_off.err.log' ]"

run restore_on "$HELPER" --restore
check "restore with the input on exits 0" status_is restore_on 0
check "restore with the input on logs nothing" stderr_empty restore_on

# ---- the daemon names the battery it controls --------------------------------------
fake_heartbeat
start_daemon
check "the daemon's status names the battery" \
  test "$(status_field machine)" = "Linux power supply BAT0 (thinkpad_acpi)"
kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID"
check "SIGTERM ends the daemon with status 0" test $? = 0

# ---- a driver that turns force-discharge down ------------------------------------
# The daemon finds out, by the read-back or by power that keeps flowing in
# (the driver puts the word back a moment after the write), says so and
# leaves the input on.
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
start_sim --percent 64 --speed 0.001 --refuse force-discharge
start_daemon
configure 20 60 >/dev/null
control_unavailable() { [[ $(status_field message) == "Power control unavailable — "* ]]; }
check "a refused switch ends in power control unavailable" wait_for 40 control_unavailable
check "the input stayed on throughout" test -z "$(first_event input-off 0)"
check "charge_behaviour still says auto" behaviour_is "$INPUT_ON"
kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID"
kill "$HEARTBEAT_PID"
wait "$HEARTBEAT_PID" 2>/dev/null

# ---- a driver that turns auto down: restore must not report success -----------
# The word written reads back bare for a moment before the driver's old list
# is back; restore waits for the driver's answer and fails loudly.
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
start_sim --percent 64 --speed 0.001 --refuse auto
"$SIM" input off >/dev/null
run restore_refused "$HELPER" --restore
check "restore against a driver that refuses auto exits 1" status_is restore_refused 1
check "restore against a driver that refuses auto logs the failure" \
  logged_only restore_refused "RECOVERY FAILED: Adapter write/readback failed: -4"
check "and the input is still off, as reported" input_is false

# ---- no simulated machine, no kernel battery: the battery search says why ----
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
check "the tree goes with the simulator" test -z "$(ls -A /sys/class/power_supply)"
NO_MACHINE="No system battery in /sys/class/power_supply"
run probe_none "$HELPER" --probe
check "probe without any battery exits 1" status_is probe_none 1
check "probe without any battery prints nothing" stdout_empty probe_none
check "probe without any battery logs the battery search" logged_only probe_none "$NO_MACHINE"
run restore_none "$HELPER" --restore
check "restore without any battery exits 1" status_is restore_none 1
check "restore without any battery logs the battery search" logged_only restore_none "$NO_MACHINE"

finish
