#!/usr/bin/env bash
# The guards in hold mode treat the charge inhibit exactly as the input off:
# before a sleep (announced by the run's logind), when the battery's driver
# goes and comes back, at `varnelle off`, at SIGTERM, and, once the lease is
# stale after a kill -9 of the daemon, through the recovery watchdog, the
# battery is written back to auto. On oxpec the awake-only inhibit, which
# the daemon uses where it is the only one, is written back to auto before a
# sleep as well, although the firmware lifts it asleep by itself. Times come
# from the simulated machine's history (its clock is the wall clock).
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

PS=/sys/class/power_supply
behaviour_is() { grep -q "\[$1\]" $PS/BAT0/charge_behaviour; }
nothing() { status_field message | grep -q "^Nothing to control — "; }
model_inhibited() { [ "$(sim_field chargeInhibited)" = "$1" ]; }
stop() {
  kill "$1"
  wait "$1" 2>/dev/null
}
# inhibit_events AFTER: the words of the inhibit events later than AFTER
# (always, awake, none), one a line.
inhibit_events() {
  "$SIM" history | python3 -c '
import json, sys
for e in json.load(sys.stdin)["events"]:
    if e["event"] == "inhibit" and e["t"] > float(sys.argv[1]):
        print(e["inhibit"])' "$1"
}
# first_lift AFTER: model time of the first inhibit lifted (none) after AFTER.
first_lift() {
  "$SIM" history | python3 -c '
import json, sys
print(next((e["t"] for e in json.load(sys.stdin)["events"]
            if e["event"] == "inhibit" and e["inhibit"] == "none" and e["t"] > float(sys.argv[1])), ""))' "$1"
}
# inhibit_at_sleep: the inhibit the model held when the last sleep began
# (none when it was never written).
inhibit_at_sleep() {
  "$SIM" history | python3 -c '
import json, sys
events = json.load(sys.stdin)["events"]
sleep = max(e["t"] for e in events if e["event"] == "sleep")
held = [e["inhibit"] for e in events if e["event"] == "inhibit" and e["t"] <= sleep]
print(held[-1] if held else "none")'
}
# check_lift WHAT SINCE: the first inhibit event after SINCE lifts it.
check_lift() {
  check "$1" test "$(inhibit_events "$2" | head -n 1)" = none
}

# ---- Inhibit only: sleep, the driver away, off, SIGTERM ------------------------
start_sim --family thinkpad-inhibit --thresholds none --percent 85
fake_heartbeat
start_daemon
configure 60 80 >/dev/null
check "above the upper limit the charge is inhibited" wait_for 20 behaviour_is inhibit-charge

"$SIM" sleep 3 >"$WORK/sleep.json" 2>"$WORK/sleep.log"
check "the sleep command succeeded" test $? = 0
check "the daemon acknowledged the sleep" test "$(json_get "$(cat "$WORK/sleep.json")" acknowledged)" = true
check "auto was written before the machine slept" test "$(inhibit_at_sleep)" = none
check "after the wake the charge is inhibited again" wait_for 30 behaviour_is inhibit-charge

"$SIM" hook detach >/dev/null
check "the driver unloaded: the battery is left with nothing to control" wait_for 5 nothing
check "the firmware keeps the inhibit meanwhile" model_inhibited true
attached=$(now)
"$SIM" hook attach >/dev/null
check "the driver back: auto at once" wait_for 3 model_inhibited false
check_lift "... before anything else is written" "$attached"
check "and the cycle goes on: inhibited again" wait_for 15 behaviour_is inhibit-charge

asked=$(now)
check "varnelle off: exit 0" bash -c '"$0" off >/dev/null' "$CLIENT"
check "... auto at once" behaviour_is auto
check_lift "... in the history" "$asked"
check "... and it stays auto" bash -c 'sleep 3; grep -q "\[auto\]" '"$PS"'/BAT0/charge_behaviour'
check "varnelle enable: inhibited again" bash -c '"$0" enable >/dev/null' "$CLIENT"
check "... at once" wait_for 15 behaviour_is inhibit-charge

sent=$(now)
end_by daemon "$DAEMON_PID" TERM
check "SIGTERM: status 0 ($ENDED)" test "$ENDED" = 0
check "SIGTERM: auto the moment it has ended" behaviour_is auto
check_lift "SIGTERM: lifted after the signal" "$sent"

# ---- kill -9 of the daemon: the recovery watchdog ------------------------------
stop "$HEARTBEAT_PID"
start_watchdog
start_daemon
check "a daemon beside the watchdog inhibits again" wait_for 30 behaviour_is inhibit-charge
kill9 "$DAEMON_PID"
lease=$(cat "$STATE_DIR/lease")
check "the watchdog writes auto" wait_for 30 behaviour_is auto
lifted=$(first_lift "$KILLED")
if [ -z "$lifted" ]; then
  fail "no inhibit lifted in the history after the kill"
else
  age=$(difference "$lifted" "$lease")
  # Stale means more than 12 s old; a pass comes every 2 s plus its work.
  check "not before the lease was stale, then within a pass: lease age $age s" between "$age" 11.99 16
fi
check "the watchdog logged nothing for a successful restore" test ! -s "$WORK/watchdog.log"
stop "$WATCHDOG_PID"
stop "$SIM_PID"

# ---- oxpec: the awake-only inhibit ---------------------------------------------
fake_heartbeat
start_sim --family oxpec --charge-behaviour awake-only --percent 85
start_daemon
configure 60 80 >/dev/null
check "oxpec, the awake inhibit alone: hold" wait_for 10 test "$(status_field mode)" = hold
check "the awake inhibit is written" wait_for 20 behaviour_is inhibit-charge-awake
"$SIM" sleep 3 >"$WORK/sleep-oxpec.json" 2>>"$WORK/sleep.log"
check "the sleep command succeeded" test $? = 0
check "auto was written before the machine slept" test "$(inhibit_at_sleep)" = none
check "after the wake the awake inhibit is written again" wait_for 30 behaviour_is inhibit-charge-awake
finish
