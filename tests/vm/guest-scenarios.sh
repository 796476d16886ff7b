#!/bin/sh
# Varnelle's scenarios on a virtual ThinkPad, run inside the guest by
# tests/vm/run-vm-test under the guest's own systemd. The package is
# installed here as a user would install it; the daemon and the watchdog run
# as the package's units, sandbox included. Ends with one line
# "N passed, N failed" and powers the machine off.
#
# Which ThinkPad this is comes from the kernel's command line
# (varnelle.laptop=, see LAPTOPS in run-vm-test): "switch" (force-discharge
# and inhibit-charge), "inhibit-only", "thresholds-only", "two-batteries".
# Each first checks what thinkpad_acpi makes of its firmware, as sysfs shows
# it, then runs the scenarios of the mode the daemon chooses there: hold,
# firmware thresholds, and two batteries held as one. varnelle.modes=0
# (run-vm-test --no-modes) skips those and says so.
set -u
exec 2>&1

cmdline_word() { sed -n "s/.*$1=\([a-z0-9-]*\).*/\1/p" /proc/cmdline; }
LAPTOP=$(cmdline_word varnelle.laptop)
LAPTOP=${LAPTOP:-switch}
MODES=$(cmdline_word varnelle.modes)
BATTERIES=BAT0
[ "$LAPTOP" = two-batteries ] && BATTERIES="BAT0 BAT1"
# What the daemon writes to keep the charge from rising: the input off where
# the battery has a switch, the charge inhibit where it has only that.
HELD=force-discharge
[ "$LAPTOP" = inhibit-only ] && HELD=inhibit-charge
BAT=/sys/class/power_supply/BAT0
AC=/sys/class/power_supply/AC
STATE="/Library/Application Support/Varnelle"
DAEMON=varnelle-daemon@1000.service
WATCHDOG=varnelle-watchdog.service
passed=0
failed=0

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# True when $1 <= $2, as decimal numbers.
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

ok() {
  passed=$((passed + 1))
  echo "ok - $1"
}
not_ok() {
  failed=$((failed + 1))
  echo "not ok - $1"
}
# check DESCRIPTION COMMAND...: one assertion.
check() {
  what=$1
  shift
  if "$@"; then ok "$what"; else not_ok "$what"; fi
}
figure() { echo "figure: $1"; }

# wait_for SECONDS COMMAND...: polls every 0.2 s; $waited is the time taken.
wait_for() {
  limit=$1
  shift
  start=$(now)
  while :; do
    if "$@"; then
      waited=$(elapsed "$start" "$(now)")
      return 0
    fi
    at_most "$(elapsed "$start" "$(now)")" "$limit" || break
    sleep 0.2
  done
  waited=$(elapsed "$start" "$(now)")
  return 1
}
# holds SECONDS COMMAND...: the command stays true for that long.
holds() {
  limit=$1
  shift
  start=$(now)
  while at_most "$(elapsed "$start" "$(now)")" "$limit"; do
    "$@" || return 1
    sleep 0.2
  done
}

# The battery as the kernel shows it; with two, both (BATTERIES).
supply() { echo "/sys/class/power_supply/$1"; }
active_of() { sed -n 's/.*\[\([a-z-]*\)\].*/\1/p' "$1/charge_behaviour" 2>/dev/null; }
active() { active_of "$BAT"; }
input_is() {  # every battery's charge_behaviour has $1 active
  for b in $BATTERIES; do
    [ "$(active_of "$(supply "$b")")" = "$1" ] || return 1
  done
}
# The charge in percent; with two batteries the combined one, weighted by
# their energy as the desktop shows it.
capacity() {
  if [ "$BATTERIES" = BAT0 ]; then
    cat "$BAT/capacity"
  else
    for b in $BATTERIES; do echo "$(cat "$(supply "$b")/energy_now") $(cat "$(supply "$b")/energy_full")"; done |
      awk '{ now += $1; full += $2 } END { printf "%d", now * 100 / full }'
  fi
}
battery_status() { cat "$BAT/status"; }
thresholds_of() { echo "$(cat "$1/charge_control_start_threshold")/$(cat "$1/charge_control_end_threshold")"; }
thresholds() {  # "start/end", one per battery
  out=""
  for b in $BATTERIES; do out="$out${out:+ }$(thresholds_of "$(supply "$b")")"; done
  echo "$out"
}
thresholds_are() { [ "$(thresholds)" = "$1" ]; }
thresholds_differ() { [ "$(thresholds)" != "$1" ]; }
# set_thresholds DIR START END, in the order thinkpad_acpi accepts: it
# refuses a start above the end it has and an end below the start
# (tpacpi_battery_store()).
set_thresholds() {
  if [ "$3" -ge "$(cat "$1/charge_control_start_threshold")" ]; then
    echo "$3" >"$1/charge_control_end_threshold" && echo "$2" >"$1/charge_control_start_threshold"
  else
    echo "$2" >"$1/charge_control_start_threshold" && echo "$3" >"$1/charge_control_end_threshold"
  fi
}
status_is() { [ "$(battery_status)" = "$1" ]; }
status_of_is() { [ "$(cat "$1/status")" = "$2" ]; }
discharging_on_charger() { status_is Discharging && [ "$(cat $AC/online)" = 1 ]; }
charging_on_auto() { input_is auto && status_is Charging; }
capacity_below() { [ "$(capacity)" -lt "$1" ]; }
capacity_is() { [ "$(capacity)" = "$1" ]; }

# The virtual ThinkPad's switches: CMOS byte 0x6E, which its ACPI tables read
# (bit 0 charger unplugged, bit 1 slow embedded controller).
cmos_write() {
  printf "\\$(printf %o 110)" | dd of=/dev/port bs=1 seek=112 conv=notrunc status=none
  printf "\\$(printf %o "$1")" | dd of=/dev/port bs=1 seek=113 conv=notrunc status=none
}
switches=0
unplug() { switches=$((switches | 1)); cmos_write $switches; }
plug() { switches=$((switches & ~1)); cmos_write $switches; }
slow_ec() { switches=$((switches | 2)); cmos_write $switches; }
fast_ec() { switches=$((switches & ~2)); cmos_write $switches; }

