# kill -9 of the daemon while the charger's input is off, and the machine
# sleeps at once: the daemon's lease is still fresh, so no pass of the
# recovery watchdog would restore yet. The watchdog takes part in the sleep
# itself and switches the input on before acknowledging it, so the machine
# never sleeps with the input off. Judged from the simulated Mac's history.
. ./lib.sh

start_holding_off
kill9 "$DAEMON_PID"
lease=$(cat "$STATE_DIR/lease")
asked=$(now)
"$SIM" sleep 5 >"$WORK/sleep.json" 2>"$WORK/sleep.log"
check "the sleep command succeeded" test $? = 0
on=$(first_event input-on "$asked")
[ -n "$on" ] && say "FIGURE: kill -9 daemon, sleep asked -> input on: $(difference "$on" "$asked") s"

"$SIM" history >"$WORK/history.json"
slept=$(sleep_event "$WORK/history.json" t)
check "the input was on when the machine went to sleep" test "$(sleep_event "$WORK/history.json" inputEnabled)" = true
check "the sleep was acknowledged by everyone left" test "$(sleep_event "$WORK/history.json" acknowledged)" = true
# Only a sleep inside the lease's 12 s shows the watchdog's own sleep
# handling; a later one would be covered by an ordinary pass.
age=$(difference "$slept" "$lease")
say "the machine slept $age s after the daemon's last lease"
check "the machine slept while the daemon's lease was still fresh ($age s)" between "$age" -1 12
check "the watchdog logged nothing" test ! -s "$WORK/watchdog.log"

finish
