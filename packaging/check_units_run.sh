#!/usr/bin/env bash
# Runs the generated systemd units, sandbox and all, under a systemd of their
# own and checks that the daemon and the watchdog still do their work inside
# it: started before there is any machine (a battery driver that attaches
# late at boot), both keep trying until it is there; the daemon hands the
# control socket to the served user and switches the input off at that
# user's request, beside the watchdog; stopping it switches the input on;
# started again it works with the socket directory it left; frozen, the
# watchdog switches the input back on. Of /sys, each may write a battery's
# own directory (a made-up one here, reached through its power-supply class
# link as on a laptop) and nothing else: not the charger's, not another
# device's; a battery that appears later is writable from the next start.
#
# That systemd is PID 1 of a fresh PID namespace, in private mount, UTS, IPC
# and network namespaces (fresh tmpfs over /run and the state directory,
# /proc/sys read-only so it cannot touch the host's kernel settings, the
# host's power supplies hidden behind an empty tmpfs, and a tmpfs over one
# directory of /sys/devices for the made-up devices) and in a cgroup of its
# own, removed afterwards. The executables are copied into the
# private /run, outside any home directory the units hide. Exit 77 (skipped)
# where this cannot run: not root, no systemd, no cgroup2.
set -u
build=${1:?usage: check_units_run.sh BUILD_DIR}
hide_power="$(cd "$(dirname "$0")/../tests/harness" && pwd)/hide-host-power.sh"
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces, cgroups, the helper's fixed paths)"
systemd=/lib/systemd/systemd
[ -x "$systemd" ] || skip "no $systemd to run the units under (Debian: the systemd package)"
for tool in unshare nsenter setpriv findmnt; do
  command -v "$tool" >/dev/null || skip "no $tool (util-linux)"
done
cgroot=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
[ -n "$cgroot" ] || skip "no cgroup2 hierarchy for a nested systemd"
cg="$cgroot$(sed -n 's/^0:://p' /proc/self/cgroup)"
cg="${cg%/}/varnelle-units-$$"
mkdir "$cg" 2>/dev/null || skip "cannot make a cgroup of its own under $cgroot"

state="/Library/Application Support/Varnelle"
mkdir -p "$state"  # the mount point; the units only ever see a tmpfs on it
boot=$(mktemp)
bootlog=$(mktemp)
failures=0
starter=""
manager=""
cleanup() {
  # Killing PID 1 ends the whole PID namespace, and unshare with it.
  if [ -n "$manager" ]; then
    kill -KILL "$manager" 2>/dev/null
  elif [ -n "$starter" ]; then
    kill -KILL "$starter" 2>/dev/null
  fi
  wait 2>/dev/null
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$cg" ] || break
    sleep 0.2
  done
  rm -f "$boot" "$bootlog"
}
trap cleanup EXIT

# Inside the namespaces: the unit files with ExecStart pointing at the copies,
# plus what only this test needs, kept out of the units under test: a target
# with the simulator, drop-ins that cut the dependencies on a real boot and
# send each process's output to a file.
cat >"$boot" <<'EOF'
set -e
build=$1 state=$2 systemd=$3 hide_power=$4
mount -t tmpfs -o mode=0755 varnelle-run /run
mount -t tmpfs -o mode=0755 varnelle-state "$state"
. "$hide_power"
# Made-up devices where a laptop has its battery's: a directory under
# /sys/devices that the power-supply class links to. A tmpfs over a directory
# that every kernel has (its real devices are out of sight here alone).
# Without a type file, neither is a battery or charger the helper would use.
devices=/sys/devices/platform
mount -t tmpfs -o mode=0755 varnelle-devices "$devices"
for dir in power_supply/BAT0 power_supply/BAT1 power_supply/AC other; do
  mkdir -p "$devices/varnelle-test/$dir"
done
echo 100 >"$devices/varnelle-test/power_supply/BAT1/charge_control_end_threshold"
echo 100 >"$devices/varnelle-test/power_supply/BAT0/charge_control_end_threshold"
echo 1 >"$devices/varnelle-test/power_supply/AC/online"
echo 0 >"$devices/varnelle-test/other/attribute"
for supply in BAT1 AC; do
  ln -s "../../devices/platform/varnelle-test/power_supply/$supply" "/sys/class/power_supply/$supply"
done
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
umount -R /sys/fs/cgroup 2>/dev/null || true
mount -t cgroup2 cgroup2 /sys/fs/cgroup
bin=/run/varnelle-test/bin units=/run/systemd/system
mkdir -p "$bin" "$units"
cp "$build/VarnelleHelper/VarnelleHelper" "$build/client/varnelle" "$build/sim/varnelle-sim" "$bin/"
for unit in varnelle-watchdog.service varnelle-daemon@.service; do
  sed "s#^ExecStart=.*/bin/VarnelleHelper #ExecStart=$bin/VarnelleHelper #" \
    "$build/packaging/$unit" >"$units/$unit"
  mkdir "$units/$unit.d"
  printf '[Unit]\nDefaultDependencies=no\n[Service]\nStandardOutput=append:/run/varnelle-test/%%p.log\n' \
    >"$units/$unit.d/test.conf"
done
printf '[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=%s serve\nStandardOutput=append:/run/varnelle-test/sim.log\n' \
  "$bin/varnelle-sim" >"$units/varnelle-sim.service"
printf '[Unit]\nDefaultDependencies=no\n' >"$units/varnelle-test.target"
export container=varnelle-test
exec "$systemd" --system --unit=varnelle-test.target --show-status=no --log-target=console
EOF
bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$cg" \
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc --uts --ipc --net \
  --cgroup bash "$boot" "$build" "$state" "$systemd" "$hide_power" >"$bootlog" 2>&1 &
starter=$!

