# Signals that end the guards switch the input on first. The recovery
# watchdog, beside a lease kept fresh (so none of its passes switches
# anything) and with the input off, switches it on before it ends, also when
# it runs without power notices; SIGTERM ends it with status 0, any other
# signal with 128 + its number. The deadline process, armed and with the
# input off, does the same long before its deadline, and never ends with
# status 0 that way (the hardware test would take that for a guard that
# stood to its deadline). None logs a line.
. ./lib.sh

gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  [[ ${stat##*) } == Z* ]]
}
# input_now true|false: without a Python start, which a loaded machine makes slow.
input_now() { "$SIM" state | grep -q "\"inputEnabled\":$1"; }

# end_by NAME PID SIGNAL EXPECTED LOG: sends SIGNAL and checks that the
# process ends at once, with the input on, status EXPECTED and nothing more
# in LOG than it held before.
end_by() {
  local name=$1 pid=$2 signal=$3 expected=$4 log=$5 lines sent on after status
  lines=$(wc -l <"$log")
  sent=$(now)
  kill -s "$signal" "$pid"
  if ! wait_for 10 gone "$pid"; then
    fail "$name, SIG$signal: still running 10 s later"
    kill -9 "$pid"
  fi
  wait "$pid"
  status=$?
  check "$name, SIG$signal: the input is on the moment it has ended" input_now true
  on=$(first_event input-on "$sent")
  if [ -n "$on" ]; then
    after=$(difference "$on" "$sent")
    check "$name, SIG$signal: switched on $after s after the signal" between "$after" -0.01 4
  else
    fail "$name, SIG$signal: no input-on event after the signal"
  fi
  check "$name, SIG$signal: status $status (expected $expected)" test "$status" = "$expected"
  check "$name, SIG$signal: no log line" test "$(wc -l <"$log")" = "$lines"
}

start_sim --percent 90

# A lease renewed every second, as a live daemon renews it.
while :; do
  write_time "$STATE_DIR/lease" "$(now)"
  sleep 1
done &
wait_for 5 test -s "$STATE_DIR/lease"

while read -r signal expected fault; do
  name=watchdog
  if [ -n "$fault" ]; then
    "$SIM" fault "$fault"
    name=watchdog-$fault
  fi
  "$SIM" input off
  rm -f "$STATE_DIR/watchdog"
  log=$WORK/$name-$signal.log
  "$HELPER" --watchdog >"$WORK/$name-$signal.out" 2>"$log" &
  pid=$!
  if wait_for 10 test -s "$STATE_DIR/watchdog"; then
    sleep 3 # a pass or two more
    check "$name: a fresh lease leaves the input off" input_now false
    end_by "$name" "$pid" "$signal" "$expected" "$log"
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
    end_by deadline "$pid" "$signal" "$expected" "$log"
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
