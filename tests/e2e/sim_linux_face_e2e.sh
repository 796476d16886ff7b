#!/usr/bin/env bash
# varnelle-sim's Linux face: the machine shown as the kernel's power-supply
# tree under /sys/class/power_supply (the run's own tmpfs), switched by a
# plain shell write to BAT0/charge_behaviour as a driver would take it, with
# its control commands on a socket of its own and no Mac socket beside it.
. ./lib.sh

PS=/sys/class/power_supply
BEHAVIOUR=$PS/BAT0/charge_behaviour

# is FILE VALUE: the attribute holds exactly VALUE (and its newline).
is() { [ "$(cat "$1" && echo .)" = "$2"$'\n.' ]; }
# becomes FILE VALUE: within 5 s.
becomes() { wait_for 5 is "$1" "$2"; }

start_sim --face linux --percent 60

check "no Mac socket while the Linux face is up" test ! -e /var/run/varnelle-sim.sock
check "its control socket instead" test -S /var/run/varnelle-sim-linux.sock
check "BAT0 is a battery" is $PS/BAT0/type Battery
check "AC is Mains" is $PS/AC/type Mains
check "60 %" is $PS/BAT0/capacity 60
check "charging from the charger" is $PS/BAT0/status Charging
check "current flows in" test "$(cat $PS/BAT0/current_now)" -gt 0
check "auto is active" is "$BEHAVIOUR" "[auto] inhibit-charge force-discharge"
check "BAT0 links its parent device" test -L $PS/BAT0/device
check "whose driver is the ACPI battery driver" \
  test "$(basename "$(readlink $PS/BAT0/device/driver)")" = battery
check "with no extension registered, as thinkpad_acpi adds its attributes itself" \
  test -d $PS/BAT0/extensions -a -z "$(ls -A $PS/BAT0/extensions)"
check "the parents do not show as supplies" test "$(ls $PS | tr '\n' ' ')" = "AC BAT0 "

echo force-discharge >"$BEHAVIOUR"
check "force-discharge is taken in bracket form" \
  becomes "$BEHAVIOUR" "auto inhibit-charge [force-discharge]"
check "the model's input is off" input_is false
check "the battery carries the load" becomes $PS/BAT0/status Discharging
check "with the charger still online" is $PS/AC/online 1
check "current flows out" test "$(cat $PS/BAT0/current_now)" -lt 0

echo turbo >"$BEHAVIOUR"
check "an unknown word goes back" becomes "$BEHAVIOUR" "auto inhibit-charge [force-discharge]"
check "and changes nothing" input_is false

echo auto >"$BEHAVIOUR"
check "auto is taken" becomes "$BEHAVIOUR" "[auto] inhibit-charge force-discharge"
check "charging again" becomes $PS/BAT0/status Charging

"$SIM" unplug
check "unplugged: offline" becomes $PS/AC/online 0
check "the client finds the Linux face for its commands" test "$(sim_field physical)" = false
user_refused() { ! as_user 1000 "$SIM" plug 2>/dev/null; }
check "control commands stay root's" user_refused
# No logind on this run's system bus: a sleep cannot be announced.
out=$("$SIM" sleep 1 2>&1)
check "no sleep without logind ($out)" grep -q "cannot announce the sleep: no logind" <<<"$out"

# ---- Sleep, announced by logind ------------------------------------------------

if command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbusmock' 2>/dev/null; then
  start_logind
  busctl --address="$SYSTEM_BUS" monitor --match \
    "type='signal',interface='org.freedesktop.login1.Manager',member='PrepareForSleep'" \
    >"$WORK/monitor.out" 2>>"$WORK/monitor.log" &
  wait_for 10 grep -q "Monitoring" "$WORK/monitor.log" || abort "the bus monitor did not start"
  "$SIM" plug
  echo force-discharge >"$BEHAVIOUR"
  check "the input is off before the sleep" wait_for 5 input_is false
  # One process holds sleep back until it has switched the input on, as the
  # helper does; another merely lives on the bus.
  systemd-inhibit --what=sleep --who=e2e-delay --why="switching the input on" --mode=delay \
    sleep 60 >>"$WORK/inhibit.log" 2>&1 &
  DELAY=$!
  systemd-inhibit --what=idle --who=e2e-bystander --why="living on the bus" --mode=block \
    sleep 60 >>"$WORK/inhibit.log" 2>&1 &
  BYSTANDER=$!
  wait_for 10 holds_sleep_lock e2e-delay || abort "the delay lock was not taken"
  wait_for 10 eval '[ "$(inhibitors | wc -l)" = 2 ]' || abort "the bystander's lock was not taken"

  # Without a Python start, which a loaded machine makes slow: the sleep is
  # short.
  asleep() { "$SIM" state | grep -q '"asleep":true'; }
  stopped() { [[ $(cat "/proc/$1/stat") =~ \)\ T ]]; }
  "$SIM" sleep 5 >"$WORK/sleep.out" 2>>"$WORK/sleep.log" &
  SLEEP=$!
  check "the sleep is announced" wait_for 10 grep -q "BOOLEAN true" "$WORK/monitor.out"
  sleep 1
  awake() { ! asleep; }
  check "a delay lock holds it" awake
  echo auto >"$BEHAVIOUR"
  kill "$DELAY"
  wait "$DELAY" 2>/dev/null
  check "asleep once the lock is gone" wait_for 10 asleep
  check "a process on the bus is stopped while asleep" stopped "$BYSTANDER"
  wait "$SLEEP"
  check "the sleep command ends after the wake ($(cat "$WORK/sleep.out"))" test $? = 0
  check "the sleep found the switch written before the lock went" \
    grep -q '"inputEnabledAtSleep":true' "$WORK/sleep.out"
  awake_again() { ! stopped "$BYSTANDER"; }
  check "the process on the bus runs again" awake_again
  check "the wake is announced" wait_for 10 grep -q "BOOLEAN false" "$WORK/monitor.out"
else
  say "skipped the sleep: dbus-daemon or python3-dbusmock is missing (make setup)"
fi

kill "$SIM_PID"
wait "$SIM_PID"
check "the tree goes with the simulator" test -z "$(ls -A $PS)"
check "and its socket" test ! -e /var/run/varnelle-sim-linux.sock

finish
