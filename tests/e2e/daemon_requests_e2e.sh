# Requests over the control socket: the daemon's user and root are answered
# with one status line; a line that is not a request is answered with the
# recovery status and switches the input on; another user's connection is
# closed without a reply and never reaches the controller.
. ./lib.sh

DAEMON_USER=501
start_sim --percent 75
fake_heartbeat
start_daemon "$DAEMON_USER"

one_line() { [ "$(printf '%s' "$1" | wc -l)" = 1 ] && [ "${1%$'\n'}" != "$1" ]; }
request_as() {  # request_as UID LINE: LINE sent by UID; prints what came back
  printf '%s\n' "$2" | as_user "$1" socat -t 5 - "UNIX-CONNECT:$SOCKET" 2>/dev/null
}

raw=$(printf '{"action":"status"}\n' | socat -t 5 - "UNIX-CONNECT:$SOCKET"; echo x)
raw=${raw%x}
check "root gets exactly one status line" one_line "$raw"
check "the reply is the status after a control step" \
  test "$(json_get "$raw" message)" = "Automation off — normal adapter operation"

reply=$(request_as "$DAEMON_USER" '{"action":"configure","settings":{"enabled":true,"upper":70,"lower":50,"resetOnReconnect":true}}')
check "the daemon's user is answered" test "$(json_get "$reply" cycle.settings.upper)" = 70
check "on battery above the upper bound" wait_for 20 input_is false

# The socket's mode (0600, the daemon's user) keeps other users out already;
# open it up so that the daemon's own peer check is what is tested.
chmod 0666 "$SOCKET"
reply=$(request_as 65534 '{"action":"off"}')
check "another user's connection is closed without a reply" test -z "$reply"
check "another user's request did not switch the input on" input_is false
check "another user's request changed no settings" \
  grep -q '"settings":{"enabled":true,' "$STATE_DIR/state.json"
chmod 0600 "$SOCKET"

recovered='Power control unavailable — Malformed local request. Adapter input restored.'
for line in '' 'status' '{"action":"configure"' '{"action":"configure","settings":{"enabled":true}}'; do
  reply=$(request "$line")
  check "'$line' is answered with the recovery status" \
    test "$(json_get "$reply" message)" = "$recovered"
  check "'$line' is recorded in the cycle" \
    test "$(json_get "$reply" cycle.error)" = "Malformed local request"
done
check "the malformed request switched the input on" input_is true
check "the error was saved" grep -q '"error":"Malformed local request"' "$STATE_DIR/state.json"
check "each recovery was logged" \
  test "$(grep -c " $recovered\$" "$WORK/daemon.log")" = 4

reply=$(request '{"action":"Status"}')
check "an action in the wrong letter case is an unknown request" \
  test "$(json_get "$reply" cycle.error)" = "Unknown request"

reply=$(request '{"action":"newCycle"}')
no_error() { ! grep -q '"error"' <<<"$1"; }
check "newCycle clears the error" no_error "$reply"
check "and the cycle switches the input off again" wait_for 20 input_is false

kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID"
check "SIGTERM ends the daemon with status 0" test $? = 0
finish
