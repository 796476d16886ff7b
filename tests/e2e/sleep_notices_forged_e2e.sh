#!/usr/bin/env bash
# Any local user may send a signal to anyone on the system bus, and may ask
# the bus which connection a process holds: the sleep notices are believed
# only from logind's own connection, and a change of logind's owner only from
# the bus itself. Here the run's bus runs the host's real policy and nobody
# (uid 65534) forges, each addressed to one of the helper's connections:
# a sleep (PrepareForSleep true) to the daemon, a wake (PrepareForSleep
# false) to the daemon during a sleep, logind leaving the bus
# (NameOwnerChanged) to the daemon, and a sleep to the recovery watchdog, after which the
# daemon is killed with the input off and the machine really sleeps. None of
# it changes anything: the daemon keeps its cycle and its lock, the watchdog
# its lock, and the machine never sleeps with the input off.
# Always on the Linux face, whichever face the run was given.
VARNELLE_FACE=linux
source "$(dirname "$0")/lib.sh"

# forge PID sleep|wake|logind-left: as nobody, the signal sent to every
# connection of process PID (found as anyone may: the bus's names and the
# process behind each); fails when PID has no connection.
forge() {
  "${NOBODY[@]}" /usr/bin/python3 -c '
import sys
import dbus
import dbus.lowlevel

pid, what = int(sys.argv[1]), sys.argv[2]
bus = dbus.SystemBus()
driver = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                        "org.freedesktop.DBus")
targets = []
for name in driver.ListNames():
    try:
        if name.startswith(":") and driver.GetConnectionUnixProcessID(name) == pid:
            targets.append(name)
    except dbus.DBusException:
        pass  # gone meanwhile
for target in targets:
    if what == "logind-left":
        message = dbus.lowlevel.SignalMessage("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameOwnerChanged")
        message.append("org.freedesktop.login1", driver.GetNameOwner("org.freedesktop.login1"),
                       "", signature="sss")
    else:
        message = dbus.lowlevel.SignalMessage("/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep")
        message.append(what == "sleep", signature="b")
    message.set_destination(target)
    bus.send_message(message)
bus.flush()
sys.exit(0 if targets else 1)' "$1" "$2" >>"$WORK/forger.log" 2>&1
}

# holds SECONDS COMMAND...: COMMAND succeeds at every look for that long.
holds() {
  local end=$(($(date +%s%N) + $1 * 1000000000))
  shift
  while [ "$(date +%s%N)" -lt "$end" ]; do
    "$@" || return 1
    sleep 0.2
  done
}
refused() { ! "$@" 2>>"$WORK/forger.log"; }
our_locks() { inhibitors | grep -c "^sleep"$'\t'"Varnelle"$'\t'"delay"$'\t'; }
locks_are() { [ "$(our_locks)" = "$1" ]; }
# logged NAME TEXT: the process's log holds a line with TEXT.
logged() { grep -qF "$2" "$WORK/$1.log"; }
not_logged() { ! logged "$@"; }
suspended() { grep -q '"sleeping":true' "$STATE_DIR/state.json"; }
awake() { ! suspended; }

start_holding_off
check "the watchdog and the daemon each hold a sleep lock" wait_for 15 locks_are 2

# The bus is the real one: the user nobody may not own logind's name, nor
# make the mock logind announce anything (that would come from logind's own
# connection).
check "as nobody, owning logind's name is refused" refused "${NOBODY[@]}" busctl --address="$SYSTEM_BUS" \
  call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus RequestName su \
  org.freedesktop.login1 0
check "as nobody, a call to the mock logind is refused" refused "${NOBODY[@]}" busctl --address="$SYSTEM_BUS" \
  call "${LOGIND[@]}" org.freedesktop.DBus.Mock EmitSignal sssav \
  org.freedesktop.login1.Manager PrepareForSleep b 1 b true

# A sleep, to the daemon.
check "nobody sends the daemon a sleep" forge "$DAEMON_PID" sleep
check "the daemon holds the input off all the same" holds 3 input_now false
check "and keeps its lock" holds 2 locks_are 2
check "and its cycle" awake
check "and tells of no sleep" not_logged daemon "Sleep: adapter restored"

# A wake, to the daemon, while logind prepares for a sleep.
announce_sleep true
check "logind's own sleep suspends the daemon's cycle" wait_for 15 suspended
check "and both locks are given back" wait_for 15 locks_are 0
check "nobody sends the daemon a wake" forge "$DAEMON_PID" wake
check "the daemon takes no lock" holds 3 locks_are 0
check "and stays asleep" suspended
check "and tells of no wake" not_logged daemon "Wake: reconciling"
announce_sleep false
check "logind's own wake wakes the daemon" wait_for 15 logged daemon "Wake: reconciling"
check "and both take a new lock" wait_for 15 locks_are 2
check "the daemon holds the input off again" wait_for 30 input_is false

# logind leaving the bus, to the daemon: a loss would suspend the cycle and
# try again 3 s later.
check "nobody tells the daemon logind has left" forge "$DAEMON_PID" logind-left
check "the daemon holds the input off all the same" holds 4 input_now false
check "and keeps its lock" holds 3 locks_are 2
check "and has not lost its notices" not_logged daemon "Sleep notices unavailable"

# A sleep, to the recovery watchdog; then the daemon dies with the input off
# and the machine sleeps at once, its lease still fresh: only the watchdog
# can switch the input on before the sleep, and only with its lock.
check "both hold a lock before" wait_for 15 locks_are 2
check "and the input is off" wait_for 30 input_is false
check "nobody sends the watchdog a sleep" forge "$WATCHDOG_PID" sleep
check "the input stays off" holds 3 input_now false
check "the watchdog keeps its lock" holds 2 locks_are 2
check "the daemon holds the input off before it is killed" wait_for 30 input_is false
kill9 "$DAEMON_PID"
lease=$(cat "$STATE_DIR/lease")
"$SIM" sleep 5 >"$WORK/sleep.json" 2>"$WORK/sleep.log"
check "the sleep command succeeded" test $? = 0
"$SIM" history >"$WORK/history.json"
check "the input was on when the machine went to sleep" \
  test "$(sleep_event "$WORK/history.json" inputEnabled)" = true
check "the sleep was acknowledged by everyone left" \
  test "$(sleep_event "$WORK/history.json" acknowledged)" = true
age=$(difference "$(sleep_event "$WORK/history.json" t)" "$lease")
check "the machine slept while the daemon's lease was still fresh ($age s)" between "$age" -1 12

finish
