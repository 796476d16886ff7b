#!/usr/bin/env bash
# The battery's switch taken away and given back by the simulator's Linux
# face (`varnelle-sim hook detach|attach`, as thinkpad_acpi unloaded and
# loaded again), with the real watchdog and daemon over the simulated
# battery's physics: the firmware keeps force-discharge while the switch is
# away, so the battery goes on draining; the daemon shows the battery with
# nothing to control, no error recorded, and
# the moment the switch is back the input is on, before the cycle goes on.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply/BAT0
no_error() { ! request '{"action":"status"}' | grep -q '"error"'; }
nothing() { status_field message | grep -q "^Nothing to control — "; }
holding() { [ -n "$(status_field mode)" ] && ! nothing; }

start_sim --percent 85
start_watchdog
start_daemon
configure 40 80 >/dev/null
check "above the upper limit the input goes off" wait_for 20 input_now false

"$SIM" hook detach >/dev/null
check "the switch leaves the battery" test ! -e "$PSU/charge_behaviour"
check "the battery is left with nothing to control" wait_for 5 nothing
check "with no error recorded" no_error
check "the firmware keeps force-discharge: the input stays off" input_now false

"$SIM" hook attach >/dev/null
attached=$(now)
check "the switch back: the input is on at once" wait_for 3 input_now true
say "FIGURE: switch back to input on: $(difference "$(now)" "$attached") s (the step is 1 s)"
check "the daemon holds the battery again" wait_for 3 holding
check "and the cycle goes on after a fresh heartbeat: the input goes off again" \
  wait_for 15 input_now false
check "still with no error" no_error
finish
