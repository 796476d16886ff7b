#!/usr/bin/env bash
# The one-shot commands on a Linux laptop, the simulated machine's Linux face
# (its power-supply tree in /sys/class/power_supply): --probe prints the
# tree's reading for any user, with the input power unknown; --restore writes
# auto to BAT0/charge_behaviour; the daemon names the battery it controls and
# finds out when the driver turns its switch down; with two batteries in
# force-discharge --restore, the watchdog and the deadline guard switch both
# back; with no battery at all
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
# A ThinkPad's switch offers inhibit-charge too: the reading says whether
# it is on, after the fields every machine's reading has.
assert list(r) == ["percent", "physical", "adapterEnabled", "charging", "currentMA",
                   "externalUsable", "inputMW", "time", "inhibited"], list(r)
assert r["inhibited"] is False, r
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
  test "$(status_field machine)" = "Linux power supply BAT0 (battery)"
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

# ---- two batteries in force-discharge: every guard switches both back -----------
# A battery left in force-discharge drains the machine whoever switched it
# (the daemon's own hold of two is two_batteries_linux_e2e's): --restore,
# the watchdog and the deadline guard switch every one back, naming each.
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
start_sim --percent 64 --speed 0.001 --second-battery
BEHAVIOUR1=/sys/class/power_supply/BAT1/charge_behaviour
both_are() { behaviour_is "$1" && [ "$(cat "$BEHAVIOUR1")" = "$1" ]; }
second_is() { [ "$(cat "$BEHAVIOUR1")" = "$1" ]; }
SWITCHED_BAT0="Input switched back on at BAT0"
SWITCHED_BAT1="Input switched back on at BAT1"

"$SIM" input off >/dev/null
check "both batteries show force-discharge" wait_for 5 both_are "$INPUT_OFF"
run restore_two "$HELPER" --restore
check "restore with two batteries in force-discharge exits 0" status_is restore_two 0
check "restore switched both back to auto" both_are "$INPUT_ON"
check "and the input is on" input_is true
check "restore names each battery it switched back" \
  logged_only restore_two "$SWITCHED_BAT0" "$SWITCHED_BAT1"
run restore_two_on "$HELPER" --restore
check "with both on, restore exits 0" status_is restore_two_on 0
check "with both on, restore writes nothing and logs nothing" stderr_empty restore_two_on

printf 'force-discharge\n' >"$BEHAVIOUR1"
check "BAT1 alone in force-discharge keeps the input off" wait_for 5 input_is false
run restore_second "$HELPER" --restore
check "restore with BAT1 alone in force-discharge exits 0" status_is restore_second 0
check "restore switched BAT1 back" both_are "$INPUT_ON"
check "restore names BAT1 alone" logged_only restore_second "$SWITCHED_BAT1"

"$SIM" input off >/dev/null
check "both batteries show force-discharge again" wait_for 5 both_are "$INPUT_OFF"
# No daemon: the lease the daemons above left behind goes too.
rm -f "$STATE_DIR/lease"
start_watchdog two_watchdog
check "the watchdog switches both back (no lease)" wait_for 10 both_are "$INPUT_ON"
sleep 5  # two more passes, which find both on
check "the watchdog runs beside two batteries" running "$WATCHDOG_PID"
check "the watchdog named each battery once and logged nothing else" \
  test "$(messages "$WORK/two_watchdog.log")" = "$SWITCHED_BAT0"$'\n'"$SWITCHED_BAT1"
kill "$WATCHDOG_PID"
wait "$WATCHDOG_PID" 2>/dev/null

"$HELPER" --deadline >"$WORK/two_deadline.out.log" 2>"$WORK/two_deadline.err.log" &
DEADLINE_PID=$!
check "the deadline guard arms beside two batteries" \
  wait_for 10 grep -qx READY "$WORK/two_deadline.out.log"
"$SIM" input off >/dev/null
check "both batteries show force-discharge for the deadline" wait_for 5 both_are "$INPUT_OFF"
end_by "the deadline guard" "$DEADLINE_PID" TERM
check "a terminated deadline guard switched both back" both_are "$INPUT_ON"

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
