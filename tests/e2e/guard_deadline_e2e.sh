# The deadline process on its own: it refuses to arm without power-event
# registration; armed, it switches nothing until the machine sleeps (then at
# once, before the sleep is acknowledged) or its 15 s deadline comes, when it
# switches the input on and ends with status 0. A termination signal ends it
# at once, after a restore.
. ./lib.sh

start_sim --percent 80 --input off

# Registration fails: no READY, one log line, status 1.
"$SIM" fault power-registration-fail
"$HELPER" --deadline >"$WORK/refused.out" 2>"$WORK/refused.log"
status=$?
check "without power events the deadline process ends with status 1" test "$status" = 1
check "it prints nothing on standard output" test ! -s "$WORK/refused.out"
check "it logs why" test "$(messages "$WORK/refused.log")" = "Recovery sleep callback unavailable"
"$SIM" fault clear

# A termination signal ends an armed deadline process, with a restore and
# never with the status of a guard that stood to its deadline.
"$HELPER" --deadline >"$WORK/term.out" 2>"$WORK/term.log" &
pid=$!
check "the deadline process arms" wait_for 10 grep -qx READY "$WORK/term.out"
kill -TERM "$pid"
wait "$pid"
status=$?
check "SIGTERM ends it with 128 + 15 (status $status)" test "$status" = 143
check "switching the input on first" input_now true
check "and without a log line" test ! -s "$WORK/term.log"
"$SIM" input off

# Armed, then the machine sleeps.
"$HELPER" --deadline >"$WORK/deadline.out" 2>"$WORK/deadline.log" &
pid=$!
check "the deadline process arms" wait_for 10 grep -qx READY "$WORK/deadline.out"
ready=$(now)
check "arming switches nothing" input_now false
record=$("$SIM" sleep 2)
# Still armed after the wake: switched off again at once, the deadline must
# restore it.
"$SIM" input off
off=$(now)
check "the machine slept with the input on" test "$(json_get "$record" inputEnabledAtSleep)" = true
check "the sleep was acknowledged" test "$(json_get "$record" acknowledged)" = true
on=$(first_event input-on "$ready")
slept=$(json_get "$record" asleepAt)
if [ -n "$on" ]; then
  say "input on $(difference "$on" "$ready") s after READY; asleep $(difference "$slept" "$on") s later"
  check "the input went on while the machine was going to sleep" between "$(difference "$slept" "$on")" -0.001 5
else
  fail "no input-on event before the sleep"
fi
check "the input was switched off again before the deadline" between "$(difference "$off" "$ready")" 0 14
wait "$pid"
status=$?
check "at the deadline it ends with status 0" test "$status" = 0
check "with the input on" input_is true
on=$(first_event input-on "$off")
if [ -n "$on" ]; then
  after=$(difference "$on" "$ready")
  say "deadline restore $after s after READY"
  check "15 s after arming" between "$after" 13 18
fi
check "it logged the restore once" test "$(messages "$WORK/deadline.log")" = "Deadline restored adapter"
check "its only output was READY" test "$(cat "$WORK/deadline.out")" = READY

finish
