# The recovery watchdog alone, with the lease written directly (the host's
# clock is never touched). A lease more than 12 s in the future is what a
# daemon leaves behind when it dies after the wall clock was stepped back;
# the watchdog treats it as stale and switches the input on at its next
# pass. A lease a few seconds ahead (clock skew) is fresh until it is more
# than 12 s old. A missing lease is stale at every pass.
. ./lib.sh

plus() { python3 -c 'import sys; print(repr(float(sys.argv[1]) + float(sys.argv[2])))' "$1" "$2"; }

start_sim --percent 80 --input off
"$HELPER" --watchdog >"$WORK/watchdog.out" 2>"$WORK/watchdog.log" &

# No lease at all.
check "with no lease the first pass switches the input on" wait_for 10 input_is true
check "and writes a heartbeat" wait_for 5 test -s "$STATE_DIR/watchdog"
beat=$(cat "$STATE_DIR/watchdog")
"$SIM" input off
off=$(now)
check "the next passes keep switching it on" wait_for 10 input_is true
again=$(first_event input-on "$off")
[ -n "$again" ] && check "within a pass ($(difference "$again" "$off") s)" between "$(difference "$again" "$off")" 0 4
check "while renewing the heartbeat" bash -c "[ \"\$(cat '$STATE_DIR/watchdog')\" != '$beat' ]"

# A lease 10 s ahead: fresh, and stays so until it is more than 12 s old.
written=$(now)
write_time "$STATE_DIR/lease" "$(plus "$written" 10)"
sleep 2.5  # at least one pass has seen the lease
"$SIM" input off
off=$(now)
check "a lease 10 s ahead restores only once it is more than 12 s old" wait_for 40 input_is true
on=$(first_event input-on "$off")
if [ -n "$on" ]; then
  age=$(difference "$on" "$(plus "$written" 10)")
  say "switched on when the lease was $age s old ($(difference "$on" "$written") s after it was written)"
  check "not while it was 12 s old or less" between "$age" 12 16
fi

# A lease an hour ahead: the daemon that wrote it cannot be alive.
write_time "$STATE_DIR/lease" "$(plus "$(now)" 3600)"
sleep 2.5  # at least one pass has seen it in place of the old one
"$SIM" input off
off=$(now)
check "a lease an hour ahead counts as stale" wait_for 10 input_is true
on=$(first_event input-on "$off")
[ -n "$on" ] && say "FIGURE: lease an hour ahead -> input on: $(difference "$on" "$off") s"
[ -n "$on" ] && check "at the next pass" between "$(difference "$on" "$off")" 0 4

check "the watchdog logged nothing" test ! -s "$WORK/watchdog.log"

finish
