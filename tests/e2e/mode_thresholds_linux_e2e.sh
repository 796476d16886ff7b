#!/usr/bin/env bash
# The firmware band: a laptop whose battery offers charge thresholds and no
# switch (the simulated machine's Linux face as a ThinkPad whose EC answers
# neither BDSG nor BICG, and as an ASUS with asus-wmi's end alone):
#   - the mode is "thresholds", the Control row "firmware thresholds"; once
#     automation is on the thresholds come from the limits and the ones
#     found are kept;
#   - they are put back after someone else's write (and said), after a
#     sleep in which they changed, after the driver's battery add (asus-wmi
#     resets its end to 100);
#   - with the end alone the status says the firmware decides where
#     charging resumes; a firmware that charges past the end is shown as not
#     holding it, one that stopped above it as stopped;
#   - kill -9 and SIGTERM change no threshold, and nothing is switched;
#   - off and --restore-firmware put the originals back;
#   - a battery with nothing to control leaves the daemon up and idle, the
#     status saying why, and no mode.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply/BAT0
end_is() { [ "$(cat $PSU/charge_control_end_threshold 2>/dev/null)" = "$1" ]; }
# history_events NAME: how many NAME events the machine's history holds.
history_events() {
  "$SIM" history | python3 -c 'import json,sys; print(sum(e["event"] == sys.argv[1] for e in json.load(sys.stdin)["events"]))' "$1"
}
# end_written_after T VALUE: the history has the end set to VALUE by a
# write later than T.
end_written_after() {
  "$SIM" history | python3 -c '
import json, sys
t, end = float(sys.argv[1]), int(sys.argv[2])
sys.exit(0 if any(e["event"] == "thresholds" and e["end"] == end and e["by"] == "sysfs" and e["t"] > t
                  for e in json.load(sys.stdin)["events"]) else 1)' "$1" "$2"
}
asleep() { [ "$(sim_field asleep)" = true ]; }
stop_sim() {
  kill "$SIM_PID"
  wait "$SIM_PID"
}
# fresh: no daemon, no machine, nothing kept: the next laptop starts anew.
fresh() {
  running "$DAEMON_PID" && end_by daemon "$DAEMON_PID" TERM
  stop_sim
  rm -f "$STATE_DIR/thresholds.json" "$STATE_DIR/state.json"
}

fake_heartbeat

# ---- A ThinkPad with thresholds alone ------------------------------------------
start_sim --family thinkpad-thresholds --percent 60 --threshold-start 30 --threshold-end 90
start_daemon
check "no switch on this battery" test ! -e $PSU/charge_behaviour
check "the mode is thresholds" wait_for 10 test "$(status_field mode)" = thresholds
check "the Control is the firmware's thresholds" test "$(status_field control)" = "firmware thresholds"
check "automation off: nothing written yet" thresholds_are "30 90"
configure 40 80 >/dev/null
check "automation on: start 41, end 80" wait_for 10 thresholds_are "41 80"
check "the originals are kept" kept_is '{"start":30,"end":90}'
check "the status says the firmware holds the limits" wait_for 10 \
  message_is "Firmware thresholds hold the charge at 40–80 %"

# Someone else's write: noticed, said (no writer can be told here), put back.
echo 70 >$PSU/charge_control_end_threshold
check "someone else's end 70 is put back" wait_for 10 end_written_after "$(sim_field time)" 80
check "... and reads 80" wait_for 5 end_is 80
check "... said in the status" wait_for 5 backstop_is \
  "firmware holds 40–80 % — the thresholds changed to start 41, end 70 under Varnelle; put back"
check "... and in the log" grep -qF "the thresholds changed to start 41, end 70 under Varnelle; put back" "$WORK/daemon.log"

# A sleep in which the firmware came back with its own end.
"$SIM" sleep 3 >"$WORK/sleep.out" 2>>"$WORK/sleep.log" &
SLEEP_PID=$!
check "the machine sleeps" wait_for 40 asleep
echo 100 >$PSU/charge_control_end_threshold
wait "$SLEEP_PID"
WOKE=$(json_get "$(cat "$WORK/sleep.out")" wokeAt)
check "after the wake the end is put back" wait_for 10 end_written_after "$WOKE" 80
check "... and reads 80" end_is 80

# The daemon's deaths change nothing of the thresholds and switch nothing.
kill9 "$DAEMON_PID"
sleep 1
check "kill -9: the thresholds stay" thresholds_are "41 80"
check "... and the originals stay kept" kept_is '{"start":30,"end":90}'
start_daemon
check "a new daemon holds the same" wait_for 10 message_is "Firmware thresholds hold the charge at 40–80 %"
end_by daemon "$DAEMON_PID" TERM
check "SIGTERM: the daemon ends with status 0" test "$ENDED" = 0
check "SIGTERM: the thresholds stay" thresholds_are "41 80"
check "nothing was ever switched" test "$(history_events input-off)$(history_events inhibit)" = 00
check "the machine's input stayed on" input_is true

