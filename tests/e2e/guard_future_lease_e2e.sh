# The recovery watchdog alone, with the lease written directly (the host's
# clock is never touched). A lease more than 12 s in the future is what a
# daemon leaves behind when it dies after the wall clock was stepped back;
# the watchdog treats it as stale and switches the input on at its next
# pass. A lease a few seconds ahead (clock skew) is fresh until it is more
# than 12 s old. A missing lease is stale at every pass.
. ./lib.sh

plus() { python3 -c 'import sys; print(repr(float(sys.argv[1]) + float(sys.argv[2])))' "$1" "$2"; }

start_sim --percent 80 --input off
start_watchdog

# No lease at all.
check "with no lease the first pass switches the input on" wait_for 10 input_is true
check "and writes a heartbeat" wait_for 5 test -s "$STATE_DIR/watchdog"
beat=$(cat "$STATE_DIR/watchdog")
off=$(now)
"$SIM" input off
check "the next passes keep switching it on" wait_for 10 input_is true
check_restore "within a pass" "$off" "$off" 0 4
check "while renewing the heartbeat" bash -c "[ \"\$(cat '$STATE_DIR/watchdog')\" != '$beat' ]"

# A lease 10 s ahead: fresh, and stays so until it is more than 12 s old.
written=$(now)
write_time "$STATE_DIR/lease" "$(plus "$written" 10)"
sleep 2.5  # at least one pass has seen the lease
off=$(now)
"$SIM" input off
check "a lease 10 s ahead restores only once it is more than 12 s old" wait_for 40 input_is true
check_restore "not while it was 12 s old or less: lease age" "$off" "$(plus "$written" 10)" 12 16
[ -n "$RESTORED_AT" ] && say "switched on $(difference "$RESTORED_AT" "$written") s after the lease was written"

# A lease an hour ahead: the daemon that wrote it cannot be alive.
write_time "$STATE_DIR/lease" "$(plus "$(now)" 3600)"
sleep 2.5  # at least one pass has seen it in place of the old one
off=$(now)
"$SIM" input off
check "a lease an hour ahead counts as stale" wait_for 10 input_is true
check_restore "at the next pass" "$off" "$off" 0 4
[ -n "$RESTORED_AT" ] && say "FIGURE: lease an hour ahead -> input on: $(difference "$RESTORED_AT" "$off") s"

check "the watchdog logged nothing" test ! -s "$WORK/watchdog.log"

finish
