#!/usr/bin/env bash
# The firmware backstop on a Dell laptop (the simulated machine's Linux face
# with dell-laptop's thresholds: they hold only while charge_types has Custom
# active, and the firmware starts in Standard):
#   - automation on writes the thresholds, then selects Custom, and keeps the
#     type found beside the originals;
#   - with Custom the model's firmware stops at the upper limit;
#   - "off" puts back the thresholds and the type Standard, and so does
#     --restore-firmware.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply/BAT0
type_is() { [ "$(cat $PSU/charge_types)" = "$1" ]; }
STANDARD="[Standard] Fast Trickle Adaptive Custom"
CUSTOM="Standard Fast Trickle Adaptive [Custom]"

start_sim --percent 40 --threshold-driver dell --threshold-start 50 --threshold-end 100
fake_heartbeat
start_daemon

check "the firmware starts in Standard" type_is "$STANDARD"
configure 50 80 >/dev/null
check "automation on: start 51, end 80" wait_for 10 thresholds_are "51 80"
check "... under Custom" wait_for 10 type_is "$CUSTOM"
check "the originals are kept with their type" kept_is '{"start":50,"end":100,"chargeType":"Standard"}'
check "the status shows what holds" wait_for 10 backstop_is "firmware holds 50–80 %"
check "the model's firmware holds the limit" \
  test "$(json_get "$("$SIM" state)" thresholds.end)" = 80

request '{"action":"off"}' >/dev/null
check "off puts the type back" wait_for 10 type_is "$STANDARD"
check "... and the thresholds" thresholds_are "50 100"
check "nothing is kept any more" test ! -e "$STATE_DIR/thresholds.json"
check "the status says no limit holds" wait_for 10 backstop_is \
  "automation off — firmware holds no limit: the charge type is Standard, and the thresholds hold only under Custom"

configure 50 80 >/dev/null
check "on again: Custom again" wait_for 10 type_is "$CUSTOM"
kill "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null
run restore "$HELPER" --restore-firmware
check "--restore-firmware exits 0" status_is restore 0
check "--restore-firmware puts the type back" type_is "$STANDARD"
check "... and the thresholds" thresholds_are "50 100"
finish
