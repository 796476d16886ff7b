# The daemon's start-up failures and SIGINT: without a machine it waits for
# one (a battery whose driver loads later) and says why; once its
# controller exists, a failed power registration or control socket first
# switches the input on, then logs and ends with 1; SIGINT ends a running
# daemon like SIGTERM, with the input on and status 0. A second daemon
# beside a running one ends at once with 1 and changes nothing: the first
# keeps its socket, and the input stays as the first one set it.
. ./lib.sh

# run_daemon NAME: runs the daemon to its end; its status is in $status.
run_daemon() {
  timeout 30 "$HELPER" --daemon 501 >"$WORK/$1.out" 2>"$WORK/$1.log"
  status=$?
}
last_message() { tail -n 1 "$WORK/$1.log" | cut -c22-; }
no_error() { ! grep -q '"error"' <<<"$1"; }

NONE="Waiting for a battery to control — No system battery in /sys/class/power_supply"
start_daemon 501 nomachine
check "without a machine the daemon waits for one and says why" wait_for 10 status_says "$NONE"
check "it logs why, once" test "$(grep -c " $NONE\$" "$WORK/nomachine.log")" = 1
check "it records no error" no_error "$(request '{"action":"status"}')"
kill "$DAEMON_PID"
wait "$DAEMON_PID"
check "and ends on SIGTERM with status 0" test $? = 0
rm -f "$SOCKET"

start_sim --input off
"$SIM" fault power-registration-fail
run_daemon noregistration
check "a failed power registration ends the daemon with status 1" test "$status" = 1
check "a failed power registration is logged" test "$(last_message noregistration)" = \
  "Sleep notification registration failed; refusing automation"
check "a failed power registration leaves the input on" input_is true
check "a failed power registration opens no control socket" test ! -e "$SOCKET"

"$SIM" fault clear
"$SIM" input off
mkdir -p /var/run/Varnelle
chown 65534 /var/run/Varnelle
run_daemon nosocket
check "a control directory not owned by root ends the daemon with status 1" test "$status" = 1
check "the socket failure is logged" test "$(last_message nosocket)" = "IPC socket failed"
check "the socket failure leaves the input on" input_is true
rm -rf /var/run/Varnelle

fake_heartbeat
start_daemon
configure 40 60 >/dev/null
check "the running daemon switches the input off above the upper bound" wait_for 20 input_is false

socket_inode() { stat -c %i "$SOCKET"; }
inode_before=$(socket_inode)
writes_before=$(adapter_writes)
started=$SECONDS
timeout 10 "$HELPER" --daemon 502 >"$WORK/second.out" 2>"$WORK/second.log"
status=$?
check "a second daemon ends with status 1 ($status)" test "$status" = 1
check "at once" test $((SECONDS - started)) -le 3
check "and says why" test "$(last_message second)" = \
  "Startup failed: another Varnelle daemon is already running (it holds $STATE_DIR/daemon.lock)"
check "the first daemon keeps its control socket" test "$(socket_inode)" = "$inode_before"
check "the second switched nothing: the input is still off" input_is false
check "and wrote nothing to the adapter" test "$(adapter_writes)" = "$writes_before"
check "the first daemon still answers its user" test "$(status_field cycle.phase)" = battery
check "and is still running" kill -0 "$DAEMON_PID"
lines=$(wc -l <"$WORK/daemon.log")
kill -INT "$DAEMON_PID"
wait "$DAEMON_PID"
check "SIGINT ends the daemon with status 0" test $? = 0
check "SIGINT switched the input back on" input_is true
check "a successful shutdown logs nothing" test "$(wc -l <"$WORK/daemon.log")" = "$lines"

finish
