# What every end-to-end script shares: the harness (tests/harness/harness.sh:
# starting the simulated Mac, the watchdog and the daemon, requests, what the
# simulated Mac says) and the checks and the report. Each script runs inside
# tests/harness/run-isolated (private /run and state directory, own PID
# space) and ends with `finish`.
set -u

WORK=$(mktemp -d /tmp/varnelle-e2e.XXXXXX)
FAILURES=0

cleanup() {
  local pids
  pids=$(jobs -p)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

say() { printf '%s\n' "$*"; }
fail() {
  say "FAIL: $*"
  FAILURES=$((FAILURES + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then say "ok: $what"; else fail "$what"; fi
}
finish() {
  if [ "$FAILURES" -eq 0 ]; then
    say "PASS"
    exit 0
  fi
  say "$FAILURES check(s) failed; logs:"
  for f in "$WORK"/*.log; do
    [ -f "$f" ] || continue
    say "---- $f"
    tail -n 40 "$f"
  done
  exit 1
}
# abort MESSAGE: something the rest of the script needs did not happen.
abort() {
  fail "$*"
  finish
}

. "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"

# messages LOG: the log's lines without their "YYYY-MM-DDTHH:MM:SSZ " time.
messages() { cut -c22- "$1"; }

# difference A B: A - B with two decimals.
difference() { python3 -c 'import sys; print(f"{float(sys.argv[1]) - float(sys.argv[2]):.2f}")' "$1" "$2"; }
# between V LOW HIGH: LOW < V <= HIGH.
between() { python3 -c 'import sys; v=float(sys.argv[1]); sys.exit(0 if float(sys.argv[2]) < v <= float(sys.argv[3]) else 1)' "$@"; }

# A terminal of the script's own (tmux, its socket $WORK/NAME):
# in_terminal NAME COLUMNS ROWS COMMAND [AFTER] starts COMMAND in it, which
# ends by printing "EXIT=<status>", then runs AFTER (such as `stty -a`) and
# stays a while for the screen to be read;
# screen_of NAME [OPTION] is what it shows (lines joined; -r as laid out);
# terminal_ended NAME: COMMAND has printed its EXIT= line.
in_terminal() {
  tmux -S "$WORK/$1" new-session -d -x "$2" -y "$3" "bash -c '$4; echo EXIT=\$?; ${5:-}${5:+;} sleep 30'"
}
screen_of() {
  if [ "${2:-}" = -r ]; then tmux -S "$WORK/$1" capture-pane -p; else tmux -S "$WORK/$1" capture-pane -p -J; fi
}
terminal_ended() { screen_of "$1" | grep -q "EXIT="; }
close_terminal() { tmux -S "$WORK/$1" kill-server 2>/dev/null; }

# check_restore WHAT SINCE REFERENCE LOW HIGH: the machine's history holds an
# input-on event later than SINCE, and the first of them came
# LOW < seconds <= HIGH after REFERENCE. Its time is left in RESTORED_AT
# ("" when there is none).
check_restore() {
  local what=$1 since=$2 reference=$3 low=$4 high=$5 age
  RESTORED_AT=$(first_event input-on "$since")
  if [ -z "$RESTORED_AT" ]; then
    fail "$what: no input-on event in the history after $since"
    return
  fi
  age=$(difference "$RESTORED_AT" "$reference")
  check "$what ($age s)" between "$age" "$low" "$high"
}

# end_by NAME PID SIGNAL: sends SIGNAL to a child of this script and reaps
# it; one still running 10 s later fails the check and is killed. Its exit
# status is left in ENDED.
end_by() {
  local name=$1 pid=$2 signal=$3
  kill -s "$signal" "$pid"
  if ! wait_for 10 gone "$pid"; then
    fail "$name, SIG$signal: still running 10 s later"
    kill -9 "$pid"
  fi
  wait "$pid"
  ENDED=$?
}

# check_ends_by NAME PID SIGNAL EXPECTED LOG WITHIN: sends SIGNAL to a child
# of this script and checks that it ends at once, that the input is on the
# moment it has ended and came on at most WITHIN seconds after the signal,
# with status EXPECTED and nothing more in LOG than it held before.
check_ends_by() {
  local name=$1 pid=$2 signal=$3 expected=$4 log=$5 within=$6 lines sent status
  lines=$(wc -l <"$log")
  sent=$(now)
  end_by "$name" "$pid" "$signal"
  status=$ENDED
  check "$name, SIG$signal: the input is on the moment it has ended" input_now true
  check_restore "$name, SIG$signal: switched on after the signal" "$sent" "$sent" -0.01 "$within"
  check "$name, SIG$signal: status $status (expected $expected)" test "$status" = "$expected"
  check "$name, SIG$signal: no log line" test "$(wc -l <"$log")" = "$lines"
}

# start_holding_off: the simulated Mac at 90 % with a real-speed battery (the
# charge stays far from the bounds), the recovery watchdog and the daemon
# with limits 20–80; checks that the daemon switches the input off. The
# daemon's start (whole seconds) is left in DAEMON_STARTED.
start_holding_off() {
  start_sim --percent 90
  start_watchdog
  DAEMON_STARTED=$(date +%s)
  start_daemon
  configure 20 80 >/dev/null
  check "the daemon switches the input off" wait_for 30 input_is false
}

# kill9 PID: kill -9 of a child of this script, reaped; the moment it was
# sent in KILLED.
kill9() {
  {
    kill -9 "$1"
    KILLED=$(now)
    wait "$1"
  } 2>/dev/null
}

# ---- One-shot commands -------------------------------------------------------

NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
LOG_TIME='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z'

# run NAME COMMAND...: runs it, keeping its output (WORK/NAME.out.log),
# errors (WORK/NAME.err.log) and exit status.
run() {
  local name=$1
  shift
  "$@" >"$WORK/$name.out.log" 2>"$WORK/$name.err.log"
  echo $? >"$WORK/$name.status"
}
status_is() { [ "$(cat "$WORK/$1.status")" = "$2" ]; }
stdout_empty() { [ ! -s "$WORK/$1.out.log" ]; }
stderr_empty() { [ ! -s "$WORK/$1.err.log" ]; }
# logged_only NAME MESSAGE...: standard error is exactly these log lines, one
# per MESSAGE, in this order.
logged_only() {
  local err=$WORK/$1.err.log
  shift
  [ "$(wc -l <"$err")" -eq $# ] || return 1
  local line
  while IFS= read -r line; do
    [[ $line =~ ^$LOG_TIME\ (.*)$ ]] && [ "${BASH_REMATCH[1]}" = "$1" ] || return 1
    shift
  done <"$err"
}

# supply NAME ATTRIBUTE=VALUE...: a supply of a hand-made power-supply tree
# (the run's own tmpfs over /sys/class/power_supply), its attributes one
# line each, and its `device` link to a parent device (in .devices, which the
# helper's listing of the supplies skips), as the kernel links every supply
# of a device.
supply() {
  local name=$1 pair psu=/sys/class/power_supply
  shift
  mkdir -p "$psu/$name" "$psu/.devices/$name"
  ln -sfn "../.devices/$name" "$psu/$name/device"
  for pair in "$@"; do printf '%s\n' "${pair#*=}" >"$psu/$name/${pair%%=*}"; done
}

# hand_made_tree: for a script that makes its own power-supply tree and runs
# the mock logind: ends it unless /sys/class/power_supply is the run's own
# tmpfs (never write where a real battery could be), and skips it without
# dbus-daemon or python3-dbusmock.
hand_made_tree() {
  [ "$(findmnt -n -o SOURCE /sys/class/power_supply | tail -n 1)" = varnelle-power ] ||
    abort "/sys/class/power_supply is not the run's own tmpfs (tests/harness/run-isolated)"
  if ! command -v dbus-daemon >/dev/null || ! /usr/bin/python3 -c 'import dbusmock' 2>/dev/null; then
    say "SKIP: dbus-daemon or python3-dbusmock is missing (make setup)"
    exit 77
  fi
}
