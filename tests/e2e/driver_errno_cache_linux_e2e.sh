#!/usr/bin/env bash
# A driver whose cache takes the value before the firmware is asked and
# whose firmware answers with an errno (varnelle-sim-driver, a FUSE layer in
# front of the Linux face's tree, which stays the firmware): the cache then
# reads the refused value as taken, so only a write that returns 0 counts.
#   - the EC refuses the watchdog's first auto with EIO (cros_charge-control,
#     cros_ec_error_map) while the cache reads auto: the watchdog writes
#     again and the model's input comes on;
#   - the daemon's first write (its start's auto) and the thresholds' first
#     refused with ETIMEDOUT: each written again, and the input goes off
#     above the upper limit with no error;
#   - the driver loaded again while the firmware discharges
#     (lenovo-wmi-other: its cache starts as auto, devm_kzalloc): the cache
#     reads auto, and the watchdog writes auto all the same, so the input
#     comes on.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

SIM_TREE=/run/varnelle-firmware
PSU=/sys/class/power_supply
DRIVER=$BIN/sim/varnelle-sim-driver
INPUT_ON="[auto] inhibit-charge force-discharge"
INPUT_OFF="auto inhibit-charge [force-discharge]"
shows() { [ "$(cat "$1/BAT0/charge_behaviour")" = "$2" ]; }
driver_mounted() { [ "$(findmnt -n -o SOURCE "$PSU" | tail -n 1)" = varnelle-driver ]; }
no_error() { ! request '{"action":"status"}' | grep -q '"error"'; }
# refused N TEXT: the driver refused N writes so.
refused() { [ "$(grep -c "^$2" "$WORK/driver.log")" = "$1" ]; }

# start_driver [options]: the driver loaded in front of the tree, its pid in
# DRIVER_PID; stop_driver unloads it.
start_driver() {
  "$DRIVER" --firmware "$SIM_TREE" --mount "$PSU" "$@" >>"$WORK/driver.log" 2>&1 &
  DRIVER_PID=$!
  wait_for 10 driver_mounted || abort "varnelle-sim-driver did not mount on $PSU"
}
stop_driver() {
  end_by driver "$DRIVER_PID" TERM
  driver_mounted && abort "varnelle-sim-driver left its mount behind"
}

[ -x "$DRIVER" ] || abort "no $DRIVER (make build)"
mkdir -p "$SIM_TREE"
start_sim --percent 85 --input off

# ---- the EC refuses the watchdog's auto once -------------------------------
start_driver --cache-at-load firmware --write-errno EIO --failing-writes 1
check "the driver's cache shows the firmware's force-discharge" shows "$PSU" "$INPUT_OFF"
start_watchdog
check "the watchdog writes auto again after the refusal: the model's input is on" \
  wait_for 10 input_now true
check "the firmware took it" shows "$SIM_TREE" "$INPUT_ON"
check "and the cache shows it" shows "$PSU" "$INPUT_ON"
check "after the firmware refused it once" refused 1 "BAT0/charge_behaviour: auto refused"

# ---- the daemon's force-discharge refused once -----------------------------
stop_driver
start_driver --cache-at-load firmware --write-errno ETIMEDOUT --failing-writes 1
start_daemon
configure 40 80 >/dev/null
check "above the upper limit the daemon writes again after the refusal: the input goes off" \
  wait_for 20 input_now false
check "the firmware took force-discharge" shows "$SIM_TREE" "$INPUT_OFF"
check "after the firmware refused the daemon's first write (its start's auto)" \
  refused 1 "BAT0/charge_behaviour: auto refused (Connection timed out)"
check "with no error: the power flow followed" no_error
check "the thresholds, refused once each, were written again" \
  refused 2 "BAT0/charge_control_.*_threshold: [0-9]* refused"
check "and the firmware holds the end written" \
  test "$(cat "$SIM_TREE/BAT0/charge_control_end_threshold")" = 80
end_by daemon "$DAEMON_PID" TERM
check "the daemon's end switches the input on" wait_for 10 input_now true
end_by watchdog "$WATCHDOG_PID" TERM
# The daemon's last lease would hold the watchdog back a while.
rm -f "$STATE_DIR/lease"

# ---- the driver loaded again while the firmware discharges -----------------
stop_driver
"$SIM" input off >/dev/null
check "the firmware discharges" shows "$SIM_TREE" "$INPUT_OFF"
start_driver --cache-at-load auto
check "the reloaded driver's cache reads auto all the same" shows "$PSU" "$INPUT_ON"
check "while the model's input is off" input_now false
start_watchdog
check "the watchdog writes auto where it reads auto: the model's input is on" \
  wait_for 10 input_now true
check "the firmware took it" shows "$SIM_TREE" "$INPUT_ON"
check "the watchdog logs no failure" sh -c "! grep -q 'RECOVERY FAILED' '$WORK/watchdog.log'"
finish
