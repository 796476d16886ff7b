# The shell side of driving Varnelle's real processes against varnelle-sim:
# where the executables and fixed paths are, starting the simulated Mac, the
# recovery watchdog and the daemon and waiting until each is up, stand-ins
# for the time files, requests, and what the simulated Mac says; and a system
# bus of the run's own with a mock logind: its sleep announcements and locks. Sourced by
# the end-to-end scripts (tests/e2e/lib.sh); the Python side, for the soak
# and the benchmarks, is varnelle_harness.py beside it. Meant to run inside
# tests/harness/run-isolated: the fixed paths are then private to the run.
#
# The caller sets VARNELLE_BIN (the build directory) and WORK (a directory
# for the processes' output), and may define abort MESSAGE, called when
# something the run cannot go on without did not come up (default: print
# and exit 1).

BIN=${VARNELLE_BIN:?VARNELLE_BIN must name the build directory}
: "${WORK:?WORK must name a directory for what the processes write}"
SIM=$BIN/sim/varnelle-sim
# This folder: what the harness brings along (the test bus's configuration).
HARNESS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HELPER=$BIN/VarnelleHelper/VarnelleHelper
CLIENT=$BIN/client/varnelle
STATE_DIR="/Library/Application Support/Varnelle"
SOCKET=/var/run/Varnelle/control.sock

if ! declare -F abort >/dev/null; then
  abort() {
    printf '%s\n' "$*" >&2
    exit 1
  }
fi

# Which face of the simulated machine a run drives: mac (the default), or
# linux (VARNELLE_FACE=linux): the kernel's power-supply tree under
# /sys/class/power_supply, its control socket, and sleep announced by a mock
# logind on the run's own system bus.
FACE=${VARNELLE_FACE:-mac}
case $FACE in
  mac) SIM_SOCKET=/var/run/varnelle-sim.sock ;;
  linux) SIM_SOCKET=/var/run/varnelle-sim-linux.sock ;;
  *) abort "VARNELLE_FACE must be mac or linux, not $FACE" ;;
esac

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

