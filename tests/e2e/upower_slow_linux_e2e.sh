#!/usr/bin/env bash
# UPower (1.90 and later) keeps the firmware's charge thresholds itself while
# its feature is on, and here it is slow: every answer takes a second, past
# the quarter of a second the daemon's step gives it. A slow UPower is not
# "no UPower": the daemon writes nothing over UPower's 75/80 and keeps none
# of it as the firmware's originals, and says why; once UPower answers, the
# thresholds are UPower's, shown as the driver reads them back.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply/BAT0
UPOWER=(org.freedesktop.UPower /org/freedesktop/UPower)
MOCK=org.freedesktop.DBus.Mock
upower_answers() { system_bus_call call "${UPOWER[@]}" org.freedesktop.UPower EnumerateDevices >/dev/null 2>&1; }
# upower_lists SECONDS: UPower's device list, answered after SECONDS.
upower_lists() {
  system_bus_call call "${UPOWER[@]}" $MOCK AddMethod sssss org.freedesktop.UPower \
    EnumerateDevices "" ao "import time; time.sleep($1); ret = ['$BATTERY']" >/dev/null
}

# The firmware holds what upowerd wrote at its start.
start_sim --percent 60 --threshold-start 75 --threshold-end 80
/usr/bin/python3 -m dbusmock --system --template upower >>"$WORK/upower.log" 2>&1 &
UPOWER_PID=$!
wait_for 20 upower_answers || abort "the mock UPower did not answer"
BATTERY=$(system_bus_call --json=short call "${UPOWER[@]}" $MOCK AddDischargingBattery ssdx \
  battery_BAT0 Battery 60 3600 | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"][0])')
system_bus_call call org.freedesktop.UPower "$BATTERY" $MOCK AddProperty ssv \
  org.freedesktop.UPower.Device ChargeThresholdEnabled b true >/dev/null ||
  abort "the mock UPower took no charge threshold"
upower_lists 1

fake_heartbeat
start_daemon
configure 40 80 >/dev/null
check "the daemon says it waits for UPower's word" wait_for 15 backstop_is \
  "firmware holds 74–80 % — nothing changed: UPower has not said whether it keeps the thresholds itself"
sleep 6  # an ask or two more, each unanswered
check "nothing was written over UPower's thresholds" thresholds_are "75 80"
check "and UPower's values were not kept as the originals" test ! -e "$STATE_DIR/thresholds.json"

# UPower answers in time again: its thresholds, as the driver reads them.
upower_lists 0
check "once UPower answers, the thresholds are UPower's" wait_for 15 backstop_is "managed by UPower (75–80 %)"
check "still as UPower wrote them" thresholds_are "75 80"
check "and still none kept" test ! -e "$STATE_DIR/thresholds.json"

kill "$UPOWER_PID" 2>/dev/null
wait "$UPOWER_PID" 2>/dev/null
finish
