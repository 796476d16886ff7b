# The simulated Mac ends in order on SIGTERM and on SIGINT, also in the
# middle of a sleep: the processes the sleep stopped run again, its socket
# goes, and it ends with status 0. A machine that left them stopped would
# hang every helper process on the machine.
. ./lib.sh

# stopped PID: the process is stopped (state T).
stopped() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ ${stat##*) } == T* ]]
}
resumed() { ! stopped "$1"; }

for signal in TERM INT; do
  start_sim --percent 70
  # A process attached to the machine, as the helper's processes are: it
  # holds a connection.
  /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
print("attached", flush=True)
time.sleep(600)' "$SIM_SOCKET" >"$WORK/attached-$signal.out" 2>"$WORK/attached-$signal.log" &
  attached=$!
  wait_for 10 grep -q attached "$WORK/attached-$signal.out" ||
    abort "SIG$signal: the process did not attach"
  # The control command waits for the wake, which never comes.
  "$SIM" sleep 600 >/dev/null 2>&1 &
  sleeper=$!
  check "SIG$signal: the sleep stops the attached process" wait_for 10 stopped "$attached"

  end_by varnelle-sim "$SIM_PID" "$signal"
  check "SIG$signal: the simulated Mac ends with status 0 (status $ENDED)" test "$ENDED" = 0
  check "SIG$signal: the attached process runs again" wait_for 5 resumed "$attached"
  check "SIG$signal: the socket is gone" test ! -e "$SIM_SOCKET"
  # SIGKILL: one left stopped would never take a SIGTERM, and waiting for it
  # would hang the script.
  kill -9 "$attached" "$sleeper" 2>/dev/null
  wait "$attached" "$sleeper" 2>/dev/null
done

finish
