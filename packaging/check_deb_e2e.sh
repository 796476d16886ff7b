#!/usr/bin/env bash
# The Debian package installed and removed in a throwaway root, with the
# simulated machine's Linux face up and the charger input off: the root is
# an overlay over this machine's / whose writes all land in a tmpfs of this
# run's private mount namespace, so dpkg's database, /usr and /etc of the
# host are never touched. systemd does not run there, as in a chroot or a
# container: the maintainer scripts must enable the units as files, and on
# removal switch the input back on themselves. Runs in run-isolated.
#
#   VARNELLE_DEB_DIR  where `make deb` left the package (the newest
#                     varnelle_*.deb there is installed)
source "${VARNELLE_SOURCE:?}/tests/e2e/lib.sh"

deb=$(ls -t "${VARNELLE_DEB_DIR:?}"/varnelle_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
  echo "SKIP: no package in $VARNELLE_DEB_DIR: build it first (make deb)"
  exit 77
fi
say "package: $deb"
WANTS=/etc/systemd/system/multi-user.target.wants
PSU=/sys/class/power_supply/BAT0
thresholds_are() { [ "$(cat $PSU/charge_control_start_threshold) $(cat $PSU/charge_control_end_threshold)" = "$1" ]; }

# new_root: ROOT becomes a fresh writable copy of / (an overlay, its upper
# layer in a tmpfs), with this namespace's /dev, /proc and /sys (the
# simulated battery among them) and a /run of its own without systemd.
new_root() {
  local layer
  layer=$(mktemp -d "$WORK/layer.XXXXXX")
  mount -t tmpfs varnelle-layer "$layer" || abort "cannot mount a tmpfs for the throwaway root"
  mkdir -p "$layer/upper" "$layer/work" "$layer/root"
  ROOT=$layer/root
  mount -t overlay varnelle-root -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$ROOT" ||
    abort "cannot lay an overlay over /"
  # dpkg must never run against this machine's own root.
  [ "$(findmnt -n -o FSTYPE --target "$ROOT")" = overlay ] || abort "$ROOT is not the throwaway overlay"
  mount --rbind /dev "$ROOT/dev" && mount -t proc proc "$ROOT/proc" && mount --rbind /sys "$ROOT/sys" &&
    mount -t tmpfs varnelle-run "$ROOT/run" && mount -t tmpfs varnelle-tmp "$ROOT/tmp" ||
    abort "cannot mount /dev, /proc, /sys, /run and /tmp in the throwaway root"
  # The host's state directory (run-isolated's mount point) is not the
  # package's: the root starts without /Library.
  rm -rf "$ROOT/Library"
  cp "$deb" "$ROOT/tmp/varnelle.deb"
}
in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
# dpkg_run NAME ARGS...: dpkg in the throwaway root; output in WORK/NAME.log,
# its status in STATUS.
dpkg_run() {
  local name=$1
  shift
  in_root dpkg "$@" >"$WORK/$name.log" 2>&1
  STATUS=$?
}
# package_files: what the package puts down (files and links, no directories).
package_files() { dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^[^.]*\./, ""); print }' | sed 's/ -> .*//'; }
none_left() {
  local f
  while IFS= read -r f; do
    if [ -e "$ROOT$f" ] || [ -L "$ROOT$f" ]; then
      say "  left behind: $f"
      return 1
    fi
  done < <(package_files)
}
all_there() {
  local f
  while IFS= read -r f; do [ -e "$ROOT$f" ] || { say "  missing: $f"; return 1; }; done < <(package_files)
}
is_status() { test "$STATUS" = "$1"; }
no_varnelle_in_dpkg() { ! in_root dpkg-query -W -f='${Status}\n' varnelle 2>/dev/null | grep -q installed; }

check "the package holds the helper" sh -c "dpkg-deb -c '$deb' | grep -q ' ./usr/bin/VarnelleHelper$'"

