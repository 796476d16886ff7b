#!/usr/bin/env bash
# A battery whose switch comes with a driver's module and goes with it, on a
# hand-made kernel power-supply tree (the run's own tmpfs) with the run's own
# mock logind, the real watchdog and the daemon:
#   - started before the module, the battery is there with nothing to
#     control: the daemon shows its charge and says why, the watchdog runs,
#     and neither ends; `enable` keeps the limits and says it holds nothing;
#   - when the switch appears with force-discharge left on, it is other
#     controls, found afresh: the input goes on at once, and the cycle goes
#     on once the watchdog's heartbeat is fresh;
#   - when it goes in the middle of the battery phase, the daemon says there
#     is nothing to control again, with no error recorded, and when it comes
#     back (still in force-discharge) the input goes on at once and the
#     cycle goes on.
# A fake tree keeps a written word bare ("auto", "force-discharge").
. ./lib.sh

PSU=/sys/class/power_supply
hand_made_tree

BEHAVIOUR=$PSU/BAT0/charge_behaviour
INPUT_OFF="auto inhibit-charge [force-discharge]"
behaviour_is() { [ "$(cat "$BEHAVIOUR" 2>/dev/null)" = "$1" ]; }
no_error() { ! request '{"action":"status"}' | grep -q '"error"'; }
module_loads() { printf '%s\n' "$INPUT_OFF" >"$BEHAVIOUR"; }
module_unloads() { rm -f "$BEHAVIOUR"; }
NOTHING="This battery offers no control Varnelle can use: BAT0 (no charge_behaviour, no thresholds, no charge_types)"
SAYS="Nothing to control — this battery offers no input switch, charge inhibit, charge thresholds or limiting charge type; charging normally. $NOTHING"
FRESH="Linux power supply BAT0 (battery) offers other controls now; found afresh, the input switched on first"

# The ACPI battery driver's supply, above the upper limit, before the hook.
supply AC type=Mains online=1
supply BAT0 type=Battery status=Discharging capacity=85 current_now=1500000 voltage_now=12000000
mkdir -p "$PSU/BAT0/device"
ln -s ../../../bus/acpi/drivers/battery "$PSU/BAT0/device/driver"

start_logind
start_watchdog
start_daemon
check "started before the module, the daemon says there is nothing to control, and why" \
  wait_for 10 status_says "$SAYS"
check "it shows the battery's charge" test "$(status_field reading.percent)" = 85
check "and names the battery" test "$(status_field machine)" = "Linux power supply BAT0 (battery)"
check "it logs why, once" test "$(grep -cF "$NOTHING" "$WORK/daemon.log")" = 1
check "the watchdog keeps running, with no battery awaited" \
  sh -c "kill -0 $WATCHDOG_PID && ! grep -q 'Watchdog waiting for a battery' '$WORK/watchdog.log'"
check "nothing ended" sh -c "kill -0 $DAEMON_PID && kill -0 $WATCHDOG_PID"
reply=$(configure 40 80)
check "settings are taken meanwhile" grep -q '"upper":80' <<<"$reply"
check "with no error recorded" no_error
run enable "$CLIENT" enable
check "enable keeps the setting but exits 1" status_is enable 1
check "... saying in one line that nothing holds the charge here" sh -c \
  "[ \"\$(wc -l <'$WORK/enable.err.log')\" = 1 ] && grep -q 'this laptop offers no control Varnelle can use' '$WORK/enable.err.log'"
run status "$CLIENT" status
check "status exits 0" status_is status 0
check "... and shows the charge, not 'no battery found yet'" sh -c \
  "grep -q '85' '$WORK/status.out.log' && ! grep -q 'no battery found yet' '$WORK/status.out.log' && ! grep -q 'Charge unknown' '$WORK/status.out.log'"

module_loads
started=$(now)
check "the module loads with force-discharge left on: the input goes on at once" \
  wait_for 5 behaviour_is auto
say "FIGURE: switch appeared to input on: $(difference "$(now)" "$started") s (the step is 1 s)"
check "the daemon found it afresh" wait_for 5 grep -qF " $FRESH" "$WORK/daemon.log"
check "the watchdog too" wait_for 5 grep -qF " $FRESH" "$WORK/watchdog.log"
check "with a fresh heartbeat the cycle goes on: above the upper limit the input goes off" \
  wait_for 15 behaviour_is force-discharge

module_unloads
check "the switch goes in the battery phase: nothing to control again" wait_for 5 status_says "$SAYS"
check "no error is recorded" no_error
check "the cycle keeps its phase" test "$(status_field cycle.phase)" = battery

module_loads
check "back in force-discharge: the input goes on at once" wait_for 5 behaviour_is auto
check "and the cycle goes on" wait_for 15 behaviour_is force-discharge
check "still with no error" no_error
check "both processes kept running" sh -c "kill -0 $DAEMON_PID && kill -0 $WATCHDOG_PID"

finish
