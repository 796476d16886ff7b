#!/usr/bin/env bash
# make demo: the whole system on the simulated Mac, in private namespaces so
# the host's files stay untouched. Starts varnelle-sim at a high speed, the
# recovery watchdog and the daemon, sets limits around the current charge and
# shows `varnelle watch` through a full cycle: the charger input switched off
# at the upper limit and on again at the lower.
#
#   DEMO_SECONDS=N   run N seconds without asking anything, then stop
#   DEMO_SPEED=X     how much faster than a real battery (default 60)
set -u
build=${1:?usage: demo.sh BUILD_DIR}
build=$(cd "$build" && pwd)
logs="$build/demo"
if [ "$(id -u)" -ne 0 ]; then
  echo "make demo runs the helper as root in a private mount namespace: run it with sudo."
  exit 1
fi
mkdir -p "$logs"
rm -f "$logs"/*.log
# The daemon serves one user: the one who called sudo, or 501.
uid=${SUDO_UID:-501}
[ "$uid" -ge 501 ] 2>/dev/null || uid=501

# The tests' private namespaces: fresh /run and state directory, the host's
# power supplies and system bus hidden.
exec "$(dirname "$0")/../tests/harness/run-isolated" bash -c '
  set -u
  build=$1 logs=$2 uid=$3
  sim=$build/sim/varnelle-sim helper=$build/VarnelleHelper/VarnelleHelper client=$build/client/varnelle
  speed=${DEMO_SPEED:-60}; [ -n "$speed" ] || speed=60

  stop_all() {
    kill -TERM $daemon $watchdog 2>/dev/null
    wait $daemon $watchdog 2>/dev/null
    kill -TERM $simpid 2>/dev/null
    wait $simpid 2>/dev/null
  }

  echo "Starting the simulated Mac (charge 62 %, ${speed}x speed), the watchdog and the daemon…"
  "$sim" serve --percent 62 --speed "$speed" >"$logs/sim.log" 2>&1 &
  simpid=$!
  for _ in $(seq 100); do "$sim" state >/dev/null 2>&1 && break; sleep 0.1; done
  "$helper" --watchdog 2>"$logs/watchdog.log" &
  watchdog=$!
  sleep 0.5
  "$helper" --daemon "$uid" 2>"$logs/daemon.log" &
  daemon=$!
  for _ in $(seq 100); do [ -S /var/run/Varnelle/control.sock ] && break; sleep 0.1; done

  echo "Holding the charge between 55 % and 65 %:"
  "$client" limits 55 65 >/dev/null && "$client" enable | sed "s/^/  /"
  echo
  if [ -n "${DEMO_SECONDS:-}" ]; then
    "$client" watch --count "$DEMO_SECONDS"
  else
    echo "Starting the live view in 3 s; q quits."
    sleep 3
    "$client" watch
  fi

  echo
  echo "What the simulated Mac saw of the charger input:"
  "$sim" history | python3 -c "
import json, sys
h = json.load(sys.stdin)
events = h if isinstance(h, list) else h.get(\"events\", [])
offs = sum(1 for e in events if e.get(\"event\") in (\"input-off\", \"inputOff\") or e.get(\"input\") is False)
ons = sum(1 for e in events if e.get(\"event\") in (\"input-on\", \"inputOn\") or e.get(\"input\") is True)
print(f\"  input switched off {offs} time(s), on {ons} time(s)\")
" 2>/dev/null || true
  echo "Stopping (SIGTERM switches the input back on)…"
  stop_all
  "$sim" state >/dev/null 2>&1
  echo "Logs: $logs/daemon.log, $logs/watchdog.log, $logs/sim.log"
' demo "$build" "$logs" "$uid"
