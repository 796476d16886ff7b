# Shared helpers for end-to-end scripts; each script runs inside
# tests/e2e/run-isolated (private /run and state directory, own PID space).
set -u

BIN=${VARNELLE_BIN:?VARNELLE_BIN must name the build directory}
SIM=$BIN/sim/varnelle-sim
HELPER=$BIN/VarnelleHelper/VarnelleHelper
CLIENT=$BIN/client/varnelle
STATE_DIR="/Library/Application Support/Varnelle"
SOCKET=/var/run/Varnelle/control.sock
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

# wait_for SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds.
wait_for() {
  local limit=$1
  shift
  local deadline=$(($(date +%s%N) + limit * 1000000000))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s%N)" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# start_sim [serve options]: the simulated Mac, ready when it answers.
start_sim() {
  "$SIM" serve "$@" >"$WORK/sim.log" 2>&1 &
  SIM_PID=$!
  wait_for 10 "$SIM" state || { fail "varnelle-sim did not come up"; finish; }
}

# sim_field NAME: one field of `varnelle-sim state`.
sim_field() {
  "$SIM" state | python3 -c 'import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; print(str(v).lower() if isinstance(v,bool) else v)' "$1"
}
input_is() { [ "$(sim_field inputEnabled)" = "$1" ]; }

# write_time PATH VALUE: a time file replaced atomically, as the helper does.
write_time() {
  printf '%s' "$2" >"$1.tmp.$$" && mv -f "$1.tmp.$$" "$1"
}
now() { date +%s.%N; }

# fake_heartbeat: stands in for the recovery watchdog's heartbeat.
fake_heartbeat() {
  while :; do
    write_time "$STATE_DIR/watchdog" "$(now)"
    sleep 1
  done &
  HEARTBEAT_PID=$!
}

# request JSON: one request line to the daemon; prints the reply line.
request() {
  printf '%s\n' "$1" | socat -t 5 - "UNIX-CONNECT:$SOCKET"
}

# json_get JSON PATH: a value by dotted path, e.g. cycle.phase
json_get() {
  python3 -c '
import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    v = v[k]
print(str(v).lower() if isinstance(v, bool) else v)' "$1" "$2"
}

# Times judged from the simulated Mac's own history (its clock is the wall
# clock), so a loaded machine's slow polling does not blur them.
# first_event NAME AFTER: model time of the first NAME event later than AFTER.
first_event() {
  "$SIM" history | python3 -c '
import json, sys
name, after = sys.argv[1], float(sys.argv[2])
print(next((e["t"] for e in json.load(sys.stdin)["events"] if e["event"] == name and e["t"] > after), ""))' "$1" "$2"
}
# difference A B: A - B with two decimals.
difference() { python3 -c 'import sys; print(f"{float(sys.argv[1]) - float(sys.argv[2]):.2f}")' "$1" "$2"; }
# between V LOW HIGH: LOW < V <= HIGH.
between() { python3 -c 'import sys; v=float(sys.argv[1]); sys.exit(0 if float(sys.argv[2]) < v <= float(sys.argv[3]) else 1)' "$@"; }
