#!/usr/bin/env bash
# The firmware backstop on an ASUS laptop (the simulated machine's Linux face
# with asus-wmi's end threshold alone, which the driver sets to 100 at every
# battery add and shows from its own cache): when the battery comes back,
# whether the daemon saw it absent for a while or not at all, Varnelle puts
# its end back and says so.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply/BAT0
end_is() { [ "$(cat $PSU/charge_control_end_threshold 2>/dev/null)" = "$1" ]; }
backstop_says() { status_field backstop | grep -qF "$1"; }
nothing() { status_field message | grep -q "^Nothing to control — "; }

start_sim --percent 60 --threshold-driver asus
fake_heartbeat
start_daemon

check "the driver's add wrote 100" end_is 100
configure 40 80 >/dev/null
check "automation on: end 80" wait_for 10 end_is 80

# The battery away for a few steps: the daemon waits, then puts the end back.
"$SIM" hook detach >/dev/null
check "the battery is left with nothing to control" wait_for 5 nothing
"$SIM" hook attach >/dev/null
check "the end is put back after the battery's return" wait_for 10 end_is 80
check "... and said" wait_for 5 backstop_says \
  "the thresholds were reset to end 100 at the battery's return; put back"
check "... in the log" grep -qF "the thresholds were reset to end 100 at the battery's return; put back" "$WORK/daemon.log"

# Gone and back between two steps: still put back, and said.
"$SIM" hook detach >/dev/null
"$SIM" hook attach >/dev/null
check "the end is put back after a return between two steps" wait_for 10 end_is 80
check "... and said" wait_for 5 backstop_says "end 100"
check "the model's firmware holds 80 again" \
  test "$(json_get "$("$SIM" state)" thresholds.end)" = 80
finish
