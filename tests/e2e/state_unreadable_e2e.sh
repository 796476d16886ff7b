# Files in the state directory that cannot be read. A state.json that is a
# directory is treated like a missing one: the daemon starts from the
# default cycle and switches the input on. A heartbeat holding a time, a NUL
# byte and more is not a heartbeat: the daemon never switches the input off
# on it, and does once the same time is written cleanly.
. ./lib.sh

start_sim --input off --percent 85
mkdir "$STATE_DIR/state.json"
spawn_daemon
check "with a directory as state.json the daemon opens its socket" wait_for 10 test -S "$SOCKET"
check "it switched the input on" input_is true
check "it is still running" kill -0 "$DAEMON_PID"
check "it did not log a start-up failure" bash -c "! grep -q 'Startup failed' '$WORK/daemon.log'"
# What is there but not the daemon's own file is never replaced: its saves
# are refused and recorded like any failed save, with the input on.
status=$(request '{"action":"status"}')
check "it runs the default cycle" test "$(json_get "$status" cycle.settings.enabled)/$(
  json_get "$status" cycle.settings.upper)/$(json_get "$status" cycle.settings.lower)" = false/100/20
check "the refused save is recorded as usual" test "$(json_get "$status" cycle.error)" = \
  "State file not used: $STATE_DIR/state.json is not a regular file"
check "the input is still on" input_is true
kill "$DAEMON_PID"
wait "$DAEMON_PID"
check "it ends with status 0 on SIGTERM" test $? = 0
rmdir "$STATE_DIR/state.json"

# A heartbeat that reads as a fresh time up to a NUL byte.
while :; do
  printf '%s\0garbage' "$(now)" >"$STATE_DIR/.hb" && mv -f "$STATE_DIR/.hb" "$STATE_DIR/watchdog"
  sleep 1
done &
NUL_HEARTBEAT_PID=$!
start_daemon 501 daemon2
configure 40 80 >/dev/null
sleep 8
check "a heartbeat with a NUL and more in it does not let the input go off" input_is true
check "the daemon is waiting for the watchdog" \
  grep -q 'waiting for recovery watchdog' "$WORK/daemon2.log"

kill "$NUL_HEARTBEAT_PID"
wait "$NUL_HEARTBEAT_PID" 2>/dev/null
fake_heartbeat
check "the same heartbeat written cleanly does" wait_for 20 input_is false

finish
