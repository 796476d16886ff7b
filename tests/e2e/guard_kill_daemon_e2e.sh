# kill -9 of the daemon while the charger's input is off: nothing of the
# daemon runs any more, and the recovery watchdog must switch the input on
# once the lease is more than 12 s old — within 12 s plus one pass of the
# daemon's last lease, and not before the lease has gone stale. Times come
# from the simulated Mac's history (its clock is the wall clock), not from
# polling, so a loaded machine does not blur them.
. ./lib.sh

start_holding_off
kill9 "$DAEMON_PID"
lease=$(cat "$STATE_DIR/lease")

check "the watchdog switches the input on" wait_for 30 input_is true
# Stale means more than 12 s old; a pass comes every 2 s plus its own work
# (generous here: a loaded machine delays both processes). The age is
# measured to 0.01 s, so a switch a few milliseconds past 12 s reads 12.00.
check_restore "the input stayed off until the lease was stale, then came on within a pass: lease age" \
  "$KILLED" "$lease" 11.99 16
[ -n "$RESTORED_AT" ] && say "FIGURE: kill -9 daemon -> input on: $(difference "$RESTORED_AT" "$KILLED") s"
check "the watchdog logged nothing for a successful restore" test ! -s "$WORK/watchdog.log"

# With the daemon gone, every pass restores: another switch-off is undone.
off=$(now)
"$SIM" input off
check "a later switch-off is undone" wait_for 10 input_is true
check_restore "within one pass" "$off" "$off" 0 4

finish
