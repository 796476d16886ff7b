#!/usr/bin/env bash
# The charge-type mode: a laptop whose battery offers only charge_types, one
# of which limits the charge (the simulated machine's Linux face as an
# IdeaPad: Fast, Standard, Long_Life, conservation mode at 60 %), and a Dell
# whose thresholds hold only under its Custom type:
#   - IdeaPad: the mode is "charge-type", the Control row "firmware charge
#     type Long_Life"; automation on selects Long_Life and keeps the type
#     found (Fast); the status says the firmware's fixed limit and that the
#     limits cannot be set; the kept type survives a daemon's restart; off
#     and --restore-firmware put Fast back;
#   - a driver that turns Long_Life down: shown in the status, written once
#     per change and never again in a loop;
#   - Dell: the thresholds mode is chosen over the charge type, with Custom
#     selected, and the type found put back when automation goes off.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply/BAT0
type_is() { [ "$(cat $PSU/charge_types)" = "$1" ]; }
# type_writes TYPE [TAKEN]: the charge_types writes of TYPE in the machine's
# history (only those taken, or turned down, with TAKEN true or false).
type_writes() {
  "$SIM" history | python3 -c '
import json, sys
taken = None if len(sys.argv) < 3 else sys.argv[2] == "true"
print(sum(e["event"] == "charge-type" and e["type"] == sys.argv[1] and (taken is None or e["taken"] == taken)
          for e in json.load(sys.stdin)["events"]))' "$@"
}
stop_sim() {
  kill "$SIM_PID"
  wait "$SIM_PID"
}
fresh() {
  running "$DAEMON_PID" && end_by daemon "$DAEMON_PID" TERM
  stop_sim
  rm -f "$STATE_DIR/thresholds.json" "$STATE_DIR/state.json"
}
FAST="[Fast] Standard Long_Life"
STANDARD="Fast [Standard] Long_Life"
LONG_LIFE="Fast Standard [Long_Life]"
HOLDS="Firmware charge type Long_Life holds the charge at the firmware's own fixed limit — the limits cannot be set on this laptop"

not_logged() { ! grep -qF "$1" "$WORK/daemon.log"; }
fake_heartbeat

# ---- An IdeaPad, found in rapid charge ---------------------------------------------
start_sim --family ideapad --charge-type Fast --percent 50
start_daemon
check "the mode is charge-type" wait_for 10 test "$(status_field mode)" = charge-type
check "the Control is the firmware's Long_Life" test "$(status_field control)" = "firmware charge type Long_Life"
check "automation off: the type is left as found" type_is "$FAST"
configure 40 80 >/dev/null
check "automation on selects Long_Life" wait_for 10 type_is "$LONG_LIFE"
check "the type found is kept" kept_is '{"start":null,"end":null,"chargeType":"Fast"}'
check "the status says the firmware's own limit, the limits not settable" wait_for 10 message_is "$HOLDS"
run status "$CLIENT" status
check "... shown by the client" grep -qF "Control  firmware charge type Long_Life" "$WORK/status.out.log"
check "Long_Life written once" test "$(type_writes Long_Life true)" = 1
check "no step saw the driver's answer as unreadable" not_logged Unreadable

# A restart keeps what was found, and writes nothing again.
end_by daemon "$DAEMON_PID" TERM
check "the daemon's end leaves Long_Life" type_is "$LONG_LIFE"
start_daemon
check "a new daemon holds it" wait_for 10 message_is "$HOLDS"
sleep 2
check "... kept Fast still" kept_is '{"start":null,"end":null,"chargeType":"Fast"}'
check "... and wrote nothing more" test "$(type_writes Long_Life)" = 1

request '{"action":"off"}' >/dev/null
check "off puts Fast back" wait_for 10 type_is "$FAST"
check "... keeps nothing any more" wait_for 5 test ! -e "$STATE_DIR/thresholds.json"
check "... and says so" wait_for 5 backstop_is "automation off — charge type Fast"
configure 40 80 >/dev/null
check "on again: Long_Life" wait_for 10 type_is "$LONG_LIFE"
end_by daemon "$DAEMON_PID" TERM
run restore "$HELPER" --restore-firmware
check "--restore-firmware exits 0" status_is restore 0
check "--restore-firmware puts Fast back" type_is "$FAST"
check "... and keeps nothing" test ! -e "$STATE_DIR/thresholds.json"
fresh

# ---- A driver that turns Long_Life down ---------------------------------------------
start_sim --family ideapad --refuse-charge-type Long_Life --percent 50
start_daemon
configure 40 80 >/dev/null
check "Long_Life written and turned down" wait_for 10 test "$(type_writes Long_Life false)" = 1
refused_shown() { status_field message | grep -qF "Firmware charge type not selected — charge type Standard — the driver refused Long_Life"; }
check "the refusal is shown" wait_for 10 refused_shown
sleep 4
check "... and not written again" test "$(type_writes Long_Life)" = 1
check "the type stays Standard" type_is "$STANDARD"
request '{"action":"off"}' >/dev/null
sleep 2
configure 40 80 >/dev/null
check "automation on again: one more try" wait_for 10 test "$(type_writes Long_Life)" = 2
sleep 4
check "... and only one" test "$(type_writes Long_Life)" = 2
check "still said" wait_for 5 refused_shown
fresh

# ---- Dell: Custom with thresholds ------------------------------------------------------
start_sim --family dell --charge-behaviour none --charge-type Standard --threshold-start 50 --threshold-end 100 --percent 40
start_daemon
check "dell: the thresholds mode over the charge type" wait_for 10 test "$(status_field mode)" = thresholds
check "... both offered" test "$(status_field offered)" = "['thresholds', 'charge-type']"
configure 50 80 >/dev/null
check "automation on: start 51, end 80" wait_for 10 thresholds_are "51 80"
check "... under Custom" wait_for 10 type_is "Standard Fast Trickle Adaptive [Custom]"
check "the originals kept with their type" kept_is '{"start":50,"end":100,"chargeType":"Standard"}'
check "the status says the firmware holds the limits" wait_for 10 \
  message_is "Firmware thresholds hold the charge at 50–80 %"
request '{"action":"off"}' >/dev/null
check "off puts Standard back" wait_for 10 type_is "[Standard] Fast Trickle Adaptive Custom"
check "... and the thresholds" thresholds_are "50 100"
check "... keeping nothing" test ! -e "$STATE_DIR/thresholds.json"
finish
