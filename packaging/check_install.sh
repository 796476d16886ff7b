#!/usr/bin/env bash
# cmake --install into a scratch root: the three executables, the service
# definitions, and the state directory (root, 0755).
set -u
build=${1:?usage: check_install.sh BUILD_DIR}
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
failures=0
expect() {
  if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >"$dest.log" 2>&1
expect "cmake --install succeeds" '[ $? -eq 0 ]'
for exe in VarnelleHelper varnelle varnelle-sim; do
  expect "$exe installed and executable" "[ -x '$dest/usr/local/bin/$exe' ]"
done
for def in launchd/com.varnelle.daemon.plist launchd/com.varnelle.watchdog.plist \
  systemd/varnelle-daemon@.service systemd/varnelle-watchdog.service; do
  expect "$def installed" "[ -f '$dest/usr/local/share/varnelle/$def' ]"
done
state="$dest/Library/Application Support/Varnelle"
expect "state directory created" "[ -d '$state' ]"
expect "state directory mode 0755" "[ \"\$(stat -c %a '$state')\" = 755 ]"
if [ "$(id -u)" -eq 0 ]; then
  expect "state directory owned by root" "[ \"\$(stat -c %u '$state')\" = 0 ]"
fi
rm -f "$dest.log"
exit $((failures > 0))