# The helper as its user sees it.
status_json() { varnelle status --json 2>/dev/null; }
json_field() { status_json | grep -o "\"$1\":[^,}]*" | head -n 1 | cut -d: -f2- | tr -d '"'; }
phase_is() { [ "$(json_field phase)" = "$1" ]; }
connected_is() { [ "$(json_field connected)" = "$1" ]; }
no_error() { ! status_json | grep -q '"error"'; }
daemon_pid() { systemctl show -p MainPID --value "$DAEMON"; }
watchdog_pid() { systemctl show -p MainPID --value "$WATCHDOG"; }
# The daemon answers and names the kernel battery it holds. (BAT0's driver
# is the ACPI battery driver; thinkpad_acpi only adds attributes to it.)
MACHINE='"machine":"Linux power supply BAT0 (battery)"'
[ "$LAPTOP" = two-batteries ] && MACHINE='"machine":"Linux power supply '
in_control() {
  systemctl is-active -q "$DAEMON" && status_json | grep -qF "$MACHINE"
}
mode_is() { [ "$(json_field mode)" = "$1" ]; }
# Has logind a delay lock for sleep from this process?
holds_lock() {
  busctl call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager \
    ListInhibitors 2>/dev/null | grep -Eq "\"sleep\" \"[^\"]*\" \"[^\"]*\" \"delay\" [0-9]+ $1( |\$)"
}

# BAT0 without thinkpad_acpi: there, read, with nothing to control.
nothing_to_control() {
  status_json | grep -qF '"message":"Nothing to control — this battery offers no input switch, charge inhibit, charge thresholds or limiting charge type; charging normally. This battery offers no control Varnelle can use: BAT0 (no charge_behaviour, no thresholds, no charge_types)"' &&
    status_json | grep -qF '"nothingToControl":true' && status_json | grep -qF '"reading":{'
}
controlling() { in_control && status_json | grep -qF '"control":"'; }
both_locks() { holds_lock "$1" && holds_lock "$2"; }

# Automation on with the charge above the upper limit: the input goes off
# (force-discharge), or on a battery that can only inhibit, the charge is
# held (inhibit-charge): $HELD, on every battery.
hold_input() {
  wait_for 20 in_control
  c=$(capacity)
  varnelle limits 5 $((c > 7 ? c - 1 : 6)) >/dev/null
  varnelle enable >/dev/null
  wait_for 30 input_is "$HELD"
}

install_package() {
  echo "varnelle varnelle/daemon-uid string 1000" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive dpkg -i /root/vm/varnelle.deb >/root/vm/dpkg.log 2>&1
}

#
# The scenarios.
#

late_driver() {
  echo "# a daemon started before thinkpad_acpi is loaded"
  check "the package installs while the battery has no charge_behaviour" install_package
  sleep 6
  # Waiting, not failing: a daemon that exits leans on systemd's restarts,
  # which stop for good after five starts within 10 s.
  check "the daemon waits for a battery to control (running, not restarted: $(systemctl show -p NRestarts --value $DAEMON) restarts)" \
    sh -c "systemctl is-active -q $DAEMON && [ \"\$(systemctl show -p NRestarts --value $DAEMON)\" = 0 ]"
  modprobe thinkpad_acpi
  if wait_for 40 in_control; then
    ok "the daemon controls BAT0 once thinkpad_acpi is loaded (after $waited s)"
  else
    not_ok "the daemon controls BAT0 once thinkpad_acpi is loaded: $(systemctl is-active $DAEMON), $(status_json | head -c 300)"
    systemctl reset-failed "$DAEMON"
    systemctl restart "$DAEMON"
    wait_for 30 in_control
  fi
}

probe() {
  echo "# the probe reads the kernel's ACPI battery"
  check "the kernel gives power and energy, not current (mW battery)" \
    sh -c "[ -e $BAT/power_now ] && [ -e $BAT/energy_now ] && [ ! -e $BAT/current_now ]"
  reading=$(VarnelleHelper --probe)
  echo "  probe, plugged in: $reading"
  check "the probe's percent is the kernel's capacity" \
    sh -c "echo '$reading' | grep -q '\"percent\":$(capacity),'"
  check "the probe gives no input power: \"inputMW\":null" \
    sh -c "echo '$reading' | grep -q '\"inputMW\":null'"
  check "the probe sees the charger" sh -c "echo '$reading' | grep -q '\"physical\":true'"
  unplug
  wait_for 5 status_is Discharging
  reading=$(VarnelleHelper --probe)
  expected=$(awk -v p="$(cat $BAT/power_now)" -v v="$(cat $BAT/voltage_now)" \
    'BEGIN { printf "%d", -(p / v * 1000 + 0.5) }')
  plug
  echo "  probe, unplugged: $reading"
  check "discharging: currentMA is -power_now/voltage_now ($expected mA)" \
    sh -c "echo '$reading' | grep -q '\"currentMA\":$expected,'"
  check "unplugged: the probe sees no charger" sh -c "echo '$reading' | grep -q '\"physical\":false'"
  echo "  machine: $(json_field machine)"
  check "the status names the machine" in_control
}

sandbox() {
  echo "# the units' sandbox"
  for unit in "$DAEMON" "$WATCHDOG"; do
    check "$unit runs with ProtectKernelTunables and ProtectSystem=strict" \
      sh -c "systemctl show -p ProtectKernelTunables -p ProtectSystem $unit | tr '\n' ' ' | grep -q 'ProtectKernelTunables=yes ProtectSystem=strict'"
  done
  # The units name the battery by its class entry; systemd follows the link
  # to the device directory at each start and makes that alone writable.
  pid=$(daemon_pid)
  battery_dir=$(readlink -f "$BAT")
  charger_dir=$(readlink -f "$AC")
  check "in the daemon's namespace /sys is read-only, the battery's own directory ($battery_dir) writable, nothing else under /sys/devices" \
    sh -c "mount_options() { awk -v at=\"\$1\" '\$5 == at { print \$6 }' /proc/$pid/mountinfo | tail -n 1; }
           mount_options /sys | grep -q '^ro' &&
           mount_options '$battery_dir' | grep -q '^rw' &&
           ! mount_options /sys/devices | grep -q '^rw' &&
           ! mount_options '$charger_dir' | grep -q '^rw'"
}

