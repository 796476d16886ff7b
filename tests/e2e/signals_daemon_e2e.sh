# Signals that end the daemon while the charger's input is off: each one
# switches the input on before the process ends, so the input is on the
# moment the daemon is gone (no recovery watchdog runs here: nobody else
# would switch it on). Each ends it with 128 + the signal's number (SIGTERM
# and SIGINT, the orderly stops, keep status 0), and none logs a line.
# SIGPIPE does not end it at all: with its standard error into a pipe whose
# reader has gone, a log line is lost and the daemon runs on.
. ./lib.sh

# gone PID: the process has ended (a child of this script that has not been
# waited for yet is a zombie).
gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  [[ ${stat##*) } == Z* ]]
}
running() { ! gone "$1"; }
# input_now true|false: without a Python start, which a loaded machine makes slow.
input_now() { "$SIM" state | grep -q "\"inputEnabled\":$1"; }
status_says() { [ "$(json_get "$(request '{"action":"status"}')" message)" = "$1" ]; }

start_sim --percent 90
fake_heartbeat

# start_daemon NAME LOG: a daemon that has switched the input off; its pid in
# DAEMON_PID. The first one is configured; the ones after it start from the
# saved battery phase.
start_daemon() {
  "$HELPER" --daemon 501 >"$WORK/$1.out" 2>"$2" &
  DAEMON_PID=$!
  wait_for 10 test -S "$SOCKET" || return 1
  if [ -z "${CONFIGURED:-}" ]; then
    request '{"action":"configure","settings":{"enabled":true,"upper":80,"lower":20,"resetOnReconnect":true}}' >/dev/null
    CONFIGURED=1
  fi
  wait_for 20 input_now false
}

rtmin=$(kill -l RTMIN)
while read -r signal expected; do
  if ! start_daemon "$signal" "$WORK/$signal.log"; then
    fail "SIG$signal: the daemon did not switch the input off"
    kill -9 "$DAEMON_PID" 2>/dev/null
    wait "$DAEMON_PID" 2>/dev/null
    continue
  fi
  lines=$(wc -l <"$WORK/$signal.log")
  sent=$(now)
  kill -s "$signal" "$DAEMON_PID"
  if ! wait_for 10 gone "$DAEMON_PID"; then
    fail "SIG$signal: the daemon still runs 10 s later"
    kill -9 "$DAEMON_PID"
  fi
  wait "$DAEMON_PID"
  status=$?
  check "SIG$signal: the input is on the moment the daemon has ended" input_now true
  on=$(first_event input-on "$sent")
  if [ -n "$on" ]; then
    after=$(difference "$on" "$sent")
    check "SIG$signal: switched on $after s after the signal" between "$after" -0.01 3
  else
    fail "SIG$signal: no input-on event after the signal"
  fi
  check "SIG$signal: status $status (expected $expected)" test "$status" = "$expected"
  check "SIG$signal: no log line" test "$(wc -l <"$WORK/$signal.log")" = "$lines"
done <<TABLE
HUP 129
QUIT 131
USR1 138
USR2 140
ALRM 142
RTMIN+3 $((128 + rtmin + 3))
TABLE

# Standard error into a pipe whose reader quits, as when run by hand into
# `head`: the next log line meets a closed pipe.
mkfifo "$WORK/stderr.fifo"
cat "$WORK/stderr.fifo" >/dev/null &
reader=$!
if start_daemon pipe "$WORK/stderr.fifo" &&
  wait_for 20 status_says "Running on battery — charger connected. Waiting until 20%"; then
  kill "$reader"
  wait "$reader" 2>/dev/null
  # A new lower bound changes the status message, which is logged.
  reply=$(request '{"action":"configure","settings":{"enabled":true,"upper":80,"lower":30,"resetOnReconnect":true}}')
  check "the change that is logged was made" \
    test "$(json_get "$reply" message)" = "Running on battery — charger connected. Waiting until 30%"
  sleep 2
  check "after a log line into the closed pipe the daemon still runs" running "$DAEMON_PID"
  check "and still answers" status_says "Running on battery — charger connected. Waiting until 30%"
  check "and holds the input off as before" input_now false
  kill -TERM "$DAEMON_PID"
  wait "$DAEMON_PID"
  status=$?
  check "SIGTERM still ends it with status 0 ($status)" test "$status" = 0
  check "with the input on" input_now true
else
  fail "the daemon with its standard error into a pipe did not switch the input off"
fi

finish
