# kill -9 of the daemon while the charger's input is off: nothing of the
# daemon runs any more, and the recovery watchdog must switch the input on
# once the lease is more than 12 s old — within 12 s plus one pass of the
# daemon's last lease, and not before the lease has gone stale. Times come
# from the simulated Mac's history (its clock is the wall clock), not from
# polling, so a loaded machine does not blur them.
. ./lib.sh


# A real-speed battery: the charge stays far above the lower bound.
start_sim --percent 90
"$HELPER" --watchdog >"$WORK/watchdog.out" 2>"$WORK/watchdog.log" &
"$HELPER" --daemon 501 >"$WORK/daemon.out" 2>"$WORK/daemon.log" &
DAEMON_PID=$!
wait_for 10 test -S "$SOCKET" || { fail "the control socket did not appear"; finish; }
request '{"action":"configure","settings":{"enabled":true,"upper":80,"lower":20,"resetOnReconnect":true}}' >/dev/null
check "the daemon switches the input off" wait_for 30 input_is false

{
  kill -9 "$DAEMON_PID"
  killed=$(now)
  wait "$DAEMON_PID"
} 2>/dev/null
lease=$(cat "$STATE_DIR/lease")

check "the watchdog switches the input on" wait_for 30 input_is true
restored=$(first_event input-on "$killed")
if [ -z "$restored" ]; then
  fail "no input-on event after the kill in the history"
else
  figure=$(difference "$restored" "$killed")
  age=$(difference "$restored" "$lease")
  say "FIGURE: kill -9 daemon -> input on: $figure s (the daemon's last lease was then $age s old)"
  # Stale means more than 12 s old; a pass comes every 2 s plus its own work
  # (generous here: a loaded machine delays both processes).
  check "the input stayed off until the lease was stale, then came on within a pass ($age s)" \
    between "$age" 12 16
fi
check "the watchdog logged nothing for a successful restore" test ! -s "$WORK/watchdog.log"

# With the daemon gone, every pass restores: another switch-off is undone.
"$SIM" input off
off=$(now)
check "a later switch-off is undone" wait_for 10 input_is true
again=$(first_event input-on "$off")
[ -n "$again" ] && say "switched on again $(difference "$again" "$off") s after a later switch-off"
[ -n "$again" ] && check "within one pass" between "$(difference "$again" "$off")" 0 4

finish
