# Signals that end the daemon while the charger's input is off: each one
# switches the input on before the process ends, so the input is on the
# moment the daemon is gone (no recovery watchdog runs here: nobody else
# would switch it on). Each ends it with 128 + the signal's number (SIGTERM
# and SIGINT, the orderly stops, keep status 0), and none logs a line.
# SIGPIPE does not end it at all: with its standard error into a pipe whose
# reader has gone, a log line is lost and the daemon runs on.
. ./lib.sh

start_sim --percent 90
fake_heartbeat

# daemon_off NAME LOG: a daemon that has switched the input off; its pid in
# DAEMON_PID. The first one is configured; the ones after it start from the
# saved battery phase.
daemon_off() {
  spawn_daemon 501 "$1" "$2"
  wait_for 10 test -S "$SOCKET" || return 1
  if [ -z "${CONFIGURED:-}" ]; then
    configure 20 80 >/dev/null
    CONFIGURED=1
  fi
  wait_for 20 input_now false || return 1
  # The step that switched the input off logs its message just after the
  # switch: count the log's lines only once it is there (a log that is a
  # pipe is not read here).
  [ -f "$2" ] || return 0
  wait_for 5 grep -q "Verifying power flow" "$2"
}

rtmin=$(kill -l RTMIN)
while read -r signal expected; do
  if ! daemon_off "$signal" "$WORK/$signal.log"; then
    fail "SIG$signal: the daemon did not switch the input off"
    kill -9 "$DAEMON_PID" 2>/dev/null
    wait "$DAEMON_PID" 2>/dev/null
    continue
  fi
  check_ends_by daemon "$DAEMON_PID" "$signal" "$expected" "$WORK/$signal.log" 3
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
if daemon_off pipe "$WORK/stderr.fifo" &&
  wait_for 20 status_says "Running on battery — charger connected. Waiting until 20%"; then
  kill "$reader"
  wait "$reader" 2>/dev/null
  # A new lower bound changes the status message, which is logged.
  reply=$(configure 30 80)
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