band() {
  echo "# the band: force-discharge above the upper limit, charging from the lower"
  found=$(thresholds)
  varnelle limits 60 66 >/dev/null
  varnelle enable >/dev/null
  if wait_for 30 input_is force-discharge; then
    ok "above the upper limit the daemon writes force-discharge (after $waited s)"
  else
    not_ok "above the upper limit the daemon writes force-discharge: $(cat $BAT/charge_behaviour)"
  fi
  # The ACPI battery driver answers status from a cache for up to a second
  # (acpi_battery_get_state(), cache_time), so the new state may come late.
  check "the battery discharges with the charger online" wait_for 5 discharging_on_charger
  before=$(capacity)
  sleep 4
  check "the charge falls ($before % -> $(capacity) %)" sh -c "[ $(capacity) -lt $before ]"
  check "the firmware's thresholds follow the limits: 61/66" wait_for 5 thresholds_are 61/66
  falling=$(now)
  check "the thresholds found are kept ($found)" \
    sh -c "grep -q '\"start\":${found%/*}' '$STATE/thresholds.json' && grep -q '\"end\":${found#*/}' '$STATE/thresholds.json'"
  # The last charge seen while the input was still off: the switch back
  # comes at the lower limit (a poll's worth of slack), not before.
  last=$(capacity)
  while input_is force-discharge && at_most "$(elapsed "$falling" "$(now)")" 60; do
    last=$(capacity)
    sleep 0.2
  done
  if input_is auto; then
    ok "at the lower limit the daemon writes auto"
    check "the input stayed off down to the lower limit (last seen off at $last %)" test "$last" -le 61
  else
    not_ok "at the lower limit the daemon writes auto: $(cat $BAT/charge_behaviour), $(capacity) %"
  fi
  check "the battery charges again" wait_for 10 status_is Charging
  varnelle off >/dev/null
  check "varnelle off: the firmware's thresholds are back as found ($found)" wait_for 5 thresholds_are "$found"
  check "varnelle off: the input stays on" input_is auto
}

kill_daemon() {
  echo "# kill -9 of the daemon: the watchdog alone switches the input on"
  hold_input || not_ok "$HELD before the kill"
  mkdir -p /run/systemd/system/varnelle-daemon@.service.d
  printf '[Service]\nRestart=no\n' >/run/systemd/system/varnelle-daemon@.service.d/vm-no-restart.conf
  systemctl daemon-reload
  kill -9 "$(daemon_pid)"
  lease=$(cat "$STATE/lease")
  if wait_for 25 input_is auto; then
    seen=$(now)
    figure "kill -9 -> auto under a real kernel: $waited s"
    # The watchdog's promise: stale 12 s after the lease's last renewal,
    # then its next pass (2 s). The poll that sees it may lag by up to a
    # second under TCG.
    check "auto within 14 s of the lease's last renewal ($(elapsed "$lease" "$seen") s, seen by a poll)" \
      at_most "$(elapsed "$lease" "$seen")" 15
  else
    not_ok "auto after kill -9: still $(cat $BAT/charge_behaviour) after $waited s"
  fi
  rm -r /run/systemd/system/varnelle-daemon@.service.d
  systemctl daemon-reload
  systemctl reset-failed "$DAEMON" 2>/dev/null
  systemctl start "$DAEMON"
  wait_for 20 in_control

  echo "# SIGTERM: the daemon switches the input on as it ends"
  hold_input || not_ok "$HELD before SIGTERM"
  pid=$(daemon_pid)
  kill -TERM "$pid"
  if wait_for 10 input_is auto; then
    figure "SIGTERM -> auto under a real kernel: $waited s"
    # The watchdog needs 12 s: this is the daemon's own doing.
    check "auto at once after SIGTERM ($waited s)" at_most "$waited" 3
  else
    not_ok "auto after SIGTERM: still $(cat $BAT/charge_behaviour)"
  fi
  check "systemd starts the daemon again" wait_for 20 sh -c "[ \"\$(systemctl show -p MainPID --value $DAEMON)\" != $pid ] && systemctl is-active -q $DAEMON"
}

sleep_cycle() {
  echo "# sleep: the input is on (no inhibit) before the kernel suspends; after the wake the cycle waits for the watchdog"
  mkdir -p /usr/lib/systemd/system-sleep /run/vm-sleep
  cat >/usr/lib/systemd/system-sleep/vm-record <<'EOF'
#!/bin/sh
# What the batteries show as the kernel is about to suspend, and the wake.
case "$1" in
  pre) cat /sys/class/power_supply/BAT*/charge_behaviour >/run/vm-sleep/pre ;;
  post) date +%s.%N >/run/vm-sleep/post ;;
esac
EOF
  chmod +x /usr/lib/systemd/system-sleep/vm-record
  rm -f /run/vm-sleep/pre /run/vm-sleep/post
  hold_input || not_ok "$HELD before the sleep"
  dpid=$(daemon_pid)
  wpid=$(watchdog_pid)
  check "before the sleep the daemon and the watchdog hold delay locks" \
    both_locks "$dpid" "$wpid"
  # The watchdog is frozen just after a heartbeat: for the next 6 s only the
  # daemon can switch the input on, and it must, before the sleep.
  beat=$(cat "$STATE/watchdog")
  wait_for 4 sh -c "[ \"\$(cat '$STATE/watchdog')\" != '$beat' ]"
  kill -STOP "$wpid"
  beat=$(cat "$STATE/watchdog")
  announced=$(now)
  systemctl suspend
  switched=""
  early_release=""
  # Until the machine sleeps (logind waits up to 5 s for the frozen
  # watchdog's lock).
  while at_most "$(elapsed "$announced" "$(now)")" 8 && [ ! -e /run/vm-sleep/post ]; do
    # The lock first: once it is gone, the input must already be on.
    if ! holds_lock "$dpid" && ! input_is auto; then early_release=yes; fi
    if input_is auto; then
      switched=$(now)
      break
    fi
    sleep 0.1
  done
  if [ -n "$switched" ]; then
    figure "sleep announced -> auto under a real kernel (daemon alone): $(elapsed "$announced" "$switched") s"
    ok "with the watchdog frozen, the input is switched on once the sleep is announced"
  else
    not_ok "with the watchdog frozen, the input is switched on once the sleep is announced: $(cat $BAT/charge_behaviour)"
  fi
  # A heartbeat 6 s old would also have the daemon switch the input on: its
  # log tells which came first.
  check "the daemon switched it for the sleep, not for a stale heartbeat" \
    sh -c "journalctl -o cat --no-pager -u $DAEMON --since @${beat%.*} |
           grep -m 1 -E 'Sleep: adapter restored|Watchdog heartbeat rejected' | grep -q 'Sleep: adapter restored'"
  check "logind's delay lock is not released before the input is on" test -z "$early_release"
  if wait_for 90 test -e /run/vm-sleep/post; then
    ok "the machine went to S3 and woke"
  else
    not_ok "the machine went to S3 and woke"
  fi
  check "as the kernel suspended, charge_behaviour read auto ($(tr '\n' ' ' </run/vm-sleep/pre 2>/dev/null))" \
    sh -c "[ -s /run/vm-sleep/pre ] && ! grep -qv '\[auto\]' /run/vm-sleep/pre"
  daemon_line=$(journalctl -o short-monotonic --no-pager -u "$DAEMON" | grep 'Sleep: adapter restored' | tail -n 1 | sed 's/^\[ *\([0-9.]*\)\].*/\1/')
  entry=$(journalctl -o short-monotonic --no-pager -k | grep 'PM: suspend entry' | tail -n 1 | sed 's/^\[ *\([0-9.]*\)\].*/\1/')
  echo "  daemon's sleep line at ${daemon_line:-?} s, PM: suspend entry at ${entry:-?} s"
  check "the daemon's log says the input is on before the kernel's PM: suspend entry" \
    sh -c "[ -n '$daemon_line' ] && [ -n '$entry' ] && awk 'BEGIN { exit !($daemon_line < $entry) }'"
  check "after the wake the daemon takes its delay lock again" wait_for 15 holds_lock "$dpid"
  # The watchdog is still frozen: no fresh heartbeat, so the input stays on.
  check "after the wake, without a fresh heartbeat, the input stays on" holds 4 input_is auto
  kill -CONT "$wpid"
  resumed=$(now)
  if wait_for 20 input_is "$HELD"; then
    heartbeat=$(cat "$STATE/watchdog")
    ok "once the watchdog beats again the cycle resumes (after $waited s)"
    check "the heartbeat it resumed on was written after the wake" \
      awk "BEGIN { exit !($heartbeat >= $(cat /run/vm-sleep/post)) }"
  else
    not_ok "once the watchdog beats again the cycle resumes: $(status_json | head -c 300)"
  fi
  check "the watchdog takes its delay lock again" wait_for 10 holds_lock "$wpid"
  : "$resumed"
}

