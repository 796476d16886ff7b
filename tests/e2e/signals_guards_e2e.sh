# Signals that end the guards switch the input on first. The recovery
# watchdog, beside a lease kept fresh (so none of its passes switches
# anything) and with the input off, switches it on before it ends, also when
# it runs without power notices; SIGTERM ends it with status 0, any other
# signal with 128 + its number. The deadline process, armed and with the
# input off, does the same long before its deadline, and never ends with
# status 0 that way (the hardware test would take that for a guard that
# stood to its deadline). None logs a line.
. ./lib.sh

start_sim --percent 90

# A lease renewed every second, as a live daemon renews it.
fake_lease
wait_for 5 test -s "$STATE_DIR/lease"

while read -r signal expected fault; do
  name=watchdog
  if [ -n "$fault" ]; then
    "$SIM" fault "$fault"
    name=watchdog-$fault
  fi
  "$SIM" input off
  rm -f "$STATE_DIR/watchdog"
  start_watchdog "$name-$signal"
  pid=$WATCHDOG_PID
  log=$WORK/$name-$signal.log
  if wait_for 10 test -s "$STATE_DIR/watchdog"; then
    sleep 3 # a pass or two more
    check "$name: a fresh lease leaves the input off" input_now false
    check_ends_by "$name" "$pid" "$signal" "$expected" "$log" 4
  else
    fail "$name: no heartbeat"
    kill -9 "$pid"
    wait "$pid"
  fi
  "$SIM" fault clear
done <<TABLE
USR2 140
TERM 0
HUP 129 power-registration-fail
TABLE

rtmin=$(kill -l RTMIN)
while read -r signal expected; do
  "$SIM" input off
  log=$WORK/deadline-$signal.log
  "$HELPER" --deadline >"$WORK/deadline-$signal.out" 2>"$log" &
  pid=$!
  if wait_for 10 grep -qx READY "$WORK/deadline-$signal.out"; then
    check "deadline, SIG$signal: arming leaves the input off" input_now false
    check_ends_by deadline "$pid" "$signal" "$expected" "$log" 4
  else
    fail "deadline, SIG$signal: the deadline process did not arm"
    kill -9 "$pid"
    wait "$pid"
  fi
done <<TABLE
TERM 143
USR1 138
RTMIN+1 $((128 + rtmin + 1))
TABLE

finish
