#!/usr/bin/env bash
# Two batteries of different controls, and controls that change under a
# running daemon, on the simulated machine's Linux face: BAT0 offers the
# switch and the inhibit, BAT1 the inhibit alone (both with thresholds).
#   - the daemon uses the poorer common mode, hold, and inhibits both; the
#     status shows what each battery offers, and band is refused;
#   - BAT1 taken out leaves BAT0 with richer controls: a fresh discovery,
#     the input on first, then band; BAT1 put back: afresh again, on first,
#     then hold;
#   - the driver unloaded (`hook detach`): the daemon waits, with no error;
#     loaded again: every battery charges normally at once, then hold again.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PSU=/sys/class/power_supply
behaviour_is() { [ "$(cat "$PSU/$1/charge_behaviour" 2>/dev/null)" = "$2" ]; }
BAT0_INHIBITED="auto [inhibit-charge] force-discharge"
BAT0_OFF="auto inhibit-charge [force-discharge]"
BAT1_INHIBITED="auto [inhibit-charge]"
both_inhibited() { behaviour_is BAT0 "$BAT0_INHIBITED" && behaviour_is BAT1 "$BAT1_INHIBITED"; }
mode_is() { [ "$(status_field mode)" = "$1" ]; }
message_starts() { [[ $(status_field message) == "$1"* ]]; }
no_error() { ! request '{"action":"status"}' | grep -q '"error"'; }
AFRESH="offers other controls now; found afresh, the input switched on first"
afresh_lines_are() { [ "$(grep -c " $AFRESH\$" "$WORK/daemon.log")" = "$1" ]; }
# came_first AFTER FIRST SECOND: in the machine's history after AFTER, an
# event FIRST (name=value, e.g. inhibit=none or event=input-on) comes, and
# before any event SECOND.
came_first() {
  "$SIM" history | python3 -c '
import json, sys
after = float(sys.argv[1])
def matches(e, wanted):
    key, value = wanted.split("=")
    return str(e.get(key)) == value if key != "inhibit" else e.get("event") == "inhibit" and e.get("inhibit") == value
events = [e for e in json.load(sys.stdin)["events"] if e["t"] > after]
first = next((i for i, e in enumerate(events) if matches(e, sys.argv[2])), None)
second = next((i for i, e in enumerate(events) if matches(e, sys.argv[3])), None)
sys.exit(0 if first is not None and second is not None and first < second else 1)' "$@"
}

start_sim --second-battery --second-charge-behaviour inhibit --percent 85
check "BAT1 offers the inhibit alone" behaviour_is BAT1 "[auto] inhibit-charge"
fake_heartbeat
start_daemon
configure 40 80 >/dev/null

# ---- The poorer common mode ------------------------------------------------------
check "the mode is hold, the one both offer" wait_for 10 mode_is hold
check "with the charge inhibit" test "$(status_field control)" = "charge inhibit"
check "band is not offered" test "$(status_field offered)" = "['hold', 'thresholds']"
check "above the upper limit both are inhibited" wait_for 20 both_inhibited
check "and nothing was switched to force-discharge" test -z "$(first_event input-off 0)"
check "the status says it holds" \
  wait_for 10 message_starts "Holding — the charger runs the machine; unplug to come down to 80 %"
"$CLIENT" status >"$WORK/client.out.log" 2>&1
check "BAT0's row shows what it offers" grep -Eq "^Battery  BAT0 [0-9]+%, offers band, hold, thresholds$" "$WORK/client.out.log"
check "BAT1's row shows its fewer controls" grep -Eq "^Battery  BAT1 [0-9]+%, offers hold, thresholds$" "$WORK/client.out.log"
run band "$CLIENT" control band
check "varnelle control band is refused with exit 2" status_is band 2
check "naming what the machine offers" grep -q "hold, thresholds" "$WORK/band.err.log" "$WORK/band.out.log"

# ---- BAT1 goes: richer controls, found afresh ---------------------------------------
removed=$(now)
"$SIM" second-battery remove
check "BAT0 alone: found afresh, said once" wait_for 10 afresh_lines_are 1
check "naming the machine found" \
  grep -q " Linux power supply BAT0 (battery) $AFRESH\$" "$WORK/daemon.log"
check "the mode is chosen again: band" wait_for 10 mode_is band
check "BAT0 is switched to force-discharge" wait_for 20 behaviour_is BAT0 "$BAT0_OFF"
check "its inhibit was lifted before the input went off" came_first "$removed" inhibit=none event=input-off
check "the status names BAT0 alone" test "$(status_field machine)" = "Linux power supply BAT0 (battery)"
check "no error is recorded" no_error

# ---- BAT1 back: poorer again, found afresh ------------------------------------------
added=$(now)
"$SIM" second-battery add
check "both again: found afresh once more" wait_for 10 afresh_lines_are 2
check "hold is chosen again" wait_for 10 mode_is hold
check "both are inhibited again" wait_for 20 both_inhibited
check "the input came on before the inhibit" came_first "$added" event=input-on inhibit=always
check "the status names both" \
  test "$(status_field machine)" = "Linux power supply BAT0 (battery), BAT1 (battery)"
check "still no error" no_error

# ---- The driver unloaded and loaded ---------------------------------------------------
"$SIM" hook detach
check "the controls go with the driver" wait_for 5 test ! -e "$PSU/BAT0/charge_behaviour"
check "the batteries are left with nothing to control" \
  wait_for 10 message_starts "Nothing to control — "
check "with no error recorded" no_error
attached=$(now)
"$SIM" hook attach
check "the driver back: the inhibit is lifted at once" \
  wait_for 5 bash -c "grep -q '^\[auto\]' $PSU/BAT0/charge_behaviour && grep -q '^\[auto\]' $PSU/BAT1/charge_behaviour"
check "the daemon says it found them afresh" \
  grep -q " Linux power supply BAT0 (battery), BAT1 (battery) offers other controls now; found afresh, the input switched on first$" "$WORK/daemon.log"
check "then it holds both again in hold" wait_for 20 both_inhibited
check "lifted before held again" came_first "$attached" inhibit=none inhibit=always
check "hold is the mode" mode_is hold
check "the daemon kept running" running "$DAEMON_PID"

finish
