# varnelle, the user's client, against a running daemon: every command's
# effect and output, its error paths and exit statuses, and the live view in
# a real terminal (tmux).
. ./lib.sh

USER_UID=1000
settings() { json_get "$("$CLIENT" status --json)" "cycle.settings.$1"; }

# cli STATUS PATTERN [ARGS...]: varnelle ARGS ends with STATUS and one line
# of what it printed (either stream) matches the extended regular expression
# PATTERN. Twenty seconds at most: a command that hangs fails.
cli() {
  local want=$1 pattern=$2
  shift 2
  local out rc
  out=$(timeout 20 "$CLIENT" "$@" 2>&1)
  rc=$?
  check "varnelle $*: exit $want (got $rc)" test "$rc" -eq "$want"
  check "varnelle $*: prints /$pattern/" grep -qE -- "$pattern" <<<"$out"
}

# The command line as a new user types it, before any helper runs: every
# mistake is status 2 and names what was not understood; a word that is no
# command also lists the commands.
commands='^Commands: status, limits, enable, disable, reconnect-resets, new-cycle, off, control, watch\.$'
cli 2 '^varnelle: unknown command "limts"\.$' limts 80 40
cli 2 "$commands" limts 80 40
cli 2 '^varnelle: no command given\.$'
cli 2 "$commands"
cli 2 '^varnelle: unknown option "--verbose"\.$' --verbose status
cli 2 '^varnelle: unknown option "-x"\.$' -x
cli 2 '^varnelle status: .*--bogus' status --bogus
cli 2 '^varnelle status: .*extra' status extra
cli 2 '^varnelle limits: UPPER is required$' limits 80
cli 2 '^varnelle limits: .*LOWER = eighty' limits eighty 90
cli 2 '^varnelle reconnect-resets: .*maybe' reconnect-resets maybe
cli 2 '^varnelle watch: --count: .*-1 is not a whole number of 0 or more$' watch --count -1
cli 2 '^Run "varnelle watch --help" for more information\.$' watch --count -1
# A word that is no mode is refused before any helper is asked.
cli 2 '^varnelle control: MODE: sideways not in \{auto,band,hold,thresholds,charge-type\}$' control sideways
cli 2 '^varnelle control: .*extra' control hold extra
cli 0 'auto, band, hold, thresholds, charge-type' control --help
cli 0 '^varnelle [0-9]+\.[0-9]+\.[0-9]+$' --version
cli 0 '^  limits  ' --help
cli 0 'LOWER' limits --help
# No helper: a clear message and its own status, for every command that asks.
cli 3 'not running' status
cli 3 'not running' limits 40 80
cli 3 'not running' watch
cli 3 'not running' watch --count 2
cli 3 'not running' control
cli 3 'not running' control hold
version=$("$CLIENT" --version 2>/dev/null)
check "--version prints on standard output" grep -qE '^varnelle [0-9]' <<<"$version"

start_sim --percent 70 --speed 20
start_watchdog
start_daemon "$USER_UID"
wait_for 10 "$CLIENT" status || fail "daemon does not answer"

out=$("$CLIENT" status); rc=$?
check "status: exit 0" test "$rc" -eq 0
for label in Charge Charger Power Phase Limits Status Machine Backstop Switched; do
  check "status shows $label" grep -q "^$label " <<<"$out"
done

line=$("$CLIENT" status --json)
check "status --json is the daemon's compact line" python3 -c '
import json, sys
line = sys.argv[1]
v = json.loads(line)
assert "\n" not in line and ": " not in line and ", " not in line.replace("— ", "")
assert list(v)[:6] == ["cycle", "reading", "message", "updated", "machine", "backstop"], list(v)
assert set(list(v)[6:]) <= {"inputSwitched", "mode", "control", "offered", "batteries"}, list(v)
assert (v["mode"], v["control"], v["offered"]) == ("band", "the input switch (force-discharge)", ["band"]), line
assert v["machine"] == "simulated Mac", v["machine"]
assert v["backstop"] == "no firmware charge thresholds on this battery", v["backstop"]
' "$line"

