#!/usr/bin/env bash
# The helper on a Linux laptop, with no simulated Mac at all: a hand-made
# kernel power-supply tree on the run's own tmpfs over /sys/class/power_supply
# (its values stay as written, and a write leaves the bare word, as a fake
# tree may) and the run's own mock logind for sleep. The probe reads the
# tree, restore writes "auto", the watchdog switches the input on before it
# lets a sleep go ahead, the daemon names the battery it controls, and two
# batteries are waited out by the daemon while restore switches both back.
. ./lib.sh

PSU=/sys/class/power_supply
hand_made_tree

behaviour() { cat "$PSU/BAT0/charge_behaviour"; }
behaviour_is() { [ "$(behaviour)" = "$1" ]; }
INPUT_OFF="auto inhibit-charge [force-discharge]"

# A ThinkPad running from its battery while the charger is attached, on a
# kernel without extensions/: BAT0 is the ACPI battery driver's, with
# thinkpad_acpi's attributes added to it. That driver gives the current
# without a sign.
supply AC type=Mains online=1
supply BAT0 type=Battery status=Discharging capacity=64 current_now=1500000 \
  voltage_now=12000000 "charge_behaviour=$INPUT_OFF"
ln -s /sys/bus/acpi/drivers/battery "$PSU/.devices/BAT0/driver"

# the_reading NAME: standard output is the one reading the tree gives.
the_reading() {
  python3 - "$WORK/$1.out.log" <<'EOF'
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, lines
r = json.loads(lines[0])
expected = {"percent": 64, "physical": True, "adapterEnabled": False, "charging": False,
            "currentMA": -1500, "externalUsable": False, "inputMW": None}
assert {k: r[k] for k in expected} == expected, r
EOF
}

# ---- the one-shot commands -------------------------------------------------------
run probe "$HELPER" --probe
check "probe exits 0" status_is probe 0
check "probe prints the tree's reading, with the input power unknown" the_reading probe
check "probe logs nothing" test ! -s "$WORK/probe.err.log"
run probe_user as_user 65534 "$HELPER" --probe
check "an ordinary user's probe reads the tree too" the_reading probe_user

run restore "$HELPER" --restore
check "restore exits 0" status_is restore 0
check "restore wrote auto" behaviour_is auto
check "restore logs nothing" test ! -s "$WORK/restore.err.log"

# ---- the watchdog and logind ---------------------------------------------------
printf '%s\n' "$INPUT_OFF" >"$PSU/BAT0/charge_behaviour"
start_logind
fake_lease
wait_for 5 test -s "$STATE_DIR/lease"
start_watchdog
check "the watchdog takes a sleep lock from logind" wait_for 10 holds_sleep_lock Varnelle
sleep 2
check "with a live lease the watchdog leaves the input off" behaviour_is "$INPUT_OFF"
announce_sleep true
lock_released() { ! holds_sleep_lock Varnelle; }
check "the watchdog lets the sleep go ahead" wait_for 10 lock_released
check "with the input on by then" behaviour_is auto
announce_sleep false
check "after the wake it holds a new lock" wait_for 10 holds_sleep_lock Varnelle
kill "$WATCHDOG_PID" "$LEASE_PID"
wait "$WATCHDOG_PID" "$LEASE_PID" 2>/dev/null

# ---- the daemon ----------------------------------------------------------------
start_daemon
check "the daemon names the battery it controls and its driver" \
  test "$(status_field machine)" = "Linux power supply BAT0 (battery)"
kill "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null

# ---- a battery of no device: test_power's is neither controlled nor restored -----
supply test_battery type=Battery status=Discharging capacity=50 current_now=1000000 \
  "charge_behaviour=$INPUT_OFF"
rm "$PSU/test_battery/device"
run orphan "$HELPER" --restore
check "with test_power's battery beside it restore exits 0" status_is orphan 0
check "and leaves it alone" test "$(cat "$PSU/test_battery/charge_behaviour")" = "$INPUT_OFF"
check "saying nothing of it" test ! -s "$WORK/orphan.err.log"
rm -r "$PSU/test_battery" "$PSU/.devices/test_battery"

# ---- two batteries with the switch: one machine, restore both -------------------
supply BAT1 type=Battery status=Discharging capacity=50 current_now=1000000 \
  "charge_behaviour=$INPUT_OFF"
run several "$HELPER" --restore
check "with a second battery in force-discharge restore exits 0" status_is several 0
check "and switched it back" test "$(cat "$PSU/BAT1/charge_behaviour")" = auto
check "naming it" logged_only several "Input switched back on at BAT1"
# The kernel lists every value again after a write; this tree's plain file
# keeps the bare word until it is put back.
printf '%s\n' "[auto] inhibit-charge force-discharge" >"$PSU/BAT1/charge_behaviour"
start_daemon
TWO="Linux power supply BAT0 (battery), BAT1"
two_held() { test "$(status_field machine)" = "$TWO"; }
check "the daemon takes both batteries as one machine" wait_for 10 two_held
rm -r "$PSU/BAT1"
went_away() { grep -q " BAT1 went away; BAT0 stays held\$" "$WORK/daemon.log"; }
check "with one gone it says so and holds the other" wait_for 10 went_away
check "as a change of batteries, not of what they offer" \
  sh -c "! grep -q 'offers other controls now' '$WORK/daemon.log'"
kill "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null

finish