# Off puts the originals back; so does --restore-firmware.
start_daemon
"$CLIENT" off >/dev/null
check "off: the originals are back" wait_for 10 thresholds_are "30 90"
check "... nothing kept any more" test ! -e "$STATE_DIR/thresholds.json"
check "... and said" wait_for 5 backstop_is "automation off — firmware holds 29–90 %"
configure 40 80 >/dev/null
check "on again: 41 80" wait_for 10 thresholds_are "41 80"
end_by daemon "$DAEMON_PID" TERM
run restore "$HELPER" --restore-firmware
check "--restore-firmware exits 0" status_is restore 0
check "--restore-firmware puts the originals back" thresholds_are "30 90"
check "... and keeps nothing" test ! -e "$STATE_DIR/thresholds.json"
fresh

# ---- ASUS: the end alone, reset to 100 at every battery add ---------------------
start_sim --family asus --charge-behaviour none --percent 60
start_daemon
check "asus: the mode is thresholds" wait_for 10 test "$(status_field mode)" = thresholds
configure 40 80 >/dev/null
check "asus: end 80" wait_for 10 end_is 80
check "the status says the firmware decides where charging resumes" wait_for 10 \
  message_is "Firmware thresholds stop charging at 80 % — the firmware decides where charging resumes"
nothing_now() { status_field message | grep -q "^Nothing to control — "; }
"$SIM" hook detach >/dev/null
check "the driver unloaded: the battery is left with nothing to control" wait_for 10 nothing_now
no_error() { ! request '{"action":"status"}' | grep -q '"error"'; }
check "... and no error recorded" no_error

"$SIM" hook attach >/dev/null
check "the driver's add wrote 100, put back" wait_for 10 end_written_after "$(sim_field time)" 80
check "... and said" wait_for 5 backstop_is \
  "firmware stops charging at 80 % — the thresholds were reset to end 100 at the battery's return; put back"

# A firmware that takes the end but charges past it.
"$SIM" fault thresholds-ignored >/dev/null
"$SIM" percent 85 >/dev/null
check "charging past the end is the firmware not holding" wait_for 10 \
  message_is "Firmware not holding — the charge is 85 %, past its end threshold of 80 %"
"$SIM" fault clear >/dev/null
check "a firmware that stopped above it is said so" wait_for 10 \
  message_is "Above the firmware's end threshold — charging stopped; unplug to come down to 80 %"
check "nothing was switched on asus either" test "$(history_events input-off)" = 0
fresh

# ---- Nothing to control ----------------------------------------------------------
# The battery is there with no control at all: the daemon shows its charge
# and why, stays idle, and enable keeps the limits yet exits 1.
start_sim --family thinkpad-thresholds --thresholds none --percent 60
LINES=$(wc -l <"$WORK/daemon.log")
start_daemon
NOTHING="This battery offers no control Varnelle can use: BAT0 (no charge_behaviour, no thresholds, no charge_types)"
SAYS="Nothing to control — this battery offers no input switch, charge inhibit, charge thresholds or limiting charge type; charging normally. $NOTHING"
check "no control: the status says so, and why" wait_for 10 message_is "$SAYS"
configure 40 80 >/dev/null
sleep 5
check "the daemon stays up" running "$DAEMON_PID"
check "... idle: the discovery's text logged once" test "$(tail -n +$((LINES + 1)) "$WORK/daemon.log" | grep -cF "$NOTHING")" = 1
run json "$CLIENT" status --json
check "--json status: the charge, the machine, nothing to control, no mode, nothing offered" python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
assert s["reading"]["percent"] == 60, s
assert s["machine"].startswith("Linux power supply BAT0"), s
assert s["nothingToControl"] is True, s
assert "mode" not in s and "control" not in s and "offered" not in s, s
assert "error" not in s["cycle"], s
' "$WORK/json.out.log"
run status "$CLIENT" status
check "status exits 0" status_is status 0
check "... shows the charge" grep -q '^Charge   60%' "$WORK/status.out.log"
check "... and never 'no battery found yet' nor 'Charge unknown'" sh -c \
  "! grep -q 'no battery found yet' '$WORK/status.out.log' && ! grep -q 'Charge unknown' '$WORK/status.out.log'"
run enable "$CLIENT" enable
check "enable exits 1" status_is enable 1
check "... saying so in one line" sh -c \
  "[ \"\$(wc -l <'$WORK/enable.err.log')\" = 1 ] && grep -q 'this laptop offers no control Varnelle can use' '$WORK/enable.err.log'"
run limits "$CLIENT" limits 45 75
check "limits exits 1 too" status_is limits 1
check "... and is kept" test "$(status_field cycle.settings.upper)" = 75
run probe "$HELPER" --probe
check "the probe exits 0" status_is probe 0
check "... prints its reading" python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["percent"] == 60' "$WORK/probe.out.log"
check "... and one line on standard error saying why" sh -c \
  "[ \"\$(wc -l <'$WORK/probe.err.log')\" = 1 ] && grep -qF '$NOTHING' '$WORK/probe.err.log'"
finish