unplug_cycle() {
  echo "# the charger unplugged during force-discharge"
  hold_input || not_ok "$HELD before the unplug"
  c=$(capacity)
  varnelle limits 5 $((c + 10 > 100 ? 100 : c + 10)) >/dev/null
  check "new limits with the battery phase kept: still force-discharge" holds 2 input_is force-discharge
  unplug
  check "unplugged: the input is switched on" wait_for 10 input_is auto
  # Longer than the daemon's debounce: a charger really pulled.
  check "unplugged: the daemon sees the charger gone" wait_for 15 connected_is false
  plug
  check "plugged in again, reconnect-resets on: a new cycle charges" wait_for 15 phase_is charging
  check "the new cycle keeps the input on" holds 5 input_is auto
  hold_input || not_ok "$HELD again"
  varnelle reconnect-resets off >/dev/null
  unplug
  check "unplugged again: the input is switched on" wait_for 10 input_is auto
  wait_for 15 connected_is false
  plug
  check "plugged in again, reconnect-resets off: the battery phase goes on" wait_for 20 input_is force-discharge
  varnelle reconnect-resets on >/dev/null
}

slow_controller() {
  echo "# a slow embedded controller: the kernel's write returns EIO"
  varnelle off >/dev/null
  systemctl stop "$DAEMON"
  slow_ec
  # The fixture first, with the daemon stopped: one write fails with EIO,
  # the same write again switches.
  if ! echo force-discharge >"$BAT/charge_behaviour" 2>/dev/null &&
    echo force-discharge >"$BAT/charge_behaviour" && input_is force-discharge; then
    ok "the slow controller fails the kernel's first write (EIO) and takes the second"
  else
    not_ok "the slow controller fails the kernel's first write (EIO) and takes the second: $(cat $BAT/charge_behaviour)"
  fi
  echo auto >"$BAT/charge_behaviour" 2>/dev/null || echo auto >"$BAT/charge_behaviour"
  systemctl start "$DAEMON"
  wait_for 20 in_control
  c=$(capacity)
  varnelle limits 5 $((c - 1)) >/dev/null
  varnelle enable >/dev/null
  if wait_for 30 input_is force-discharge && holds 5 input_is force-discharge && no_error; then
    ok "the daemon retries the write and holds force-discharge without an error"
  else
    not_ok "the daemon retries the write and holds force-discharge without an error: $(status_json | head -c 400)"
  fi
  fast_ec
  varnelle new-cycle >/dev/null
}

# The switch goes with thinkpad_acpi in the middle of the battery phase: the
# firmware keeps force-discharge, and nothing can switch it until the module
# is back.
driver_reloaded() {
  echo "# thinkpad_acpi unloaded during force-discharge, loaded again"
  hold_input || not_ok "$HELD before the unload"
  restarts=$(systemctl show -p NRestarts --value "$DAEMON")
  rmmod thinkpad_acpi
  check "without thinkpad_acpi BAT0 has no charge_behaviour" test ! -e "$BAT/charge_behaviour"
  check "the daemon shows BAT0 with nothing to control, saying why" wait_for 10 nothing_to_control
  # The battery driver answers status from its last _BST for cache_time
  # (1000 ms; drivers/acpi/battery.c, acpi_battery_get_state()), which may
  # predate the switch by a moment: a few seconds to show the discharge.
  check "the battery goes on discharging: the firmware kept force-discharge" \
    wait_for 5 discharging_on_charger
  # Meanwhile the user asks for the charge to come up: the input should be
  # on the moment the switch is back.
  c=$(capacity)
  check "limits are kept there, yet exit 1" test "$(varnelle limits $((c + 2)) $((c + 4)) >/dev/null 2>&1; echo $?)" = 1
  loaded=$(now)
  modprobe thinkpad_acpi
  if wait_for 20 input_is auto; then
    ok "thinkpad_acpi back: the input is on after $(elapsed "$loaded" "$(now)") s"
  else
    not_ok "thinkpad_acpi back: the input is on: $(cat $BAT/charge_behaviour), $(status_json | head -c 300)"
  fi
  check "the daemon controls BAT0 again" wait_for 10 controlling
  check "with no error recorded" no_error
  check "without a restart" test "$(systemctl show -p NRestarts --value "$DAEMON")" = "$restarts"
}

