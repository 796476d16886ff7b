# The control socket's directory as the daemon leaves it: root's with mode
# 0755 whatever umask the daemon was started under and whatever mode an
# earlier run left, so the served user (an ordinary user here) can reach the
# socket; a directory that group or others can write is refused with "IPC
# socket failed" and the input on.
. ./lib.sh

USER_UID=1000
DIRECTORY=/var/run/Varnelle
mode_of() { stat -c '%U %a' "$1"; }
socket_of() { stat -c '%F %u:%g %a' "$1"; }

# tight_daemon NAME: the daemon for USER_UID under umask 077, as a service
# manager or an administrator's shell with a tight umask would start it.
tight_daemon() {
  local umask
  umask=$(umask)
  umask 077
  spawn_daemon "$USER_UID" "$1"
  umask "$umask"
}
stop_daemon() {
  kill -TERM "$DAEMON_PID"
  wait "$DAEMON_PID"
}

start_sim --percent 70

# First start, no directory yet.
tight_daemon first
wait_for 10 test -S "$SOCKET" || abort "the control socket did not appear"
check "made under umask 077, the directory is root's with mode 755 (got $(mode_of $DIRECTORY))" \
  test "$(mode_of $DIRECTORY)" = "root 755"
check "the socket is the served user's, group 0, mode 600 (got $(socket_of $SOCKET))" \
  test "$(socket_of $SOCKET)" = "socket $USER_UID:0 600"
check "the served user can ask the helper" wait_for 10 as_user "$USER_UID" "$CLIENT" status
stop_daemon

# A directory left at 0700 by an earlier version is corrected on the next start.
chmod 0700 "$DIRECTORY"
tight_daemon second
check "the restarted daemon answers" wait_for 10 "$CLIENT" status
check "a directory left at 700 is corrected to 755 (got $(mode_of $DIRECTORY))" \
  test "$(mode_of $DIRECTORY)" = "root 755"
check "after the correction the served user can ask the helper" \
  wait_for 10 as_user "$USER_UID" "$CLIENT" status
stop_daemon

# A directory its group could write: refused, left as it is, input on.
"$SIM" input off
chmod 0775 "$DIRECTORY"
rm -f "$SOCKET"
timeout 30 "$HELPER" --daemon "$USER_UID" 2>"$WORK/writable.log"
status=$?
check "a group-writable directory ends the daemon with status 1 (got $status)" test "$status" = 1
check "the refusal is logged as \"IPC socket failed\"" \
  test "$(tail -n 1 "$WORK/writable.log" | cut -c22-)" = "IPC socket failed"
check "the refusal leaves the input on" input_is true
check "no socket is made in a group-writable directory" test ! -e "$SOCKET"
check "the group-writable directory is left as found" test "$(mode_of $DIRECTORY)" = "root 775"

finish
