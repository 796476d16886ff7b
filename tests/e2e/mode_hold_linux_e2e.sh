#!/usr/bin/env bash
# Hold mode on a laptop whose battery offers a charge inhibit and no input
# switch (the simulated machine's Linux face as a ThinkPad whose EC answers
# BICG but not BDSG): the daemon chooses "hold" and says so; at the upper
# limit the charge is inhibited and the battery rests while the charger
# runs the machine; unplugged it discharges; below the lower limit it
# charges to the upper again; a charge above the upper limit while plugged
# in is held where it is, and the status says what to do. A mode the
# battery lacks is refused; one it offers is taken, the inhibit lifted.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PS=/sys/class/power_supply
# behaviour_is WORD: BAT0's charge_behaviour shows WORD active.
behaviour_is() { grep -q "\[$1\]" $PS/BAT0/charge_behaviour; }
bat_status_is() { [ "$(cat $PS/BAT0/status)" = "$1" ]; }
says() { status_says "$1"; }
mode_is() { [ "$(json_get "$("$CLIENT" status --json)" mode)" = "$1" ]; }
percent() { cat $PS/BAT0/capacity; }
stop() {
  kill "$1"
  wait "$1" 2>/dev/null
}
# configure_hold LOWER UPPER: automation on, a reconnection starting no new
# cycle (so that only the limits decide where charging resumes).
configure_hold() {
  request '{"action":"configure","settings":{"enabled":true,"upper":'"$2"',"lower":'"$1"',"resetOnReconnect":false}}'
}

# ---- Inhibit only: the mode, the limits -------------------------------------
start_sim --family thinkpad-inhibit --thresholds none --percent 77 --speed 10
fake_heartbeat
start_daemon
configure_hold 60 80 >/dev/null

json=$("$CLIENT" status --json)
check "the daemon chooses hold" test "$(json_get "$json" mode)" = hold
check "... by the charge inhibit" test "$(json_get "$json" control)" = "charge inhibit"
check "... the only mode offered" test "$(json_get "$json" offered)" = "['hold']"
check "varnelle status shows the Control row" \
  bash -c '"$0" status | grep -qx "Control  charge inhibit — mode hold (auto)"' "$CLIENT"
check "below the upper limit it charges" wait_for 10 says "Charging to 80%"
check "... with the inhibit lifted" behaviour_is auto

check "at 80 % the charge is inhibited" wait_for 30 behaviour_is inhibit-charge
check "the status says it holds at 80" wait_for 10 says \
  "Holding at 80 % — the charger runs the machine, the battery rests"
check "the battery rests" bat_status_is "Not charging"
check "... on the charger" test "$(cat $PS/AC/online)" = 1
# At this speed a battery still charging gains 1 % in about 3 s.
sleep 6
check "the charge stays at 80 ($(percent))" test "$(percent)" = 80
check "the daemon's inhibit, not a mismatch" says \
  "Holding at 80 % — the charger runs the machine, the battery rests"

"$SIM" unplug >/dev/null
check "unplugged, it discharges" wait_for 10 bat_status_is Discharging
check "... with the inhibit lifted" wait_for 10 behaviour_is auto
"$SIM" percent 70 >/dev/null
"$SIM" plug >/dev/null
check "plugged in again above the lower limit, it holds at 70" wait_for 10 says \
  "Holding at 70 % — the charger runs the machine, the battery rests"
check "... inhibited" behaviour_is inhibit-charge

"$SIM" unplug >/dev/null
"$SIM" percent 58 >/dev/null
check "below the lower limit unplugged" wait_for 10 bat_status_is Discharging
"$SIM" plug >/dev/null
check "plugged in below the lower limit, it charges" wait_for 10 says "Charging to 80%"
check "... with auto" behaviour_is auto
check "... the battery charging" wait_for 10 bat_status_is Charging
"$SIM" percent 79 >/dev/null
check "up to the upper limit, held again" wait_for 30 says \
  "Holding at 80 % — the charger runs the machine, the battery rests"
check "... inhibited" behaviour_is inhibit-charge

# A mode this battery lacks: refused by the client and by the daemon.
out=$("$CLIENT" control band 2>&1)
rc=$?
check "control band: exit 2 ($rc)" test "$rc" = 2
check "... naming what it offers ($out)" grep -qF "This battery offers only: hold." <<<"$out"
reply=$(request '{"action":"control","mode":"thresholds"}')
check "the daemon refuses thresholds too" \
  test "$(json_get "$reply" message)" = "This battery offers only: hold"
check "... recording no error" bash -c '! grep -q "\"error\"" <<<"$0"' "$reply"
check "... and stays in hold" test "$(status_field mode)" = hold
check "... inhibited" behaviour_is inhibit-charge
stop "$DAEMON_PID"
stop "$SIM_PID"

# ---- A start above the upper limit -------------------------------------------
start_sim --family thinkpad-inhibit --thresholds none --percent 90 --speed 10
start_daemon
configure 60 80 >/dev/null
check "above the upper limit, plugged in, it holds" wait_for 20 says \
  "Holding — the charger runs the machine; unplug to come down to 80 %"
check "... inhibited" behaviour_is inhibit-charge
check "... the battery at rest" bat_status_is "Not charging"
"$SIM" unplug >/dev/null
check "unplugged it comes down" wait_for 10 bat_status_is Discharging
stop "$DAEMON_PID"
stop "$SIM_PID"

# ---- Inhibit and thresholds: the user chooses thresholds ---------------------
start_sim --family thinkpad-inhibit --percent 80 --speed 10
start_daemon
configure 60 80 >/dev/null
check "hold is the richest mode offered" wait_for 10 mode_is hold
check "both modes offered" test "$(status_field offered)" = "['hold', 'thresholds']"
check "at 80 % inhibited" wait_for 20 behaviour_is inhibit-charge
asked=$(now)
check "control thresholds: accepted" "$CLIENT" control thresholds
check "the mode is thresholds" wait_for 10 mode_is thresholds
check "... by the firmware's thresholds" test "$(status_field control)" = "firmware thresholds"
check "the inhibit is lifted" behaviour_is auto
check "... in the machine's history" python3 -c '
import json, subprocess, sys
events = json.loads(subprocess.check_output([sys.argv[1], "history"]))["events"]
after = [e for e in events if e["event"] == "inhibit" and e["t"] > float(sys.argv[2])]
sys.exit(0 if after and after[0]["inhibit"] == "none" else 1)' "$SIM" "$asked"
check "the firmware holds 60–80" wait_for 10 test "$(json_get "$("$SIM" state)" thresholds.end)" = 80
check "the log says the change" grep -qF "Control: firmware thresholds (thresholds)" "$WORK/daemon.log"
check "control auto: back to hold" "$CLIENT" control auto
check "... inhibited again" wait_for 10 behaviour_is inhibit-charge
finish