# The battery itself registered again (the ACPI battery driver does so when
# the firmware changes its units): a new directory under /sys/devices, which
# the units' sandbox, fixed at their start, shows read-only. Both end and are
# started afresh by systemd, and then hold the new one.
battery_reregistered() {
  echo "# BAT0 registered again"
  hold_input || not_ok "$HELD before BAT0 goes"
  daemon_restarts=$(systemctl show -p NRestarts --value "$DAEMON")
  watchdog_restarts=$(systemctl show -p NRestarts --value "$WATCHDOG")
  rmmod thinkpad_acpi
  rmmod battery
  gone=$(now)
  modprobe battery
  modprobe thinkpad_acpi
  check "BAT0 is back with its switch, still in force-discharge" \
    wait_for 20 input_is force-discharge
  if wait_for 40 input_is auto; then
    ok "the input is on again $(elapsed "$gone" "$(now)") s after BAT0 went"
  else
    not_ok "the input is on again after BAT0 went: $(cat $BAT/charge_behaviour)"
  fi
  figure "BAT0 registered again to the input on: $(elapsed "$gone" "$(now)") s"
  check "the daemon was started afresh to reach it" \
    wait_for 30 sh -c "[ \$(systemctl show -p NRestarts --value $DAEMON) -gt $daemon_restarts ]"
  check "and says why" sh -c "journalctl -o cat --no-pager -u $DAEMON | grep -q 'Restarting to reach the battery: BAT0 was registered after this process started'"
  check "the watchdog too" \
    wait_for 30 sh -c "[ \$(systemctl show -p NRestarts --value $WATCHDOG) -gt $watchdog_restarts ]"
  check "the daemon controls the new BAT0" wait_for 30 in_control
  check "and the cycle goes on: the input goes off again" wait_for 40 input_is force-discharge
  varnelle off >/dev/null
}

# BAT0 as a battery under a name the units do not list: a drop-in that
# leaves only the state directory in ReadWritePaths=. Its directory stands at
# every start and is read-only all the same, so no restart reaches it: each
# unit says so and stays failed (exit 78), and the input stays on. README's
# drop-in, beside it, brings both back.
UNLISTED="BAT0 is not writable in this sandbox: add it to ReadWritePaths with a drop-in, see README"
drop_in_dir() { echo "$1/$(echo "$2" | sed 's/@[^.]*\./@./').d"; }
without_battery() {  # UNIT...: the drop-in that takes BAT0 out
  for unit in "$@"; do
    mkdir -p "$(drop_in_dir /run/systemd/system "$unit")"
    printf '[Service]\nReadWritePaths=\nReadWritePaths="%s"\n' "$STATE" \
      >"$(drop_in_dir /run/systemd/system "$unit")/00-vm-unlisted.conf"
  done
  systemctl daemon-reload
}
stopped_for_good() {
  [ "$(systemctl show -p ActiveState --value "$1")" = failed ] &&
    [ "$(systemctl show -p ExecMainStatus --value "$1")" = 78 ]
}
says_unlisted() { systemctl status --no-pager --full --lines=10 "$1" 2>/dev/null | grep -qF "$UNLISTED"; }
heartbeat_older_than() { awk -v b="$(cat "$STATE/watchdog")" -v n="$(now)" -v s="$1" 'BEGIN { exit !(n - b > s) }'; }
watchdog_gone_input_on() { stopped_for_good "$WATCHDOG" && input_is auto; }
both_gone_input_on() { stopped_for_good "$WATCHDOG" && stopped_for_good "$DAEMON" && input_is auto; }
battery_not_listed() {
  echo "# BAT0 outside the units' ReadWritePaths"
  begun=$(now)
  varnelle off >/dev/null
  wait_for 10 input_is auto
  # The watchdog alone first: the daemon goes on without it.
  without_battery "$WATCHDOG"
  systemctl restart "$WATCHDOG"
  if wait_for 20 stopped_for_good "$WATCHDOG"; then
    ok "the watchdog stops for good, exit 78 (after $waited s)"
  else
    not_ok "the watchdog stops for good, exit 78: $(systemctl show -p ActiveState -p ExecMainStatus -p NRestarts $WATCHDOG | tr '\n' ' ')"
  fi
  check "systemctl status of the watchdog says: $UNLISTED" says_unlisted "$WATCHDOG"
  # Once the last heartbeat is older than the daemon trusts one (6 s), the
  # daemon must keep the input on whatever the limits say.
  wait_for 10 heartbeat_older_than 7
  c=$(capacity)
  varnelle limits 5 $((c > 7 ? c - 1 : 6)) >/dev/null
  varnelle enable >/dev/null 2>&1 # its answer is checked below
  check "the daemon without its watchdog keeps the input on, the watchdog not restarted (10 s)" \
    holds 10 watchdog_gone_input_on
  check "and says why" sh -c "varnelle status --json | grep -q 'Independent recovery watchdog unavailable'"
  # Then the daemon too (its restart starts the watchdog it wants once more).
  without_battery "$DAEMON"
  systemctl restart "$DAEMON"
  if wait_for 20 sh -c "[ \"\$(systemctl show -p ActiveState --value $DAEMON)\" = failed ]"; then
    ok "the daemon stops for good too (after $waited s)"
  else
    not_ok "the daemon stops for good too: $(systemctl show -p ActiveState -p ExecMainStatus -p NRestarts $DAEMON | tr '\n' ' ')"
  fi
  check "systemctl status of the daemon says: $UNLISTED" says_unlisted "$DAEMON"
  systemctl status --no-pager --full --lines=3 "$DAEMON" | sed -n -e '/Active:/p' -e '/]: /p' | sed 's/^/  /'
  check "neither is restarted, longer than both RestartSec (8 s), and the input stays on" \
    holds 8 both_gone_input_on
  # README's drop-in, after the one that took BAT0 out.
  for unit in "$WATCHDOG" "$DAEMON"; do
    mkdir -p "$(drop_in_dir /etc/systemd/system "$unit")"
    printf '[Service]\nReadWritePaths=-/sys/class/power_supply/BAT0\n' \
      >"$(drop_in_dir /etc/systemd/system "$unit")/battery.conf"
  done
  systemctl daemon-reload
  systemctl restart "$WATCHDOG" "$DAEMON"
  check "with README's drop-in both run again and the daemon controls BAT0" wait_for 30 in_control
  check "and the cycle goes on: the input goes off" wait_for 40 input_is force-discharge
  varnelle off >/dev/null
  for dir in /run/systemd/system /etc/systemd/system; do
    rm -rf "$(drop_in_dir $dir "$WATCHDOG")" "$(drop_in_dir $dir "$DAEMON")"
  done
  systemctl daemon-reload
  wait_for 10 input_is auto
  figure "BAT0 not listed, the whole scenario: $(elapsed "$begun" "$(now)") s"
}

purge() {
  echo "# dpkg --purge"
  found=$1
  hold_input || not_ok "$HELD before the purge"
  dpkg -L varnelle | grep -i varnelle >/root/vm/files
  if dpkg --purge varnelle >/root/vm/purge.log 2>&1; then ok "dpkg --purge succeeds"; else not_ok "dpkg --purge succeeds: $(cat /root/vm/purge.log)"; fi
  check "after the purge the input is on" input_is auto
  check "after the purge the firmware's thresholds are as found ($found, now $(thresholds))" thresholds_are "$found"
  left=$( (cat /root/vm/files; printf '%s\n' "$STATE" /Library /run/Varnelle) |
    while read -r f; do [ -e "$f" ] && printf ' %s' "$f"; done)
  check "every file is gone${left:+ (left:$left)}" test -z "$left"
  check "no Varnelle unit is left" sh -c "[ -z \"\$(systemctl list-units --all --no-legend 'varnelle*')\" ]"
}

