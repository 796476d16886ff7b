#!/usr/bin/env bash
# varnelle-sim's Linux face served as the laptop families other than the
# ThinkPad with a switch, as a shell sees them: an inhibit that rests the
# battery on the charger (and, oxpec's awake-only one, is lifted by the
# firmware during a sleep), a charge type whose firmware limit holds, a
# laptop with thresholds alone, and two batteries drained one after the
# other, the second taken out of its bay and put back.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PS=/sys/class/power_supply
# is FILE VALUE: the attribute holds exactly VALUE (and its newline).
is() { [ "$(cat "$1" && echo .)" = "$2"$'\n.' ]; }
becomes() { wait_for 5 is "$1" "$2"; }
missing() { [ ! -e "$1" ]; }
stop_sim() {
  kill "$SIM_PID"
  wait "$SIM_PID"
}
percent() { sim_field percent | cut -d. -f1; }

# ---- A ThinkPad whose EC inhibits but cannot force a discharge ------------------
start_sim --family thinkpad-inhibit --percent 60 --speed 50
check "inhibit only: auto and inhibit-charge" is $PS/BAT0/charge_behaviour "[auto] inhibit-charge"
check "with its thresholds" test -e $PS/BAT0/charge_control_start_threshold
echo inhibit-charge >$PS/BAT0/charge_behaviour
check "the inhibit is taken" becomes $PS/BAT0/charge_behaviour "auto [inhibit-charge]"
check "the battery rests" becomes $PS/BAT0/status "Not charging"
check "no current" is $PS/BAT0/current_now 0
check "the charger online" is $PS/AC/online 1
check "the input stays on" input_is true
"$SIM" unplug
check "unplugged, it discharges as usual" becomes $PS/BAT0/status Discharging
stop_sim

# ---- oxpec: the awake-only inhibit, lifted asleep --------------------------------
start_sim --family oxpec --percent 50 --speed 50
check "oxpec offers inhibit-charge-awake" \
  is $PS/BAT0/charge_behaviour "[auto] inhibit-charge inhibit-charge-awake"
check "no start threshold" missing $PS/BAT0/charge_control_start_threshold
echo inhibit-charge-awake >$PS/BAT0/charge_behaviour
check "held awake" becomes $PS/BAT0/status "Not charging"
"$SIM" sleep 1 --model-seconds 20 >"$WORK/sleep.out" 2>>"$WORK/sleep.log"
rose() {
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if s["percentAtWake"] > s["percentAtSleep"] + 1 else 1)' "$WORK/sleep.out"
}
check "the firmware charges asleep ($(cat "$WORK/sleep.out"))" rose
check "and holds again after the wake" becomes $PS/BAT0/status "Not charging"
check "still shown inhibited" is $PS/BAT0/charge_behaviour "auto inhibit-charge [inhibit-charge-awake]"
stop_sim

# ---- An IdeaPad: conservation mode as a charge type ------------------------------
start_sim --family ideapad --percent 70
check "no charge_behaviour" missing $PS/BAT0/charge_behaviour
check "no thresholds" missing $PS/BAT0/charge_control_end_threshold
check "its charge types" is $PS/BAT0/charge_types "Fast [Standard] Long_Life"
check "listed as the extension" test -L $PS/BAT0/extensions/ideapad_laptop
echo Long_Life >$PS/BAT0/charge_types
check "Long_Life taken" becomes $PS/BAT0/charge_types "Fast Standard [Long_Life]"
check "the firmware stops above its 60 %" becomes $PS/BAT0/status "Not charging"
echo Custom >$PS/BAT0/charge_types
check "a type it does not offer goes back" becomes $PS/BAT0/charge_types "Fast Standard [Long_Life]"
stop_sim

# ---- Thresholds alone -------------------------------------------------------------
start_sim --family system76 --percent 50
check "no charge_behaviour" missing $PS/BAT0/charge_behaviour
echo 60 >$PS/BAT0/charge_control_start_threshold
echo 80 >$PS/BAT0/charge_control_end_threshold
check "the end taken" becomes $PS/BAT0/charge_control_end_threshold 80
thresholds_are() {
  "$SIM" state | python3 -c 'import json,sys; t=json.load(sys.stdin)["thresholds"]; sys.exit(0 if t == {"start": 60, "end": 80} else 1)'
}
check "into the firmware" thresholds_are
"$SIM" hook detach
check "a driver unloaded takes its thresholds" missing $PS/BAT0/charge_control_end_threshold
"$SIM" hook attach
check "and brings them back" becomes $PS/BAT0/charge_control_end_threshold 80
stop_sim

# ---- Two batteries ------------------------------------------------------------------
start_sim --second-battery --percent 80 --speed 100 --unplugged
bat1_drains() { [ "$(cat $PS/BAT1/capacity)" -lt 75 ]; }
check "BAT1 drains first" wait_for 10 bat1_drains
check "BAT0 waits" is $PS/BAT0/capacity 80
check "each with its energy" test "$(cat $PS/BAT0/energy_full)" -gt 0
"$SIM" second-battery remove
check "BAT1 leaves its bay" wait_for 5 missing $PS/BAT1
check "the machine runs on BAT0" becomes $PS/BAT0/status Discharging
"$SIM" second-battery add
check "BAT1 comes back" wait_for 5 test -e $PS/BAT1/charge_behaviour
stop_sim

finish
