#!/usr/bin/env bash
# An ordinary user floods the simulated Mac with connections and holds them,
# with the simulator's descriptor limit at 256: the simulator keeps its own
# share per user, does not spin, and root's --restore (the safety path) still
# switches the input on in time.
source "$(dirname "$0")/lib.sh"

CONNECTIONS=400

# state_to FILE: the simulator's state, given up on after 20 s.
state_to() { timeout 20 "$SIM" state >"$1"; }
# cpu_seconds PID: user + system CPU time of a process.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / tick }' "/proc/$1/stat"
}

(ulimit -n 256 && exec "$SIM" serve --percent 70 >"$WORK/sim.log" 2>&1) &
SIM_PID=$!
wait_for 10 "$SIM" state || abort "varnelle-sim did not come up"
"$SIM" input off >/dev/null
check "the input is off before the flood" input_is false

# The flood: connect, hold every connection, report how many the simulator
# kept open and how many it closed, then wait to be killed.
as_user 1000 /usr/bin/python3 - "$SIM_SOCKET" "$CONNECTIONS" >"$WORK/flood.out" 2>"$WORK/flood.log" <<'EOF' &
import select, socket, sys, time
path, count = sys.argv[1], int(sys.argv[2])


def connect():
    # A full queue of waiting connections is tried again for up to 2 s: a
    # simulator that stops accepting must not hang the flood.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    end = time.monotonic() + 2
    while True:
        try:
            s.connect(path)
            return s
        except BlockingIOError:
            if time.monotonic() > end:
                s.close()
                return None
            time.sleep(0.01)


held, failed = [], 0
for _ in range(count):
    s = connect()
    if s is None:
        failed += 1
        if failed >= 5:
            break
    else:
        held.append(s)
time.sleep(1)
closed = 0
for s in held:
    readable, _, _ = select.select([s], [], [], 0)
    if readable and s.recv(1) == b"":
        closed += 1
print(f"connected {len(held)} closed {closed} failed {failed}", flush=True)
while True:
    time.sleep(60)
EOF
FLOOD_PID=$!
check "the flood is in place" wait_for 60 grep -q connected "$WORK/flood.out"
say "flood: $(cat "$WORK/flood.out")"
read -r _ connected _ closed _ _ <"$WORK/flood.out"
check "one user keeps only a share of the connections" test "$((connected - closed))" -lt 100

before=$(cpu_seconds "$SIM_PID")
sleep 2
used=$(awk -v a="$before" -v b="$(cpu_seconds "$SIM_PID")" 'BEGIN { printf "%.2f", b - a }')
say "the simulator used $used s of CPU in 2 s while the connections were held"
check "the simulator does not spin (under 1.5 s of CPU in 2 s)" \
  awk -v u="$used" 'BEGIN { exit !(u < 1.5) }'

timeout 20 "$HELPER" --restore >"$WORK/restore.out.log" 2>"$WORK/restore.err.log"
status=$?
check "root's restore completes during the flood (status $status)" test "$status" = 0
check "the simulator still answers its state" state_to "$WORK/state.json"
check "the input is on" python3 -c \
  'import json, sys; sys.exit(0 if json.load(open(sys.argv[1]))["inputEnabled"] else 1)' "$WORK/state.json"
check "the flood is still holding its connections" kill -0 "$FLOOD_PID"

kill "$FLOOD_PID"
wait "$FLOOD_PID" 2>/dev/null
check "the simulator still answers after the flood" state_to "$WORK/after.json"

finish