# control alone: the mode in use (or that it is not known yet) and how to
# choose one.
cli 0 '^Control  ' control
cli 0 '^Choose one with: varnelle control auto, band, hold, thresholds, charge-type$' control
check "control --json is the status line" bash -c '"$0" control --json | python3 -c "import json, sys; json.loads(sys.stdin.read())"' "$CLIENT"

check "limits 50 60: exit 0" "$CLIENT" limits 50 60
check "limits set" test "$(settings lower)/$(settings upper)" = "50/60"
check "limits keep automation off" test "$(settings enabled)" = false

err=$("$CLIENT" limits 3 60 2>&1 >/dev/null); rc=$?
check "invalid limits: exit 1 (got $rc)" test "$rc" -eq 1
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
as_user 65534 "$CLIENT" watch --count 2 >/dev/null 2>&1; rc=$?
check "another user's watch: exit 4 (got $rc)" test "$rc" -eq 4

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
  in_terminal tmux 100 30 "$CLIENT watch" "stty -a"
  sleep 3
  screen=$(screen_of tmux -r)
  check "watch shows the charge bar" grep -q "█" <<<"$screen"
  check "watch shows the limits" grep -q "limits 50% – 60%" <<<"$screen"
  tmux -S "$WORK/tmux" send-keys q
  sleep 1.5
  after=$(screen_of tmux)
  check "q quits watch with status 0" grep -q "EXIT=0" <<<"$after"
  check "the terminal is back in line mode" grep -qE "(^| )icanon( |$)" <<<"$after"
  check "the terminal echoes again" grep -qE "(^| )echo( |$)" <<<"$after"
  check "the live screen is gone" bash -c '! grep -q "limits 50% – 60%" <<<"$0"' "$after"
  close_terminal tmux

  # Ctrl-C quits as cleanly as q.
  in_terminal tmux-interrupt 100 30 "$CLIENT watch" "stty -a"
  sleep 3
  tmux -S "$WORK/tmux-interrupt" send-keys C-c
  sleep 1.5
  after=$(screen_of tmux-interrupt)
  check "Ctrl-C quits watch with status 0" grep -q "EXIT=0" <<<"$after"
  check "after Ctrl-C the terminal is back in line mode with echo" \
    bash -c 'grep -qE "(^| )icanon( |$)" <<<"$0" && grep -qE "(^| )echo( |$)" <<<"$0"' "$after"
  close_terminal tmux-interrupt
fi

# A counted watch whose helper stops under it ends with the helper's
# status, not 1: the first refresh succeeds, the later ones find no helper.
"$CLIENT" watch --count 5 >"$WORK/watch.out" 2>"$WORK/watch.err" &
WATCH=$!
wait_for 10 test -s "$WORK/watch.out" || fail "watch printed no first line"
kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID"
wait "$WATCH"; rc=$?
check "watch whose helper stopped: exit 3 (got $rc)" test "$rc" -eq 3
check "watch whose helper stopped says so" grep -q "not running" "$WORK/watch.err"
err=$("$CLIENT" status 2>&1); rc=$?
check "after the daemon stopped: exit 3 (got $rc)" test "$rc" -eq 3

# watch in a terminal with no helper: the reason stays on the normal screen.
if command -v tmux >/dev/null; then
  in_terminal tmux-none 100 30 "$CLIENT watch"
  check "watch in a terminal with no helper ends" wait_for 10 terminal_ended tmux-none
  after=$(screen_of tmux-none)
  check "watch in a terminal with no helper: status 3" grep -q "EXIT=3" <<<"$after"
  check "watch in a terminal with no helper: the reason is on screen" grep -q "not running" <<<"$after"
  close_terminal tmux-none
fi
finish
