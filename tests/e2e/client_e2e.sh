# varnelle, the user's client, against a running daemon: every command's
# effect and output, its error paths and exit statuses, and the live view in
# a real terminal (tmux).
. ./lib.sh

USER_UID=1000
as_user() { setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"; }
settings() { json_get "$("$CLIENT" status --json)" "cycle.settings.$1"; }

# No daemon yet: a clear message and its own status.
out=$("$CLIENT" status 2>&1); rc=$?
check "no daemon: exit 3 (got $rc)" test "$rc" -eq 3
check "no daemon: says the helper is not running" grep -q "not running" <<<"$out"

start_sim --percent 70 --speed 20
"$HELPER" --watchdog 2>"$WORK/watchdog.log" &
"$HELPER" --daemon "$USER_UID" 2>"$WORK/daemon.log" &
DAEMON=$!
wait_for 10 test -S "$SOCKET" || fail "daemon socket did not appear"
wait_for 10 "$CLIENT" status || fail "daemon does not answer"

out=$("$CLIENT" status); rc=$?
check "status: exit 0" test "$rc" -eq 0
for label in Charge Charger Power Phase Limits Status; do
  check "status shows $label" grep -q "^$label " <<<"$out"
done

line=$("$CLIENT" status --json)
check "status --json is the daemon's compact line" python3 -c '
import json, sys
line = sys.argv[1]
v = json.loads(line)
assert "\n" not in line and ": " not in line and ", " not in line.replace("— ", "")
assert list(v) == ["cycle", "reading", "message", "updated"], list(v)
' "$line"

check "limits 50 60: exit 0" "$CLIENT" limits 50 60
check "limits set" test "$(settings lower)/$(settings upper)" = "50/60"
check "limits keep automation off" test "$(settings enabled)" = false

err=$("$CLIENT" limits 3 60 2>&1 >/dev/null); rc=$?
check "invalid limits: non-zero exit (got $rc)" test "$rc" -ne 0
check "invalid limits: the daemon's rule is shown" grep -qF "Choose 5 ≤ lower < upper ≤ 100." <<<"$err"
check "invalid limits leave the old ones" test "$(settings lower)/$(settings upper)" = "50/60"

check "enable: exit 0" "$CLIENT" enable
check "enabled" test "$(settings enabled)" = true
check "enable keeps the limits" test "$(settings lower)/$(settings upper)" = "50/60"
check "reconnect-resets off" "$CLIENT" reconnect-resets off
check "resetOnReconnect false" test "$(settings resetOnReconnect)" = false
check "reconnect-resets rejects other words" bash -c '! "$0" reconnect-resets maybe 2>/dev/null' "$CLIENT"
# A malformed line leaves an error in the cycle; new-cycle clears it.
request 'not json' >/dev/null
check "a malformed request leaves an error" bash -c '"$0" status --json | grep -q "\"error\":\"Malformed local request\""' "$CLIENT"
check "status shows the error" bash -c '"$0" status | grep -q "^Error    Malformed local request"' "$CLIENT"
check "new-cycle: exit 0" "$CLIENT" new-cycle
check "new-cycle clears the error" bash -c '! "$0" status --json | grep -q "\"error\""' "$CLIENT"

# The daemon's user may ask; any other user is refused with a reason.
check "the daemon's user may ask" as_user "$USER_UID" "$CLIENT" status
err=$(as_user 65534 "$CLIENT" status 2>&1); rc=$?
check "another user: exit 4 (got $rc)" test "$rc" -eq 4
check "another user: names the user served and root" grep -q "serves uid $USER_UID.*root\|serves .*($USER_UID).*root\|serves .*$USER_UID.*root" <<<"$err"

check "off: exit 0" "$CLIENT" off
check "off turns automation off" test "$(settings enabled)" = false
check "off keeps the limits" test "$(settings lower)/$(settings upper)" = "50/60"
check "off: message" wait_for 5 bash -c '"$0" status | grep -q "Automation off — normal adapter operation"' "$CLIENT"
check "disable: exit 0" "$CLIENT" disable
check "--help for a command" bash -c '"$0" limits --help | grep -q LOWER' "$CLIENT"

# watch without a terminal: one plain line a second.
lines=$("$CLIENT" watch --count 3 | wc -l)
check "watch without a terminal prints one line per refresh (got $lines)" test "$lines" -eq 3

# watch in a real terminal: bar and limits on screen, q quits, terminal restored.
if command -v tmux >/dev/null; then
  tmux -S "$WORK/tmux" new-session -d -x 100 -y 30 \
    "bash -c '$CLIENT watch; echo EXIT=\$?; stty -a; sleep 30'"
  sleep 3
  screen=$(tmux -S "$WORK/tmux" capture-pane -p)
  check "watch shows the charge bar" grep -q "█" <<<"$screen"
  check "watch shows the limits" grep -q "limits 50% – 60%" <<<"$screen"
  tmux -S "$WORK/tmux" send-keys q
  sleep 1.5
  after=$(tmux -S "$WORK/tmux" capture-pane -p -J)
  check "q quits watch with status 0" grep -q "EXIT=0" <<<"$after"
  check "the terminal is back in line mode" grep -qE "(^| )icanon( |$)" <<<"$after"
  check "the terminal echoes again" grep -qE "(^| )echo( |$)" <<<"$after"
  check "the live screen is gone" bash -c '! grep -q "limits 50% – 60%" <<<"$0"' "$after"
  tmux -S "$WORK/tmux" kill-server 2>/dev/null

  # Ctrl-C quits as cleanly as q.
  tmux -S "$WORK/tmux-interrupt" new-session -d -x 100 -y 30 \
    "bash -c '$CLIENT watch; echo EXIT=\$?; stty -a; sleep 30'"
  sleep 3
  tmux -S "$WORK/tmux-interrupt" send-keys C-c
  sleep 1.5
  after=$(tmux -S "$WORK/tmux-interrupt" capture-pane -p -J)
  check "Ctrl-C quits watch with status 0" grep -q "EXIT=0" <<<"$after"
  check "after Ctrl-C the terminal is back in line mode with echo" \
    bash -c 'grep -qE "(^| )icanon( |$)" <<<"$0" && grep -qE "(^| )echo( |$)" <<<"$0"' "$after"
  tmux -S "$WORK/tmux-interrupt" kill-server 2>/dev/null
fi

kill -TERM "$DAEMON"
wait "$DAEMON"
err=$("$CLIENT" status 2>&1); rc=$?
check "after the daemon stopped: exit 3 (got $rc)" test "$rc" -eq 3
finish
