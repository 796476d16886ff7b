# An orderly stop of the recovery watchdog (`systemctl restart`, an upgrade:
# SIGTERM) while the charger's input is off. The watchdog switches the input
# on and ends; the daemon must not switch it off again while no watchdog
# runs. The watchdog's last heartbeat would stay fresh for up to 6 s, so the
# watchdog leaves a stale one (0) as it ends, and the daemon's gate refuses
# from its next step.
. ./lib.sh

start_holding_off
# Past the gate's start-up grace window (15 s), where a stale heartbeat is
# refused outright rather than waited for.
while [ $(($(date +%s) - DAEMON_STARTED)) -lt 16 ]; do sleep 0.5; done
check "the input is off before the stop" input_is false

kill -TERM "$WATCHDOG_PID"
wait "$WATCHDOG_PID" 2>/dev/null
check "the watchdog switched the input on as it ended" input_now true
check "and left no heartbeat the daemon could trust" test "$(cat "$STATE_DIR/watchdog")" = 0

# Six seconds, longer than the last real heartbeat would have stayed fresh,
# looked at closely: one step with the input off would drain the battery.
off_seen=0
for _ in $(seq 1 30); do
  input_now false && off_seen=1
  sleep 0.2
done
check "the input stayed on while no watchdog ran" test "$off_seen" = 0
check "the daemon says why" wait_for 5 grep -q 'Independent recovery watchdog unavailable' "$WORK/daemon.log"

# A watchdog started again: cycling resumes.
start_watchdog
check "with a watchdog again the input goes off again" wait_for 20 input_is false

finish