#
# The other laptops: what thinkpad_acpi makes of their firmware, then the
# daemon's modes there.
#

# Writes to charge_behaviour that the kernel must refuse: a behaviour the
# battery does not offer is EINVAL (power_supply_charge_behaviour_parse()).
refused() {  # DIR WORD
  ! echo "$2" >"$1/charge_behaviour" 2>/dev/null
}
modes_off() {
  echo "# skipped (run-vm-test --no-modes): $*"
}

# BDSG's supported bit clear, BICG's set: tpacpi_battery_probe() gives BAT0
# auto and inhibit-charge, and the thresholds (BCTG and BCSG say supported).
inhibit_only_sysfs() {
  echo "# inhibit only: what the kernel shows"
  check "BAT0's charge_behaviour offers auto and inhibit-charge only: $(cat $BAT/charge_behaviour)" \
    wait_for 20 grep -qx '\[auto\] inhibit-charge' "$BAT/charge_behaviour"
  check "the thresholds as the firmware has them: 35/90 ($(thresholds))" thresholds_are 35/90
  check "the kernel refuses force-discharge" refused "$BAT" force-discharge
  check "and nothing switched: [auto]" input_is auto
  # The factory's thresholds (none; stop at 100 %), so that the firmware
  # charges on the charger in auto and an inhibit shows.
  set_thresholds "$BAT" 0 100
  check "with the factory's thresholds (0/100) the battery charges" wait_for 5 status_is Charging
  echo inhibit-charge >"$BAT/charge_behaviour"
  check "inhibit-charge is taken: $(cat $BAT/charge_behaviour)" input_is inhibit-charge
  # battery.c answers from its last _BST for up to a second (cache_time).
  check "inhibited on the charger the battery is Not charging" wait_for 5 status_is "Not charging"
  held=$(capacity)
  check "and its charge stays at $held % (3 s)" holds 3 capacity_is "$held"
  echo auto >"$BAT/charge_behaviour"
  check "auto again: the battery charges" wait_for 5 charging_on_auto
  set_thresholds "$BAT" 35 90
}

# Neither bit set: no switch and no inhibit, only the thresholds.
thresholds_only_sysfs() {
  echo "# thresholds only: what the kernel shows"
  wait_for 20 test -e "$BAT/charge_control_end_threshold"
  check "BAT0 has charge_control_start_threshold and charge_control_end_threshold: $(thresholds)" \
    thresholds_are 35/90
  # thinkpad_acpi of this kernel adds charge_behaviour with the thresholds,
  # offering what tpacpi_battery_probe() found: auto alone here.
  if [ -e "$BAT/charge_behaviour" ]; then
    echo "  charge_behaviour: $(cat $BAT/charge_behaviour)"
    check "charge_behaviour offers neither a switch nor an inhibit: only [auto]" \
      grep -qx '\[auto\]' "$BAT/charge_behaviour"
    check "the kernel refuses inhibit-charge" refused "$BAT" inhibit-charge
    check "the kernel refuses force-discharge" refused "$BAT" force-discharge
  else
    ok "BAT0 has no charge_behaviour"
  fi
  # The firmware holds its band: an end just above the charge and a start
  # above the charge, and it charges to the end and stops there.
  c=$(capacity)
  set_thresholds "$BAT" $((c + 2)) $((c + 3))
  check "with the start threshold above the charge the battery charges" wait_for 5 status_is Charging
  check "and the firmware stops it at the end threshold ($((c + 3)) %)" \
    wait_for 15 sh -c "[ \"\$(cat $BAT/status)\" = 'Not charging' ] && [ \"\$(cat $BAT/capacity)\" = $((c + 3)) ]"
  check "where it stays (3 s)" holds 3 capacity_is $((c + 3))
  set_thresholds "$BAT" 35 90
  check "the thresholds as found again: 35/90" thresholds_are 35/90
}

# BAT0 and BAT1: tpacpi_battery_add() probes each by the id its name gives
# (tpacpi_battery_get_id()), and BCTG's bit 9 has each addressed alone.
two_batteries_sysfs() {
  echo "# two batteries: what the kernel shows"
  B1=$(supply BAT1)
  for b in BAT0 BAT1; do
    check "$b's charge_behaviour: [auto] inhibit-charge force-discharge" \
      wait_for 20 grep -qx '\[auto\] inhibit-charge force-discharge' "$(supply $b)/charge_behaviour"
  done
  check "each battery has its own thresholds: BAT0 35/90, BAT1 40/80 ($(thresholds))" \
    thresholds_are "35/90 40/80"
  echo 79 >"$B1/charge_control_end_threshold"
  check "BAT1's end threshold written alone: BAT0 35/90, BAT1 40/79 ($(thresholds))" \
    thresholds_are "35/90 40/79"
  echo 80 >"$B1/charge_control_end_threshold"
  before=$(cat "$B1/capacity")
  echo force-discharge >"$B1/charge_behaviour"
  check "force-discharge on BAT1 alone: BAT1 [force-discharge], BAT0 [auto]" \
    sh -c "[ \"\$(sed -n 's/.*\[\([a-z-]*\)\].*/\1/p' $B1/charge_behaviour)\" = force-discharge ] &&
           grep -q '^\[auto\]' $BAT/charge_behaviour"
  check "BAT1 discharges on the charger, BAT0 does not" \
    wait_for 5 sh -c "[ \"\$(cat $B1/status)\" = Discharging ] && [ \"\$(cat $BAT/status)\" != Discharging ]"
  sleep 3
  check "BAT1's charge falls ($before % -> $(cat "$B1/capacity") %)" sh -c "[ \$(cat $B1/capacity) -lt $before ]"
  echo auto >"$B1/charge_behaviour"
  check "auto on BAT1 again" input_is auto
  unplug
  check "unplugged, the firmware drains BAT1 first: BAT1 Discharging, BAT0 not" \
    wait_for 5 sh -c "[ \"\$(cat $B1/status)\" = Discharging ] && [ \"\$(cat $BAT/status)\" != Discharging ]"
  plug
  wait_for 5 sh -c "[ \"\$(cat $AC/online)\" = 1 ]"
}