# gone PID: the process has ended (a child that has not been waited for yet
# is a zombie).
gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  [[ ${stat##*) } == Z* ]]
}
running() { ! gone "$1"; }

# as_user UID COMMAND...: COMMAND as UID (same gid, no supplementary groups).
as_user() { setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"; }

# ---- The processes -----------------------------------------------------------

# start_sim [serve options]: the simulated machine on the run's face, ready
# when it answers; its pid in SIM_PID. The Linux face announces sleep through
# logind, so the run's system bus and mock logind come up first; it renders
# its tree in SIM_TREE (a tmpfs; default /sys/class/power_supply, another
# where a driver's layer stands in front of it, varnelle-sim-driver).
start_sim() {
  local face=() tree=${SIM_TREE:-/sys/class/power_supply}
  if [ "$FACE" = linux ]; then
    logind_answers || start_logind
    face=(--face linux --root "$tree")
  fi
  "$SIM" serve "${face[@]}" "$@" >>"$WORK/sim.log" 2>&1 &
  SIM_PID=$!
  wait_for 10 "$SIM" state || abort "varnelle-sim did not come up"
  if [ "$FACE" = linux ] && [ ! -e "$tree/BAT0/type" ]; then
    abort "varnelle-sim shows no power-supply tree in $tree"
  fi
}

# start_watchdog [NAME]: the recovery watchdog, its pid in WATCHDOG_PID;
# standard output and error appended to WORK/NAME.out and WORK/NAME.log
# (NAME: watchdog).
start_watchdog() {
  local name=${1:-watchdog}
  "$HELPER" --watchdog >>"$WORK/$name.out" 2>>"$WORK/$name.log" &
  WATCHDOG_PID=$!
}

# spawn_daemon [UID [NAME [LOG]]]: the daemon serving UID (501), its pid in
# DAEMON_PID; standard output appended to WORK/NAME.out, standard error to
# LOG (WORK/NAME.log; NAME: daemon). Returns at once.
spawn_daemon() {
  local uid=${1:-501} name=${2:-daemon}
  local log=${3:-$WORK/$name.log}
  "$HELPER" --daemon "$uid" >>"$WORK/$name.out" 2>>"$log" &
  DAEMON_PID=$!
}

# start_daemon [UID [NAME [LOG]]]: spawn_daemon, then waits until its
# control socket is there.
start_daemon() {
  # An earlier daemon leaves its socket file behind: waiting for the file
  # alone would let a request reach it before the new daemon listens.
  rm -f "$SOCKET"
  spawn_daemon "$@"
  wait_for 10 test -S "$SOCKET" || abort "the control socket did not appear"
}

# write_time PATH VALUE: a time file replaced atomically, as the helper does.
write_time() {
  printf '%s' "$2" >"$1.tmp.$$" && mv -f "$1.tmp.$$" "$1"
}
now() { date +%s.%N; }

# fake_heartbeat: stands in for the recovery watchdog's heartbeat, renewed
# every second; its pid in HEARTBEAT_PID.
fake_heartbeat() {
  while :; do
    write_time "$STATE_DIR/watchdog" "$(now)"
    sleep 1
  done &
  HEARTBEAT_PID=$!
}

# fake_lease: stands in for a live daemon's lease, renewed every second; its
# pid in LEASE_PID.
fake_lease() {
  while :; do
    write_time "$STATE_DIR/lease" "$(now)"
    sleep 1
  done &
  LEASE_PID=$!
}

# ---- The system bus and logind ---------------------------------------------------

# Sleep and wake on a Linux laptop come from logind on the system bus. Here
# both are the run's own: a dbus-daemon listening where DBUS_SYSTEM_BUS_ADDRESS
# points inside run-isolated (under its private /run), and python3-dbusmock's
# logind template on it. busctl is given that bus's address every time, so
# nothing here reaches the host's bus.
SYSTEM_BUS_SOCKET=/run/dbus/system_bus_socket
SYSTEM_BUS="unix:path=$SYSTEM_BUS_SOCKET"
LOGIND=(org.freedesktop.login1 /org/freedesktop/login1)

system_bus_call() { busctl --address="$SYSTEM_BUS" --timeout=5 "$@"; }
logind_call() { system_bus_call call "${LOGIND[@]}" "$@"; }
system_bus_answers() {
  system_bus_call call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus GetId \
    >/dev/null 2>&1
}
logind_answers() { logind_call org.freedesktop.login1.Manager ListInhibitors >/dev/null 2>&1; }

# start_system_bus: the run's own system bus, ready when it answers; its pid
# in SYSTEM_BUS_PID. It runs the host's system-bus policy, as Debian ships it
# (system_bus_config.py beside this file): only root may own logind's name or
# call its mock, and any user may reach the socket and send signals.
# Refused outside run-isolated, and when a bus answers there already.
start_system_bus() {
  { [ "${DBUS_SYSTEM_BUS_ADDRESS:-}" = "$SYSTEM_BUS" ] &&
    [ "$(findmnt -n -o SOURCE /run | tail -n 1)" = varnelle-run ]; } ||
    abort "a system bus of the run's own needs tests/harness/run-isolated"
  system_bus_answers && abort "a system bus answers at $SYSTEM_BUS_SOCKET already"
  mkdir -p "${SYSTEM_BUS_SOCKET%/*}"
  python3 "$HARNESS_DIR/system_bus_config.py" "$SYSTEM_BUS_SOCKET" >"$WORK/system-bus.conf" ||
    abort "no configuration for the system bus"
  dbus-daemon --nofork --config-file="$WORK/system-bus.conf" >>"$WORK/system-bus.log" 2>&1 &
  SYSTEM_BUS_PID=$!
  wait_for 10 system_bus_answers || abort "the system bus did not come up"
}

# start_logind [PARAMETERS]: the mock logind on the run's system bus (started
# first when it is not up); PARAMETERS are the template's, as JSON, e.g.
# '{"PreparingForSleep": true}'. Ready when org.freedesktop.login1 answers;
# its pid in LOGIND_PID, the calls it took in WORK/logind.log.
start_logind() {
  system_bus_answers || start_system_bus
  local parameters=()
  [ -n "${1:-}" ] && parameters=(--parameters "$1")
  # The Python that has dbusmock, whichever python3 comes first on PATH.
  /usr/bin/python3 -m dbusmock --system --template logind "${parameters[@]}" \
    >>"$WORK/logind.log" 2>&1 &
  LOGIND_PID=$!
  wait_for 20 logind_answers || abort "the mock logind did not answer"
}

# stop_logind, stop_system_bus: logind, or the whole bus, goes away (a
# restart of either); the mock logind ends with its bus.
stop_logind() {
  kill "$LOGIND_PID" 2>/dev/null
  wait "$LOGIND_PID" 2>/dev/null
}
stop_system_bus() {
  kill "$SYSTEM_BUS_PID" 2>/dev/null
  wait "$SYSTEM_BUS_PID" 2>/dev/null
  stop_logind
}

# announce_sleep true|false: logind announces that the system will sleep
# (true) or has powered on (false), as PrepareForSleep.
announce_sleep() {
  logind_call org.freedesktop.DBus.Mock EmitSignal sssav \
    org.freedesktop.login1.Manager PrepareForSleep b 1 b "$1" >/dev/null
}

# inhibitors: the locks logind holds, one a line: WHAT WHO MODE WHY,
# separated by tabs.
inhibitors() {
  system_bus_call --json=short call "${LOGIND[@]}" org.freedesktop.login1.Manager ListInhibitors |
    python3 -c '
import json, sys
for what, who, why, mode, uid, pid in json.load(sys.stdin)["data"][0]:
    print(what, who, mode, why, sep="\t")'
}
# holds_sleep_lock WHO: WHO holds a delay lock on sleep.
holds_sleep_lock() { inhibitors | grep -q "^sleep"$'\t'"$1"$'\t'"delay"$'\t'; }

# ---- The daemon ----------------------------------------------------------------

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

# status_field PATH: a value of the daemon's status, by dotted path.
status_field() { json_get "$(request '{"action":"status"}')" "$1"; }
# What the tests of the firmware's thresholds compare: the status's message
# and backstop text, the kept originals, and on the Linux face BAT0's
# thresholds as "START END".
message_is() { [ "$(status_field message)" = "$1" ]; }
backstop_is() { [ "$(status_field backstop)" = "$1" ]; }
kept_is() { [ "$(cat "$STATE_DIR/thresholds.json" 2>/dev/null)" = "$1" ]; }
thresholds_are() {
  local bat=/sys/class/power_supply/BAT0
  [ "$(cat $bat/charge_control_start_threshold) $(cat $bat/charge_control_end_threshold)" = "$1" ]
}
# status_says TEXT: the daemon's current message is TEXT.
status_says() { [ "$(status_field message)" = "$1" ]; }

# configure LOWER UPPER: automation on between the two bounds (reset on
# reconnect); prints the reply.
configure() {
  request '{"action":"configure","settings":{"enabled":true,"upper":'"$2"',"lower":'"$1"',"resetOnReconnect":true}}'
}

# ---- The simulated Mac ----------------------------------------------------------

# sim_field NAME: one field of `varnelle-sim state`.
sim_field() {
  "$SIM" state | python3 -c 'import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; print(str(v).lower() if isinstance(v,bool) else v)' "$1"
}
# input_is true|false: whether the charger's input is on.
input_is() { [ "$(sim_field inputEnabled)" = "$1" ]; }
# input_now true|false: the same without a Python start, which a loaded
# machine makes slow: for polling that must follow the input closely.
input_now() { "$SIM" state | grep -q "\"inputEnabled\":$1[,}]"; }
adapter_writes() { sim_field adapterWrites; }

# Times judged from the simulated Mac's own history (its clock is the wall
# clock), so a loaded machine's slow polling does not blur them.
# first_event NAME AFTER: model time of the first NAME event later than AFTER.
first_event() {
  "$SIM" history | python3 -c '
import json, sys
name, after = sys.argv[1], float(sys.argv[2])
print(next((e["t"] for e in json.load(sys.stdin)["events"] if e["event"] == name and e["t"] > after), ""))' "$1" "$2"
}
# sleep_event HISTORY FIELD: FIELD of the one "sleep" event in HISTORY (a
# file `varnelle-sim history` wrote), booleans as true/false.
sleep_event() {
  python3 -c '
import json, sys
events = [e for e in json.load(open(sys.argv[1]))["events"] if e["event"] == "sleep"]
v = events[0][sys.argv[2]] if len(events) == 1 else "no single sleep event"
print(str(v).lower() if isinstance(v, bool) else v)' "$1" "$2"
}
