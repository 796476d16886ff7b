#!/usr/bin/env bash
# The firmware backstop on a Linux laptop (the simulated machine's Linux face,
# whose battery firmware holds charge_control_start_threshold and
# charge_control_end_threshold, 95 and 100 as shipped):
#   - automation on sets them to the limits (start lower + 1, end upper), keeps
#     the originals in the state directory and shows what holds;
#   - a sleep of six simulated hours that begins at the lower limit ends at the
#     upper limit, not at 100 %;
#   - the thresholds outlive a killed daemon; "off" puts the originals back,
#     and so does --restore-firmware;
#   - a kept file that cannot be believed (empty, as a crash can leave it, or
#     another user's) changes nothing: --restore-firmware fails and says why,
#     the daemon shows why and never replaces the file;
#   - a driver that turns the values down is shown in the status, and
#     automation goes on with the input switch alone.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply/BAT0
# field NAME of the JSON in FILE, compared by python's own reading.
record_between() {  # FILE KEY LOW HIGH
  python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; sys.exit(0 if float(sys.argv[3]) <= v <= float(sys.argv[4]) else 1)' "$@"
}

start_sim --percent 40
fake_heartbeat
start_daemon

check "the firmware holds what it shipped with" thresholds_are "95 100"
configure 40 80 >/dev/null
check "automation on: start 41, end 80" wait_for 10 thresholds_are "41 80"
check "the originals are kept first" kept_is '{"start":95,"end":100}'
check "the status shows what holds" wait_for 10 backstop_is "firmware holds 40–80 %"
check "the status carries the thresholds read back" \
  test "$(status_field firmware)" = "{'start': 41, 'end': 80}"
"$CLIENT" status >"$WORK/client.out.log" 2>&1
check "varnelle status shows the backstop" grep -q "^Backstop firmware holds 40–80 %$" "$WORK/client.out.log"
check "varnelle status names the machine" grep -q "^Machine  Linux power supply BAT0 (battery)$" "$WORK/client.out.log"

# At 40 % the cycle charges: the input is on, and stays on through the sleep.
check "charging at the lower limit" wait_for 20 status_says "Charging to 80%"
"$SIM" sleep 3 --model-seconds 21600 >"$WORK/sleep.json" 2>"$WORK/sleep.log"
check "the sleep command succeeded" test $? = 0
check "six hours asleep from 40 % end at the upper limit, not 100 %" \
  record_between "$WORK/sleep.json" percentAtWake 79.5 80.5
say "FIGURE: charge at sleep $(json_get "$(cat "$WORK/sleep.json")" percentAtSleep) %, at wake $(json_get "$(cat "$WORK/sleep.json")" percentAtWake) %"

# A daemon that is gone leaves the backstop in place; the guards put the input on.
kill -9 "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null
check "the thresholds outlive a killed daemon" thresholds_are "41 80"
start_daemon

# Off: the originals go back, the kept file goes.
request '{"action":"off"}' >/dev/null
check "off puts the originals back" wait_for 10 thresholds_are "95 100"
check "nothing is kept any more" test ! -e "$STATE_DIR/thresholds.json"
check "the status says automation is off" wait_for 10 backstop_is "automation off — firmware holds 94–100 %"

# On again, then the removal's command with the daemon stopped.
configure 30 70 >/dev/null
check "on again: start 31, end 70" wait_for 10 thresholds_are "31 70"
kill "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null
check "a stopped daemon leaves the backstop in place" thresholds_are "31 70"
run restore "$HELPER" --restore-firmware
check "--restore-firmware exits 0" status_is restore 0
check "--restore-firmware puts the originals back" thresholds_are "95 100"
check "--restore-firmware removes the kept file" test ! -e "$STATE_DIR/thresholds.json"
run again "$HELPER" --restore-firmware
check "with nothing kept it has nothing to do" status_is again 0

# The kept originals are the only record of what the firmware shipped with:
# a kept file that cannot be believed changes nothing and is left for a
# person to look at.
KEPT=$STATE_DIR/thresholds.json
UNUSABLE="the originals kept in $KEPT cannot be used: it"
start_daemon
check "a new daemon sets the limits again" wait_for 10 thresholds_are "31 70"
kill "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null
: >"$KEPT" # what a crash before the data reached the disk could leave
run empty "$HELPER" --restore-firmware
check "--restore-firmware with an empty kept file exits 1" status_is empty 1
check "... and says why" logged_only empty "Charge thresholds not restored: $UNUSABLE is empty"
check "... and writes nothing to the firmware" thresholds_are "31 70"
check "... and leaves the file" test -f "$KEPT" -a ! -s "$KEPT"
printf '%s' '{"start":95,"end":100}' >"$KEPT"
chown 1000:1000 "$KEPT"
run foreign "$HELPER" --restore-firmware
check "--restore-firmware with another user's kept file exits 1" status_is foreign 1
check "... and says why" logged_only foreign \
  "Charge thresholds not restored: $UNUSABLE is owned by uid 1000, not root"
check "... and writes nothing to the firmware" thresholds_are "31 70"

chown 0:0 "$KEPT"
: >"$KEPT"
start_daemon
configure 40 80 >/dev/null
check "the daemon changes nothing on an empty kept file and says why" \
  wait_for 10 backstop_is "firmware holds 30–70 % — nothing changed: $UNUSABLE is empty"
check "... and logs it" grep -qF "Firmware charge thresholds: firmware holds 30–70 % — nothing changed: $UNUSABLE is empty" "$WORK/daemon.log"
check "... the firmware holds what it held" thresholds_are "31 70"
request '{"action":"off"}' >/dev/null
check "off puts nothing back" \
  wait_for 10 backstop_is "automation off — firmware holds 30–70 % — nothing changed: $UNUSABLE is empty"
check "... the firmware holds what it held" thresholds_are "31 70"
check "the empty kept file is never replaced" test -f "$KEPT" -a ! -s "$KEPT"
printf '%s' '{"start":95,"end":100}' >"$KEPT"
check "once mended by hand, the originals go back" wait_for 10 thresholds_are "95 100"
check "... and the kept file goes" wait_for 10 test ! -e "$KEPT"
kill "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null

# A driver that turns every threshold down: shown, and automation goes on.
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
start_sim --percent 85 --threshold-refuse
start_daemon
configure 40 80 >/dev/null
check "the refused values are shown, not an error" \
  wait_for 10 backstop_is "firmware holds 94–100 % (the driver did not take start 41, end 80)"
check "automation goes on: the input goes off above the upper limit" wait_for 20 input_is false
check "no recovery" bash -c "! grep -q 'Power control unavailable' '$WORK/daemon.log'"
finish