daemon_settles() {
  sleep 6
  check "the daemon runs (not restarted: $(systemctl show -p NRestarts --value $DAEMON) restarts)" \
    sh -c "systemctl is-active -q $DAEMON && [ \"\$(systemctl show -p NRestarts --value $DAEMON)\" = 0 ]"
  echo "  status: $(status_json | head -c 400)"
}

# Hold: at the upper limit the daemon inhibits charging and the machine
# runs from the charger with the battery at rest; below the lower limit
# (after running unplugged) it charges to the upper again.
hold_mode() {
  echo "# hold: the charge inhibited at the upper limit"
  check "the daemon chooses hold" wait_for 20 mode_is hold
  check "and says its control: charge inhibit" sh -c "varnelle status --json | grep -q '\"control\":\"charge inhibit\"'"
  c=$(capacity)
  if [ "$c" -gt 90 ]; then  # room above the charge for it to rise
    unplug
    wait_for 60 capacity_below 88
    plug
    c=$(capacity)
  fi
  upper=$((c + 4))
  lower=$((upper - 8))
  varnelle limits $lower $upper >/dev/null
  varnelle enable >/dev/null
  check "below the upper limit the battery charges (auto)" wait_for 10 charging_on_auto
  if wait_for 30 input_is inhibit-charge; then
    at=$(capacity)
    ok "at the upper limit the daemon writes inhibit-charge (after $waited s)"
    check "the inhibit came at the upper limit ($at %, limit $upper %)" \
      sh -c "[ $at -ge $((upper - 1)) ] && [ $at -le $((upper + 1)) ]"
  else
    not_ok "at the upper limit the daemon writes inhibit-charge: $(cat $BAT/charge_behaviour), $(capacity) %"
  fi
  check "the battery rests on the charger: Not charging" wait_for 5 status_is "Not charging"
  held=$(capacity)
  check "the charge is held at $held %, no more than a percent past the limit (5 s)" \
    holds 5 sh -c "[ \$(cat $BAT/capacity) = $held ] && [ $held -le $((upper + 1)) ]"
  unplug
  check "unplugged, the battery runs the machine" wait_for 5 status_is Discharging
  wait_for 60 capacity_below $lower
  plug
  check "below the lower limit, plugged in: auto, the battery charges again" wait_for 15 charging_on_auto
  check "and at the upper limit it is held again" wait_for 40 input_is inhibit-charge
  varnelle off >/dev/null
  check "varnelle off: auto" wait_for 5 input_is auto
}

# The firmware's band: the daemon writes the thresholds from the limits and
# the firmware holds them.
thresholds_mode() {
  echo "# firmware thresholds: the daemon writes them, the firmware holds the band"
  found=$(thresholds)
  check "the daemon chooses thresholds" wait_for 20 mode_is thresholds
  check "and says its control: firmware thresholds" sh -c "varnelle status --json | grep -q '\"control\":\"firmware thresholds\"'"
  c=$(capacity)
  upper=$((c + 4))
  lower=$((c + 2))
  varnelle limits $lower $upper >/dev/null
  varnelle enable >/dev/null
  check "the end threshold is the upper limit ($upper; now $(thresholds))" \
    wait_for 10 sh -c "[ \$(cat $BAT/charge_control_end_threshold) = $upper ]"
  start=$(cat $BAT/charge_control_start_threshold)
  check "the start threshold within the limits ($start; $lower-$upper)" \
    sh -c "[ $start -ge $lower ] && [ $start -lt $upper ]"
  check "the thresholds found are kept ($found)" \
    sh -c "grep -q '\"start\":${found%/*}' '$STATE/thresholds.json' && grep -q '\"end\":${found#*/}' '$STATE/thresholds.json'"
  check "the firmware charges to the upper limit and stops there" \
    wait_for 20 sh -c "[ \"\$(cat $BAT/status)\" = 'Not charging' ] && [ \$(cat $BAT/capacity) -ge $((upper - 1)) ]"
  check "where the charge stays (5 s, at most $upper %)" holds 5 sh -c "[ \$(cat $BAT/capacity) -le $upper ]"
  band_thresholds=$(thresholds)

  echo "# kill -9 of the daemon in the thresholds mode: nothing to switch, nothing drains"
  mkdir -p /run/systemd/system/varnelle-daemon@.service.d
  printf '[Service]\nRestart=no\n' >/run/systemd/system/varnelle-daemon@.service.d/vm-no-restart.conf
  systemctl daemon-reload
  kill -9 "$(daemon_pid)"
  # Past the watchdog's stale lease (12 s) and its next pass.
  check "past the watchdog's deadline the battery still does not discharge on the charger" \
    holds 16 sh -c "! { [ \"\$(cat $BAT/status)\" = Discharging ] && [ \"\$(cat $AC/online)\" = 1 ]; }"
  check "and charge_behaviour stays [auto]" sh -c "[ ! -e $BAT/charge_behaviour ] || grep -q '^\[auto\]' $BAT/charge_behaviour"
  rm -r /run/systemd/system/varnelle-daemon@.service.d
  systemctl daemon-reload
  systemctl reset-failed "$DAEMON" 2>/dev/null
  systemctl start "$DAEMON"
  check "the daemon back, in the thresholds mode" wait_for 20 mode_is thresholds
  check "the thresholds still the limits' ($band_thresholds)" wait_for 10 thresholds_are "$band_thresholds"

  echo "# SIGTERM in the thresholds mode"
  pid=$(daemon_pid)
  kill -TERM "$pid"
  check "systemd starts the daemon again" wait_for 20 sh -c "[ \"\$(systemctl show -p MainPID --value $DAEMON)\" != $pid ] && systemctl is-active -q $DAEMON"
  check "the thresholds still the limits' ($band_thresholds)" wait_for 10 thresholds_are "$band_thresholds"

  echo "# sleep in the thresholds mode"
  mkdir -p /run/vm-sleep
  rm -f /run/vm-sleep/post
  mkdir -p /usr/lib/systemd/system-sleep
  printf '#!/bin/sh\n[ "$1" = post ] && date +%%s.%%N >/run/vm-sleep/post\nexit 0\n' \
    >/usr/lib/systemd/system-sleep/vm-record
  chmod +x /usr/lib/systemd/system-sleep/vm-record
  systemctl suspend
  if wait_for 90 test -e /run/vm-sleep/post; then
    ok "the machine went to S3 and woke"
  else
    not_ok "the machine went to S3 and woke"
  fi
  check "after the wake the thresholds are the limits' ($band_thresholds; $(thresholds))" \
    wait_for 15 thresholds_are "$band_thresholds"
  check "and the daemon is in the thresholds mode without an error" sh -c "varnelle status --json | grep -q '\"mode\":\"thresholds\"' && ! varnelle status --json | grep -q '\"error\"'"
  varnelle off >/dev/null
  check "varnelle off: the thresholds are back as found ($found)" wait_for 5 thresholds_are "$found"
}

