#!/usr/bin/env bash
# A ThinkPad with two batteries (BAT0 and BAT1, both with the switch and the
# thresholds; the firmware drains BAT1 first and charges BAT0 first), on the
# simulated machine's Linux face, with the daemon:
#   - it controls both in mode band: one row per battery in the status and
#     its --json, each battery's thresholds set from the limits;
#   - the limits apply to the combined charge, weighted by energy: with BAT1
#     empty and BAT0 well above the lower limit both charge, at the upper
#     limit both show force-discharge;
#   - before a sleep, at SIGTERM and, through the watchdog, after kill -9
#     both are switched back on;
#   - BAT1 taken out of its bay mid-cycle leaves BAT0 held, and the status
#     says so and names the machine as it is; BAT1 put back is held again;
#   - on a hand-made tree of two packs of different size the reading is
#     weighted by energy, not the mean of the percentages.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply
ON="[auto] inhibit-charge force-discharge"
OFF="auto inhibit-charge [force-discharge]"
behaviour_is() { [ "$(cat "$PSU/$1/charge_behaviour" 2>/dev/null)" = "$2" ]; }
both_are() { behaviour_is BAT0 "$1" && behaviour_is BAT1 "$1"; }
thresholds_are() {
  [ "$(cat "$PSU/$1/charge_control_start_threshold") $(cat "$PSU/$1/charge_control_end_threshold")" = "$2" ]
}
capacity() { cat "$PSU/$1/capacity"; }
# status_batteries: the names the status's batteries list, comma-joined.
status_batteries() {
  request '{"action":"status"}' |
    python3 -c 'import json,sys; print(",".join(b["name"] for b in json.load(sys.stdin).get("batteries", [])))'
}
# percent_is_combined: the status's charge is the tree's energy held over
# its energy full (within a percent), while the two batteries' own
# percentages lie further than that from it.
percent_is_combined() {
  request '{"action":"status"}' | python3 -c '
import json, sys
psu = "/sys/class/power_supply"
def number(b, f): return float(open(f"{psu}/{b}/{f}").read())
shown = json.load(sys.stdin)["reading"]["percent"]
now = sum(number(b, "energy_now") for b in ("BAT0", "BAT1"))
full = sum(number(b, "energy_full") for b in ("BAT0", "BAT1"))
combined = 100 * now / full
own = [number(b, "capacity") for b in ("BAT0", "BAT1")]
print(f"status {shown} %, energies {combined:.1f} %, BAT0 {own[0]:.0f} %, BAT1 {own[1]:.0f} %")
sys.exit(0 if abs(shown - combined) <= 1 and all(abs(o - combined) > 5 for o in own) else 1)'
}
GONE=" — BAT1 is gone; the limits hold on BAT0"
BOTH="Linux power supply BAT0 (battery), BAT1 (battery)"

start_sim --second-battery --percent 85
fake_heartbeat
start_daemon
configure 40 80 >/dev/null

# ---- Both held in mode band ---------------------------------------------------
check "above the upper limit both batteries show force-discharge" wait_for 30 both_are "$OFF"
check "the mode is band" test "$(status_field mode)" = band
check "with the input switch" test "$(status_field control)" = "the input switch (force-discharge)"
check "the daemon runs on battery, not refusing two batteries" \
  wait_for 10 message_is "Running on battery — charger connected. Waiting until 40%"
check "no refusal of several batteries was ever logged" \
  bash -c "! grep -q 'Several batteries' '$WORK/daemon.log'"
check "the status names both batteries" test "$(status_field machine)" = "$BOTH"
check "--json lists both batteries" test "$(status_batteries)" = BAT0,BAT1
"$CLIENT" status >"$WORK/client.out.log" 2>&1
check "varnelle status shows a row for BAT0" grep -Eq "^Battery  BAT0 [0-9]+%, offers band" "$WORK/client.out.log"
check "and a row for BAT1" grep -Eq "^Battery  BAT1 [0-9]+%, offers band" "$WORK/client.out.log"
check "BAT0 holds the thresholds from the limits" wait_for 10 thresholds_are BAT0 "41 80"
check "and so does BAT1" thresholds_are BAT1 "41 80"

# ---- The combined charge ------------------------------------------------------------
# 38 % over the two: the firmware empties BAT1 first, BAT0 keeps 76 %.
"$SIM" percent 38
check "BAT1 is empty while BAT0 holds far more" \
  wait_for 5 bash -c "[ \$(cat $PSU/BAT1/capacity) -le 5 ] && [ \$(cat $PSU/BAT0/capacity) -ge 70 ]"
