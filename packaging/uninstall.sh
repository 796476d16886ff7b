#!/usr/bin/env bash
# Undoes `cmake --install`: stops and disables the Varnelle services where
# systemd has them, switches the charger input back on and puts the battery's
# charge thresholds back with the installed helper, then removes every file the install's manifest lists.
#
#   [DESTDIR=DIR] uninstall.sh BUILD_DIR | MANIFEST
#
# DESTDIR, as for the install, is put before every path the manifest names.
# The restore comes before the files go, so the helper is still there to run;
# its failure is reported and the removal goes on, rather than leaving half an
# install behind. The state and log directories are not in the manifest: they
# stay, with what the helper wrote there.
set -u
arg=${1:?usage: uninstall.sh BUILD_DIR | MANIFEST}
manifest=$arg
[ -d "$arg" ] && manifest=$arg/install_manifest.txt
if [ ! -f "$manifest" ]; then
  echo "uninstall: no $manifest: nothing was installed from this build (cmake --install writes it)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "uninstall: run it as root (the services, the charger, the installed files are root's)" >&2
  exit 1
fi
status=0

# The services: daemon instances first (each switches the input on as it
# ends), then the watchdog.
if command -v systemctl >/dev/null 2>&1; then
  if [ -d /run/systemd/system ]; then
    systemctl stop 'varnelle-daemon@*.service' varnelle-watchdog.service 2>/dev/null
  fi
  for link in /etc/systemd/system/*.wants/varnelle-daemon@*.service \
    /etc/systemd/system/*.wants/varnelle-watchdog.service; do
    [ -L "$link" ] || continue
    unit=$(basename "$link")
    if systemctl --no-reload disable "$unit" >/dev/null 2>&1; then
      echo "uninstall: disabled $unit"
    else
      echo "uninstall: could not disable $unit" >&2
      status=1
    fi
  done
  [ -d /run/systemd/system ] && systemctl daemon-reload
fi

dest=${DESTDIR:-}
helper=$(grep -m 1 '/bin/VarnelleHelper$' "$manifest")
[ -n "$helper" ] && helper=$dest$helper
if [ -n "$helper" ] && [ -x "$helper" ]; then
  if ! "$helper" --restore; then
    echo "uninstall: could not switch the charger input back on (above);" \
      "check it with: cat /sys/class/power_supply/*/charge_behaviour" >&2
    status=1
  fi
  # Then the battery firmware's charge thresholds, as the daemon found them.
  if ! "$helper" --restore-firmware; then
    echo "uninstall: could not put the battery's charge thresholds back (above);" \
      "check them with: cat /sys/class/power_supply/*/charge_control_*_threshold" >&2
    status=1
  fi
else
  echo "uninstall: the installed VarnelleHelper is missing: the charger input was not checked" >&2
  status=1
fi

removed=0
# The manifest's last line has no newline.
while IFS= read -r file || [ -n "$file" ]; do
  [ -n "$file" ] || continue
  file=$dest$file
  if [ -e "$file" ] || [ -L "$file" ]; then
    rm -f -- "$file" && removed=$((removed + 1))
  fi
  # The install's own directories, once empty (share/varnelle/...).
  dir=$(dirname -- "$file")
  while [[ $dir == */share/varnelle || $dir == */share/varnelle/* ]] && rmdir -- "$dir" 2>/dev/null; do
    dir=$(dirname -- "$dir")
  done
done <"$manifest"
echo "uninstall: removed $removed installed file(s) listed in $manifest"
exit $status
