#!/usr/bin/env bash
# The one-shot commands and the command line, as real processes against the
# simulated Mac: --probe prints one reading for any user, --restore switches
# the adapter input back on (or says why it could not), the root check and
# the usage line give their texts and exit statuses.
source "$(dirname "$0")/lib.sh"

# one_reading NAME: standard output is one JSON line holding a Reading.
one_reading() {
  local out=$WORK/$1.out.log
  [ "$(wc -l <"$out")" -eq 1 ] || return 1
  python3 - "$out" <<'EOF'
import json, sys
text = open(sys.argv[1]).read()
assert text.endswith("\n") and "\n" not in text[:-1]
r = json.loads(text)
assert list(r) == ["percent", "physical", "adapterEnabled", "charging", "currentMA",
                   "externalUsable", "inputMW", "time"], list(r)
assert 0 <= r["percent"] <= 100 and isinstance(r["percent"], int)
assert r["physical"] is True and r["adapterEnabled"] is True
assert r["time"] > 1.6e9
EOF
}

start_sim --percent 64

# ---- --probe ---------------------------------------------------------------
run probe "$HELPER" --probe
check "probe exits 0" status_is probe 0
check "probe prints one reading" one_reading probe
check "probe writes nothing to standard error" stderr_empty probe

run probe_user "${NOBODY[@]}" "$HELPER" --probe
check "probe runs for an ordinary user" status_is probe_user 0
check "the ordinary user's probe prints one reading" one_reading probe_user
check "the ordinary user's probe logs nothing" stderr_empty probe_user

run probe_first "${NOBODY[@]}" "$HELPER" --restore --probe
check "--probe wins over --restore, before the root check" status_is probe_first 0
check "... and prints one reading" one_reading probe_first

before=$(adapter_writes)
run probe_off "$HELPER" --probe
check "the probe never switches the adapter" test "$(adapter_writes)" = "$before"

"$SIM" fault no-battery-service >/dev/null
run probe_fail "$HELPER" --probe
check "a failed probe exits 1" status_is probe_fail 1
check "a failed probe prints nothing" stdout_empty probe_fail
check "a failed probe logs the error alone" logged_only probe_fail "Battery service unavailable"
"$SIM" fault clear >/dev/null

# ---- --restore ---------------------------------------------------------------
before=$(adapter_writes)
run restore_on "$HELPER" --restore
check "restore with the input on exits 0" status_is restore_on 0
check "restore with the input on logs nothing" stderr_empty restore_on
check "restore with the input on writes nothing" test "$(adapter_writes)" = "$before"

"$SIM" input off >/dev/null
check "the input is off before restore" input_is false
run restore_off "$HELPER" --watchdog --restore
check "restore (before --watchdog) exits 0" status_is restore_off 0
check "restore switched the input on" input_is true
check "restore prints and logs nothing" sh -c "[ ! -s '$WORK/restore_off.out.log' ] && [ ! -s '$WORK/restore_off.err.log' ]"

"$SIM" input off >/dev/null
"$SIM" fault write-result CH0I:133 >/dev/null
run restore_refused "$HELPER" --restore
check "restore against a refusing SMC exits 1" status_is restore_refused 1
check "restore against a refusing SMC logs RECOVERY FAILED" \
  logged_only restore_refused "RECOVERY FAILED: Adapter write/readback failed: 1133"
check "the refused input stays off" input_is false
"$SIM" fault clear >/dev/null
"$SIM" input on >/dev/null

# ---- the root check and the usage line ------------------------------------------
for args in "--restore" "" "--daemon 501" "--bogus" "--watchdog"; do
  # shellcheck disable=SC2086
  run user "${NOBODY[@]}" "$HELPER" $args
  check "ordinary user [$args] exits 1" status_is user 1
  check "ordinary user [$args] is refused" logged_only user "Administrator authorization is required"
  check "ordinary user [$args] prints nothing" stdout_empty user
done

USAGE="Usage: VarnelleHelper --daemon UID | --watchdog | --probe | --restore | --hardware-test"
RULE="Machine: every kernel battery in /sys/class/power_supply that offers a control (force-discharge, an inhibit, thresholds or a limiting charge type), else the simulated Mac when /var/run/varnelle-sim.sock exists, else the kernel's batteries that offer none (read, never switched)"
for args in "" "--daemon 500" "--daemon abc" "--daemon -1" "--daemon 4294967296" \
  "--daemon 501 502" "x --daemon 501" "--Restore" "restore"; do
  # shellcheck disable=SC2086
  run usage "$HELPER" $args
  check "root [$args] exits 2" status_is usage 2
  check "root [$args] logs the usage line and the machine rule" logged_only usage "$USAGE" "$RULE"
done
run usage_empty "$HELPER" --daemon ""
check "root [--daemon ''] exits 2" status_is usage_empty 2

# ---- no simulated machine, no kernel battery: the battery search says why ----
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null
NO_MACHINE="No system battery in /sys/class/power_supply"
run probe_none "$HELPER" --probe
check "probe without any machine exits 1" status_is probe_none 1
check "probe without any machine logs the battery search" logged_only probe_none "$NO_MACHINE"
run restore_none "$HELPER" --restore
check "restore without any machine exits 1" status_is restore_none 1
check "restore without any machine logs the battery search" logged_only restore_none "$NO_MACHINE"

# ---- a socket nobody serves: the simulated Mac is chosen, and has no SMC ------
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
  /var/run/varnelle-sim.sock
SMC_FAILED="SMC access failed: -536870160. Install the helper using administrator authorization."
run probe_nosmc "$HELPER" --probe
check "probe without an SMC exits 1" status_is probe_nosmc 1
check "probe without an SMC logs the access failure" logged_only probe_nosmc "$SMC_FAILED"
run restore_nosmc "$HELPER" --restore
check "restore without an SMC exits 1" status_is restore_nosmc 1
check "restore without an SMC logs the access failure" logged_only restore_nosmc "$SMC_FAILED"
rm -f /var/run/varnelle-sim.sock

finish