check "at the lower limit of the combined charge both are switched to auto" \
  wait_for 10 both_are "$ON"
check "the status's charge is the combined energy ($(percent_is_combined))" percent_is_combined
check "and the status says it charges" wait_for 10 message_is "Charging to 80%"
"$SIM" percent 81
check "at the upper limit both show force-discharge again" wait_for 10 both_are "$OFF"

# ---- Sleep and SIGTERM ----------------------------------------------------------------
"$SIM" sleep 3 >"$WORK/sleep.json" 2>"$WORK/sleep.log"
check "the sleep command succeeded" test $? = 0
record=$(cat "$WORK/sleep.json")
check "the daemon acknowledged the sleep" test "$(json_get "$record" acknowledged)" = true
# The model's input is on only while neither battery is in force-discharge.
check "both were on when the machine went to sleep" \
  test "$(json_get "$record" inputEnabledAtSleep)" = true
check "after the wake both are held again" wait_for 30 both_are "$OFF"
end_by "the daemon" "$DAEMON_PID" TERM
check "SIGTERM: the daemon ended with status 0" test "$ENDED" = 0
check "SIGTERM: both batteries are on the moment it has ended" both_are "$ON"

# ---- kill -9: the watchdog switches both on --------------------------------------------
kill "$HEARTBEAT_PID"
wait "$HEARTBEAT_PID" 2>/dev/null
start_watchdog
start_daemon
check "a new daemon holds both again" wait_for 30 both_are "$OFF"
lease=$(cat "$STATE_DIR/lease")
kill9 "$DAEMON_PID"
check "kill -9: both batteries come back to auto" wait_for 25 both_are "$ON"
# The model's input comes on only when both batteries are at auto.
check_restore "kill -9: both on once the lease was stale, within a pass: lease age" \
  "$KILLED" "$lease" 11.99 17

# ---- BAT1 leaves its bay mid-cycle -----------------------------------------------------
start_daemon
check "the daemon holds both once more" wait_for 30 both_are "$OFF"
removed=$(now)
"$SIM" second-battery remove
check "BAT1 is gone" wait_for 5 test ! -e "$PSU/BAT1"
check "the status says BAT1 is gone and BAT0 held" \
  wait_for 10 message_is "Running on battery — charger connected. Waiting until 40%$GONE"
check "the status names the machine as it is now" \
  test "$(status_field machine)" = "Linux power supply BAT0 (battery)"
check "--json lists BAT0 alone" test "$(status_batteries)" = BAT0
check "BAT0 stays in force-discharge" behaviour_is BAT0 "$OFF"
check "with no error recorded" bash -c "! request '{\"action\":\"status\"}' | grep -q '\"error\"'"
sleep 3
check "BAT0 is still held a few steps later" behaviour_is BAT0 "$OFF"
check "and the model's input stayed off throughout" test -z "$(first_event input-on "$removed")"
"$SIM" second-battery add
check "BAT1 comes back and is held too" wait_for 10 both_are "$OFF"
check "the status no longer says it is gone" \
  wait_for 10 message_is "Running on battery — charger connected. Waiting until 40%"
check "the machine's name has BAT1 again" test "$(status_field machine)" = "$BOTH"
check "--json lists both again" test "$(status_batteries)" = BAT0,BAT1
check "both processes kept running" sh -c "kill -0 $DAEMON_PID && kill -0 $WATCHDOG_PID"
kill "$DAEMON_PID" "$WATCHDOG_PID"
wait "$DAEMON_PID" "$WATCHDOG_PID" 2>/dev/null
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null

# ---- Weighted by energy --------------------------------------------------------------
# A 50 Wh pack at 80 % and a 20 Wh one at 50 %: 71 % of the energy, where
# the mean of the percentages would say 65 %.
hand_made_tree
check "the simulator's tree is gone" test -z "$(ls -A $PSU)"
supply AC type=Mains online=1
supply BAT0 type=Battery status=Discharging capacity=80 energy_now=40000000 energy_full=50000000 \
  current_now=-1000000 voltage_now=12000000 "charge_behaviour=$ON"
supply BAT1 type=Battery status=Discharging capacity=50 energy_now=10000000 energy_full=20000000 \
  current_now=0 voltage_now=12000000 "charge_behaviour=$ON"
run probe "$HELPER" --probe
check "probe over two packs of different size exits 0" status_is probe 0
check "its charge is weighted by energy: 71 % ($(cat "$WORK/probe.out.log"))" \
  test "$(json_get "$(cat "$WORK/probe.out.log")" percent)" = 71

finish