# inside COMMAND...: runs COMMAND beside the units, inside the namespaces.
inside() { nsenter -t "$manager" -m -p -u -i -n -C "$@"; }
as_user() { inside setpriv --reuid=1000 --regid=1000 --clear-groups "$@"; }
say() { printf '%s\n' "$*"; }
check() {
  local what=$1
  shift
  if "$@"; then say "ok: $what"; else say "FAIL: $what"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.2 s
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}
found_manager() {
  manager=$(pgrep -P "$starter" -x systemd) && [ -n "$manager" ]
}
input_is() {
  [ "$(inside /run/varnelle-test/bin/varnelle-sim state | python3 -c \
    'import json,sys; print(str(json.load(sys.stdin)["inputEnabled"]).lower())')" = "$1" ]
}
active() { inside systemctl is-active --quiet "$@"; }
owner_mode() { [ "$(inside stat -c '%u %a' "$1")" = "$2" ]; }
finish() {
  [ $failures -gt 0 ] && tail -n 20 "$bootlog"
  if [ $failures -gt 0 ] && [ -n "$manager" ]; then
    inside systemctl status --no-pager --lines=0 varnelle-watchdog.service varnelle-daemon@1000.service
    inside sh -c 'for f in /run/varnelle-test/*.log; do echo "---- $f"; tail -n 20 "$f"; done'
  fi
  [ $failures -eq 0 ] && say PASS
  exit $((failures > 0))
}

if ! wait_for 10 found_manager || ! wait_for 20 active varnelle-test.target; then
  say "FAIL: the namespaced systemd did not come up"
  failures=1
  finish
fi
# No machine yet: both wait for one. The simulated Mac, when it comes, ends
# them (its sleep notices are registered at a start) and they are started
# again; systemd's default start limit would give up on them within 10 s.
units="varnelle-watchdog.service varnelle-daemon@1000.service"
inside systemctl start --no-block $units
sleep 15
not_failed() { ! inside systemctl is-failed --quiet "$1"; }
for unit in $units; do
  check "without a machine for 15 s, $unit is still being tried" not_failed "$unit"
done
inside systemctl start varnelle-sim.service
check "once the machine is there, the sandboxed watchdog and daemon run" \
  wait_for 20 active $units
client=/run/varnelle-test/bin/varnelle
holds_the_mac() { as_user "$client" status --json 2>/dev/null | grep -q '"machine":"simulated Mac"'; }
check "the daemon, started afresh, holds the simulated Mac" wait_for 30 holds_the_mac

check "the control socket is the served user's, 0600" \
  wait_for 10 owner_mode /run/Varnelle/control.sock "1000 600"
check "its directory is root's, 0755" owner_mode /run/Varnelle "0 755"

# Both are past their start-up now (the daemon listens): their sandboxes are
# the ones they run in.
# main_pid UNIT; in_sandbox UNIT COMMAND...: COMMAND in UNIT's mount namespace.
main_pid() { inside systemctl show -p MainPID --value "$1"; }
in_sandbox() {
  local pid
  pid=$(main_pid "$1")
  shift
  [ -n "$pid" ] && [ "$pid" != 0 ] && inside nsenter -t "$pid" -m "$@"
}
attribute=/sys/class/power_supply/BAT1/charge_control_end_threshold
can_write_battery() {  # UNIT VALUE: writes the battery's attribute from the sandbox
  in_sandbox "$1" sh -c "echo $2 >$attribute" && [ "$(inside cat $attribute)" = "$2" ]
}
# Never written, only asked (access(2) says EROFS on a read-only mount); a
# sandbox that cannot be entered answers nothing, which fails too.
may_not_write() { [ "$(in_sandbox "$1" sh -c 'test -w "$1"; echo $?' _ "$2")" = 1 ]; }
cpu_online=$(inside sh -c 'ls /sys/devices/system/cpu/cpu*/online 2>/dev/null | head -n 1')
value=70
for unit in $units; do
  check "$unit writes its battery's attribute through the class link" can_write_battery "$unit" $value
  value=$((value + 1))
  check "$unit may not write the charger's attribute" \
    may_not_write "$unit" /sys/class/power_supply/AC/online
  check "$unit may not write another device's attribute" \
    may_not_write "$unit" /sys/devices/platform/varnelle-test/other/attribute
  [ -z "$cpu_online" ] || check "$unit may not write $cpu_online" may_not_write "$unit" "$cpu_online"
done
# A battery that registers after the start: read-only until the next start.
inside ln -s ../../devices/platform/varnelle-test/power_supply/BAT0 /sys/class/power_supply/BAT0
check "a battery that appears later is not writable by the running watchdog" \
  may_not_write varnelle-watchdog.service /sys/class/power_supply/BAT0/charge_control_end_threshold
inside systemctl restart varnelle-watchdog.service
check "from the watchdog's next start it is" \
  wait_for 10 in_sandbox varnelle-watchdog.service test -w /sys/class/power_supply/BAT0/charge_control_end_threshold
inside rm /sys/class/power_supply/BAT0
as_user "$client" limits 40 60 >/dev/null && as_user "$client" enable >/dev/null
check "the served user's request reaches the daemon, which switches the input off (70 % > 60 %)" \
  wait_for 15 input_is false
inside systemctl stop varnelle-daemon@1000.service
check "stopping the daemon switches the input on" input_is true
check "the socket directory stays" owner_mode /run/Varnelle "0 755"
inside systemctl start varnelle-daemon@1000.service
check "started again, the daemon switches the input off" wait_for 15 input_is false
inside systemctl kill --signal=SIGSTOP varnelle-daemon@1000.service
check "the sandboxed watchdog switches the input on for a frozen daemon" wait_for 30 input_is true
inside systemctl kill --signal=SIGCONT varnelle-daemon@1000.service
finish
