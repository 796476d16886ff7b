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
  else
    check "$tag the failed restore is reported" \
      grep -q "could not switch the charger input back on" "$WORK/$how-$power.purge.log"
    check "$tag the thresholds it could not put back are reported" \
      grep -q "could not put the battery's charge thresholds back" "$WORK/$how-$power.purge.log"
  fi
  check "$tag every file of the package is gone" none_left
  check "$tag no unit is left enabled" sh -c "! ls '$ROOT$WANTS' 2>/dev/null | grep -q varnelle"
  check "$tag postrm removed what the helper wrote" test ! -e "$ROOT/Library"
  check "$tag dpkg no longer knows the package" no_varnelle_in_dpkg
  check "$tag debconf forgot the served user" \
    sh -c "! chroot '$ROOT' debconf-show varnelle 2>/dev/null | grep -q daemon-uid"
  umount -R "$ROOT" && umount -R "$(dirname "$ROOT")" || fail "$tag cannot unmount the throwaway root"
done

check "this machine's dpkg database never saw the package" \
  sh -c "! dpkg-query -W varnelle >/dev/null 2>&1 || ! dpkg-query -W -f='\${Status}' varnelle | grep -q installed"
check "this machine has no Varnelle helper in /usr/bin" test ! -e /usr/bin/VarnelleHelper
finish