# Cases: how the package goes (remove then purge, or purge at once), with the
# simulated battery's input off, or with no battery at all.
for case in remove-then-purge:battery purge:battery purge:no-battery; do
  how=${case%%:*} power=${case#*:}
  tag="[$how, $power]"
  new_root
  # The served user as a non-interactive install would have it preseeded.
  echo "varnelle varnelle/daemon-uid string 1000" | in_root debconf-set-selections ||
    abort "$tag cannot preseed debconf"
  if [ "$power" = battery ]; then
    start_sim --face linux --percent 70
    "$SIM" input off >/dev/null
    check "$tag the input is off before the install" input_is false
  fi

  dpkg_run "$how-$power.install" -i /tmp/varnelle.deb
  check "$tag dpkg -i exits 0 ($STATUS)" is_status 0
  check "$tag every file of the package is installed" all_there
  check "$tag postinst enabled the watchdog" test -L "$ROOT$WANTS/varnelle-watchdog.service"
  check "$tag postinst enabled the preseeded user's daemon" test -L "$ROOT$WANTS/varnelle-daemon@1000.service"
  check "$tag the state directory is root's, 0755" \
    test "$(stat -c %u:%g:%a "$ROOT/Library/Application Support/Varnelle")" = 0:0:755
  [ "$power" = battery ] && check "$tag nothing switched the input on at install" input_is false
  # What the helper would have written at run time, the battery's charge
  # thresholds at its limits and the ones it found kept among them.
  echo '{}' >"$ROOT/Library/Application Support/Varnelle/state.json"
  echo '{"start":95,"end":100}' >"$ROOT/Library/Application Support/Varnelle/thresholds.json"
  if [ "$power" = battery ]; then
    echo 41 >$PSU/charge_control_start_threshold && echo 80 >$PSU/charge_control_end_threshold
    check "$tag the firmware holds the limits before the removal" wait_for 5 thresholds_are "41 80"
  fi
  echo 'a line' >"$ROOT/Library/Logs/Varnelle/daemon.log"

  if [ "$how" = remove-then-purge ]; then
    dpkg_run "$how-$power.remove" -r varnelle
    check "$tag dpkg -r exits 0 ($STATUS)" is_status 0
    check "$tag prerm switched the input on" input_is true
    [ "$power" = battery ] && check "$tag prerm put the charge thresholds back" thresholds_are "95 100"
    check "$tag prerm disabled the watchdog" test ! -e "$ROOT$WANTS/varnelle-watchdog.service"
    check "$tag prerm disabled the daemon" test ! -e "$ROOT$WANTS/varnelle-daemon@1000.service"
    check "$tag every file of the package is gone" none_left
    check "$tag the state the helper wrote stays until the purge" \
      test -f "$ROOT/Library/Application Support/Varnelle/state.json"
    "$SIM" input off >/dev/null
  fi
  dpkg_run "$how-$power.purge" -P varnelle
  check "$tag dpkg -P exits 0 ($STATUS)" is_status 0
  if [ "$power" = battery ]; then
    # After a removal the purge has no helper left and needs none: the input
    # is left as it is; a purge at once switches it on before the helper goes.
    if [ "$how" = purge ]; then
      check "$tag prerm switched the input on" input_is true
      check "$tag prerm put the charge thresholds back" thresholds_are "95 100"
    fi
    kill "$SIM_PID"
    wait "$SIM_PID" 2>/dev/null
    check "$tag postrm removed what the helper wrote" test ! -e "$ROOT/Library"
  else
    check "$tag the failed restore is reported" \
      grep -q "could not switch the charger input back on" "$WORK/$how-$power.purge.log"
    check "$tag the thresholds it could not put back are reported" \
      grep -q "could not put the battery's charge thresholds back" "$WORK/$how-$power.purge.log"
    # The only record of what the battery held before: kept, and named.
    check "$tag the thresholds that were not put back are kept" \
      test "$(cat "$ROOT/Library/Application Support/Varnelle/thresholds.json")" = '{"start":95,"end":100}'
    check "$tag postrm says where they are kept" grep -q \
      "kept in /Library/Application Support/Varnelle/thresholds.json: {\"start\":95,\"end\":100}" \
      "$WORK/$how-$power.purge.log"
    check "$tag postrm removed everything else the helper wrote" test \
      "$(cd "$ROOT/Library" && find . -mindepth 1 | sort | tr '\n' ' ')" = \
      "./Application Support ./Application Support/Varnelle ./Application Support/Varnelle/thresholds.json "
  fi
  check "$tag every file of the package is gone" none_left
  check "$tag no unit is left enabled" sh -c "! ls '$ROOT$WANTS' 2>/dev/null | grep -q varnelle"
  check "$tag dpkg no longer knows the package" no_varnelle_in_dpkg
  check "$tag debconf forgot the served user" \
    sh -c "! chroot '$ROOT' debconf-show varnelle 2>/dev/null | grep -q daemon-uid"
  umount -R "$ROOT" && umount -R "$(dirname "$ROOT")" || fail "$tag cannot unmount the throwaway root"
done

# ---- With systemd running -------------------------------------------------------
# A stand-in for systemctl in the throwaway root (this test runs no systemd):
# it keeps which units are running and enabled, and notes every call, so the
# maintainer scripts' choices can be seen: one daemon instance at a time, the
# served user kept through an upgrade, every instance an upgrade stopped
# started again.
fake_systemd() {
  mkdir -p "$ROOT/run/systemd/system" "$ROOT/run/fake-systemd"
  : >"$ROOT/run/fake-systemd/active"
  rm -f "$ROOT/usr/bin/systemctl"
  cat >"$ROOT/usr/bin/systemctl" <<'FAKE'
#!/bin/bash
state=/run/fake-systemd
wants=/etc/systemd/system/multi-user.target.wants
echo "$*" >>"$state/calls"
words=()
for arg; do [[ $arg == -* ]] || words+=("$arg"); done
set -- "${words[@]}"
command=$1
shift
matches() {
  local unit=$1 pattern
  shift
  for pattern; do [[ $unit == $pattern ]] && return 0; done
  return 1
}
case $command in
  daemon-reload) ;;
  enable)
    mkdir -p "$wants"
    for unit; do ln -sfn "/lib/systemd/system/${unit/@*./@.}" "$wants/$unit"; done ;;
  disable) for unit; do rm -f "$wants/$unit"; done ;;
  start | restart)
    for unit; do grep -qxF "$unit" "$state/active" || echo "$unit" >>"$state/active"; done ;;
  stop)
    while read -r unit; do matches "$unit" "$@" || echo "$unit"; done <"$state/active" >"$state/left"
    mv "$state/left" "$state/active" ;;
  list-units)
    while read -r unit; do
      matches "$unit" "$@" && echo "$unit loaded active running stand-in"
    done <"$state/active" ;;
  *) echo "systemctl stand-in: $command not known" >&2; exit 1 ;;
