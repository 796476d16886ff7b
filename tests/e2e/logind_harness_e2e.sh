# The harness's system bus and mock logind, which stand in for a Linux
# laptop's logind: the bus comes up where the run's DBUS_SYSTEM_BUS_ADDRESS
# points, logind answers on it, a program's sleep lock shows in its list and
# goes with the program, and the sleep and wake announcements reach a
# listener on the bus as logind's PrepareForSleep.
. ./lib.sh

command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || {
  say "SKIP: dbus-daemon or python3-dbusmock is missing (make setup)"
  exit 77
}

start_logind
check "the bus listens where the run's DBUS_SYSTEM_BUS_ADDRESS points" \
  test "$DBUS_SYSTEM_BUS_ADDRESS" = "unix:path=/run/dbus/system_bus_socket" -a -S /run/dbus/system_bus_socket
check "logind answers on it" logind_answers
check "no lock is held yet" test -z "$(inhibitors)"

# A program that holds a delay lock on sleep as long as it runs, found on the
# bus the way the helper finds it (DBUS_SYSTEM_BUS_ADDRESS).
systemd-inhibit --what=sleep --who=harness-check --why="holding sleep back" --mode=delay \
  sleep 60 >>"$WORK/inhibit.log" 2>&1 &
HOLDER=$!
check "a program's delay lock shows in the list" wait_for 10 holds_sleep_lock harness-check
check "listed with what it is for" \
  test "$(inhibitors)" = "sleep"$'\t'"harness-check"$'\t'"delay"$'\t'"holding sleep back"
kill "$HOLDER"
wait "$HOLDER" 2>/dev/null
lock_gone() { ! holds_sleep_lock harness-check; }
check "the lock goes with the program" wait_for 10 lock_gone

# What a listener on the bus hears of the announcements.
busctl --address="$SYSTEM_BUS" monitor --match \
  "type='signal',interface='org.freedesktop.login1.Manager',member='PrepareForSleep'" \
  >"$WORK/monitor.out" 2>>"$WORK/monitor.log" &
wait_for 10 grep -q "Monitoring" "$WORK/monitor.log" || abort "the bus monitor did not start"
announce_sleep true
announce_sleep false
heard() { [ "$(grep -c 'Member=PrepareForSleep' "$WORK/monitor.out")" = 2 ]; }
check "both announcements reach a listener as PrepareForSleep" wait_for 10 heard
check "sleep first, then the wake" \
  test "$(grep -o 'BOOLEAN [a-z]*' "$WORK/monitor.out" | tr '\n' ' ')" = "BOOLEAN true BOOLEAN false "

# A restart of the bus: both come back.
stop_system_bus
logind_silent() { ! logind_answers; }
check "without its bus logind no longer answers" logind_silent
start_logind
check "logind answers again on a new bus" logind_answers
stop_system_bus

# The Python side, for the soak and the benchmarks: the same steps.
python_side() {
  PYTHONPATH=../harness PYTHONDONTWRITEBYTECODE=1 python3 - "$BIN" "$WORK/python" <<'PYTHON'
import subprocess, sys
from varnelle_harness import Harness

h = Harness(sys.argv[1], sys.argv[2])
h.start_logind()
assert h.logind_answers() and h.inhibitors() == [], h.inhibitors()
holder = subprocess.Popen(["systemd-inhibit", "--what=sleep", "--who=python-check",
                           "--why=holding sleep back", "--mode=delay", "sleep", "60"])
h.wait_for(lambda: h.holds_sleep_lock("python-check"), 10, "no lock listed")
assert h.inhibitors() == [{"what": "sleep", "who": "python-check", "why": "holding sleep back",
                           "mode": "delay"}], h.inhibitors()
holder.kill()
holder.wait()
h.wait_for(lambda: not h.holds_sleep_lock("python-check"), 10, "the lock stayed")
h.announce_sleep(True)
h.announce_sleep(False)
with open(sys.argv[2] + "/logind.log") as log:
    sent = [line.split()[-1] for line in log if "PrepareForSleep" in line]
assert sent == ["True", "False"], sent
h.stop_system_bus()
assert not h.logind_answers()
PYTHON
}
check "the Python harness: bus and logind up, a lock listed and gone, announcements sent" \
  python_side

finish