# Two batteries: the limits apply to the combined charge; each battery with
# a switch is switched and each gets thresholds.
two_batteries_band() {
  echo "# two batteries: one band over the combined charge"
  found=$(thresholds)
  check "the daemon chooses band" wait_for 20 mode_is band
  check "its status lists BAT0 and BAT1" sh -c "varnelle status --json | grep -o '\"batteries\":.*' | grep -q '\"name\":\"BAT0\"' &&
    varnelle status --json | grep -o '\"batteries\":.*' | grep -q '\"name\":\"BAT1\"'"
  c=$(capacity)
  upper=$((c - 1))
  lower=$((c - 4))
  varnelle limits $lower $upper >/dev/null
  varnelle enable >/dev/null
  if wait_for 30 input_is force-discharge; then
    ok "above the upper limit (combined $c %) both batteries are in force-discharge (after $waited s)"
    switched=yes
  else
    not_ok "above the upper limit both batteries are in force-discharge: BAT0 $(active), BAT1 $(active_of "$(supply BAT1)")"
    switched=""
  fi
  check "each battery's thresholds follow the limits: end $upper on both ($(thresholds))" \
    wait_for 5 sh -c "[ \$(cat $BAT/charge_control_end_threshold) = $upper ] && [ \$(cat $(supply BAT1)/charge_control_end_threshold) = $upper ]"
  if [ -n "$switched" ]; then
    falling=$(now)
    last=$(capacity)
    while ! input_is auto && at_most "$(elapsed "$falling" "$(now)")" 60; do
      last=$(capacity)
      sleep 0.2
    done
    if input_is auto; then
      ok "at the lower limit of the combined charge both are auto again"
      check "the input stayed off down to the lower limit (last seen off at $last %, limit $lower %)" test "$last" -le $((lower + 1))
    else
      not_ok "at the lower limit both are auto again: BAT0 $(active), BAT1 $(active_of "$(supply BAT1)"), $(capacity) %"
    fi
  fi
  varnelle off >/dev/null
  check "varnelle off: both batteries' thresholds are back as found ($found)" wait_for 5 thresholds_are "$found"
}

# The guards of a mode with something held: kill -9, SIGTERM, sleep, then
# the purge, as on the switch laptop (kill_daemon, sleep_cycle, purge).
held_guards() {
  kill_daemon
  sleep_cycle
  purge "$1"
}

# Every attribute of each battery with its value, and the drivers that
# extend it where the kernel lists them (extensions/, newer kernels).
show_sysfs() {
  for b in $BATTERIES; do
    echo "  $b: $(cd "$(supply "$b")" && for f in *; do
      [ -f "$f" ] && [ "$f" != uevent ] && printf '%s=%s; ' "$f" "$(cat "$f" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
    done)"
    [ -d "$(supply "$b")/extensions" ] && echo "  $b/extensions: $(ls "$(supply "$b")/extensions" | tr '\n' ' ')"
  done
}

other_laptop() {
  modprobe thinkpad_acpi
  case $LAPTOP in
    inhibit-only) inhibit_only_sysfs ;;
    thresholds-only) thresholds_only_sysfs ;;
    two-batteries) two_batteries_sysfs ;;
  esac
  show_sysfs
  original=$(thresholds)
  check "the package installs" install_package
  daemon_settles
  if [ "$MODES" != 1 ]; then
    modes_off "the $LAPTOP laptop's mode, its limits held, kill -9, SIGTERM, sleep, purge"
    return
  fi
  case $LAPTOP in
    inhibit-only)
      # The factory's thresholds, so that the firmware charges in auto.
      varnelle off >/dev/null
      set_thresholds "$BAT" 0 100
      original=$(thresholds)
      hold_mode
      held_guards "$original"
      ;;
    thresholds-only)
      thresholds_mode
      purge_thresholds "$original"
      ;;
    two-batteries)
      two_batteries_band
      held_guards "$original"
      ;;
  esac
}

purge_thresholds() {
  echo "# dpkg --purge in the thresholds mode"
  c=$(capacity)
  varnelle limits $((c > 12 ? c - 10 : 2)) $((c > 7 ? c - 5 : 5)) >/dev/null
  varnelle enable >/dev/null
  check "the daemon writes the limits' thresholds" wait_for 10 thresholds_differ "$1"
  if dpkg --purge varnelle >/root/vm/purge.log 2>&1; then ok "dpkg --purge succeeds"; else not_ok "dpkg --purge succeeds: $(cat /root/vm/purge.log)"; fi
  check "after the purge the firmware's thresholds are as found ($1, now $(thresholds))" thresholds_are "$1"
  check "no Varnelle unit is left" sh -c "[ -z \"\$(systemctl list-units --all --no-legend 'varnelle*')\" ]"
}

#
# The run.
#

echo "scenarios start $(cut -d' ' -f1 /proc/uptime) s after the kernel started"
dmesg | grep -E 'Run /init as init process|systemd\[1\]: systemd [0-9]' | sed -e 's/ (+PAM.*//' -e 's/^/  /'
depmod -a
modprobe ac
modprobe battery
echo "laptop: $LAPTOP ($(cat /sys/class/dmi/id/product_version)), kernel $(uname -r); the modes' scenarios ${MODES:-0}"
for b in $BATTERIES; do
  check "the kernel registers $b and AC" wait_for 20 sh -c "[ -e $(supply "$b")/capacity ] && [ -e $AC/online ]"
done
if [ "$LAPTOP" = switch ]; then
  late_driver
  check "thinkpad_acpi extends BAT0: [auto] inhibit-charge force-discharge" \
    wait_for 20 grep -qx '\[auto\] inhibit-charge force-discharge' "$BAT/charge_behaviour"
  original=$(thresholds)
  check "the watchdog and the daemon run" wait_for 30 sh -c "systemctl is-active -q $WATCHDOG && systemctl is-active -q $DAEMON"
  check "the daemon controls BAT0" wait_for 30 in_control

  probe
  sandbox
  band
  kill_daemon
  sleep_cycle
  unplug_cycle
  slow_controller
  driver_reloaded
  battery_reregistered
  battery_not_listed
  purge "$original"
else
  other_laptop
fi

if [ "$failed" -gt 0 ]; then
  echo "--- the units' journal"
  journalctl --no-pager -o short-monotonic -u 'varnelle*' | tail -n 60
fi
echo "$passed passed, $failed failed"
sync
systemctl poweroff -ff