esac
exit 0
FAKE
  chmod 0755 "$ROOT/usr/bin/systemctl"
}
running() { grep -qxF "$1" "$ROOT/run/fake-systemd/active"; }
enabled() { test -L "$ROOT$WANTS/$1"; }
served_is() { in_root debconf-show varnelle | grep -qx "\* varnelle/daemon-uid: $1"; }
restarted_in() { grep -q "^restart .*$1" "$ROOT/run/fake-systemd/calls"; }

tag="[systemd]"
new_root
fake_systemd
echo "varnelle varnelle/daemon-uid string 1000" | in_root debconf-set-selections
dpkg_run systemd.install -i /tmp/varnelle.deb
check "$tag dpkg -i exits 0 ($STATUS)" is_status 0
check "$tag the watchdog runs" running varnelle-watchdog.service
check "$tag the preseeded user's daemon runs" running varnelle-daemon@1000.service

# Another user, chosen again: that user's daemon takes the first one's place.
echo "varnelle varnelle/daemon-uid string 1001" | in_root debconf-set-selections
in_root dpkg-reconfigure -fnoninteractive varnelle >"$WORK/systemd.reconfigure.log" 2>&1
check "$tag dpkg-reconfigure exits 0" test $? = 0
check "$tag the new user's daemon is enabled" enabled varnelle-daemon@1001.service
check "$tag and runs" running varnelle-daemon@1001.service
check "$tag the old user's daemon is disabled" eval '! enabled varnelle-daemon@1000.service'
check "$tag and stopped" eval '! running varnelle-daemon@1000.service'
check "$tag which is said" \
  grep -q "varnelle-daemon@1000.service disabled: the daemon now serves uid 1001" \
  "$WORK/systemd.reconfigure.log"

# An upgrade run through sudo by yet another user, while an instance started
# by hand runs beside (as an administrator may have): the served user stays,
# and everything the upgrade stopped is started again.
echo "varnelle-e2e:x:1003:1003::/nonexistent:/usr/sbin/nologin" >>"$ROOT/etc/passwd"
in_root systemctl start varnelle-daemon@1002.service
: >"$ROOT/run/fake-systemd/calls"
chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  SUDO_USER=varnelle-e2e dpkg -i /tmp/varnelle.deb >"$WORK/systemd.upgrade.log" 2>&1
check "$tag the upgrade exits 0" test $? = 0
check "$tag the upgrade stopped the daemons" grep -q "^stop .*varnelle-daemon@\*" "$ROOT/run/fake-systemd/calls"
check "$tag the served user stays through an upgrade by another sudo user" served_is 1001
check "$tag that user's daemon stays enabled" enabled varnelle-daemon@1001.service
check "$tag the sudo user's is not enabled" eval '! enabled varnelle-daemon@1003.service'
for unit in varnelle-watchdog.service varnelle-daemon@1001.service varnelle-daemon@1002.service; do
  check "$tag the upgrade started $unit again" eval "restarted_in '$unit' && running '$unit'"
done
check "$tag the upgrade's note is gone" test ! -e "$ROOT/run/varnelle-upgrade-daemons"

dpkg_run systemd.purge -P varnelle
check "$tag dpkg -P exits 0 ($STATUS)" is_status 0
check "$tag no daemon is left running" eval '! grep -q varnelle-daemon "$ROOT/run/fake-systemd/active"'
umount -R "$ROOT" && umount -R "$(dirname "$ROOT")" || fail "$tag cannot unmount the throwaway root"

check "this machine's dpkg database never saw the package" \
  sh -c "! dpkg-query -W varnelle >/dev/null 2>&1 || ! dpkg-query -W -f='\${Status}' varnelle | grep -q installed"
check "this machine has no Varnelle helper in /usr/bin" test ! -e /usr/bin/VarnelleHelper
finish
