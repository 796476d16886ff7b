#!/usr/bin/env bash
# A Chromebook's embedded controller with its charge sustainer, through
# cros_charge-control: above its end threshold with the input on (automation
# off, charge_behaviour auto) the EC discharges the battery down to the end
# while the charger stays online, then holds it there. That is the
# firmware's own doing, not an input left off:
#   - no power-flow error arises while it bleeds, for longer than the 15 s
#     a mismatch is given, and the input stays on;
#   - the daemon names cros-charge-control, the extension the kernel lists;
#   - the band then works as anywhere: down to the lower limit from the
#     battery, up to the upper on the charger, and off again there.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply/BAT0
MISMATCH="Observed power flow did not match requested adapter state"
no_error() { [ -z "$(status_field cycle.error)" ]; }
status_is() { [ "$(cat $PSU/status)" = "$1" ]; }
behaviour_is() { [ "$(cat $PSU/charge_behaviour)" = "$1" ]; }
AUTO="[auto] inhibit-charge force-discharge"

# 20 % above the end: about 45 s of bleeding at this speed.
start_sim --percent 100 --speed 60 --threshold-driver sustainer --readback cache \
  --threshold-start 70 --threshold-end 80
fake_heartbeat
start_daemon

check "the daemon names the extension that provides the switch" \
  test "$(status_field machine)" = "Linux power supply BAT0 (cros-charge-control)"
check "automation off: the input is on" wait_for 10 status_says "Automation off — normal adapter operation"
check "the EC bleeds the charge with the charger online" status_is Discharging
check "while charge_behaviour says auto" behaviour_is "$AUTO"

# Past the 15 s a mismatch is given, still bleeding.
ok=1
deadline=$(($(date +%s) + 20))
while [ "$(date +%s)" -lt "$deadline" ]; do
  no_error || ok=0
  sleep 0.5
done
check "no power-flow error while the firmware bleeds" test "$ok" = 1
check "the battery was still discharging at the end of it" status_is Discharging
check "the input stayed on" input_is true
check "nothing was logged but the automation's state" \
  test "$(grep -c "$MISMATCH" "$WORK/daemon.log")" = 0

# The band, with the backstop following it.
configure 60 75 >/dev/null
check "down to the lower limit from the battery" \
  wait_for 90 status_says "Running on battery — charger connected. Waiting until 60%"
check "then charging to the upper" wait_for 120 status_says "Charging to 75%"
check "and on the battery again at the upper" \
  wait_for 60 status_says "Running on battery — charger connected. Waiting until 60%"
check "without an error on the way" no_error
check "the firmware holds the band as its backstop" \
  test "$(status_field firmware)" = "{'start': 61, 'end': 75}"
finish
