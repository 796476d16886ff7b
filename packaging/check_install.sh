#!/usr/bin/env bash
# cmake --install into a scratch root: the three executables, the service
# definitions, and the state and log directories (root, 0755). As root, the
# scratch root starts with both directories as a former install by another
# user could have left them (that user's, writable by all): the install must
# hand them back to root. A staging install by an ordinary user still
# succeeds and says that the owner is left to set.
set -u
build=${1:?usage: check_install.sh BUILD_DIR}
dest=$(mktemp -d)
stage=$(mktemp -d)
trap 'rm -rf "$dest" "$stage"' EXIT
failures=0
expect() {
  if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}
# The install's own output, shown when it failed.
log_on_failure() { [ "$1" -eq 0 ] || sed 's/^/  | /' "$2"; }
state="$dest/Library/Application Support/Varnelle"
logs="$dest/Library/Logs/Varnelle"
root=0
[ "$(id -u)" -eq 0 ] && root=1
if [ $root -eq 1 ]; then
  mkdir -p "$state" "$logs"
  chown 1000:1000 "$state" "$logs"
  chmod 0777 "$state" "$logs"
fi
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >"$stage/install.log" 2>&1
status=$?
expect "cmake --install succeeds" "[ $status -eq 0 ]"
log_on_failure $status "$stage/install.log"
for exe in VarnelleHelper varnelle varnelle-sim; do
  expect "$exe installed and executable" "[ -x '$dest/usr/local/bin/$exe' ]"
done
for def in launchd/com.varnelle.daemon.plist launchd/com.varnelle.watchdog.plist \
  systemd/varnelle-daemon@.service systemd/varnelle-watchdog.service; do
  expect "$def installed" "[ -f '$dest/usr/local/share/varnelle/$def' ]"
done
for dir in "$state" "$logs"; do
  name=${dir#"$dest"}
  expect "$name created" "[ -d '$dir' ]"
  expect "$name mode 0755" "[ \"\$(stat -c %a '$dir')\" = 755 ]"
  if [ $root -eq 1 ]; then
    expect "$name owned by root:root" "[ \"\$(stat -c %u:%g '$dir')\" = 0:0 ]"
  fi
done
# The launchd definitions write stderr into the directory the install made.
for plist in com.varnelle.daemon.plist com.varnelle.watchdog.plist; do
  log=$(sed -n '/StandardErrorPath/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' \
    "$dest/usr/local/share/varnelle/launchd/$plist")
  expect "$plist logs into the installed log directory: $log" \
    "[ -n '$log' ] && [ -d \"$dest\$(dirname '$log')\" ]"
done

# A staging install by an ordinary user (nobody): only the directory rule,
# since a full install also writes its manifest into the build directory.
if [ $root -eq 1 ]; then
  rm -f "$stage/install.log"
  chown 65534:65534 "$stage"
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  if as_nobody test -r "$build/packaging/cmake_install.cmake"; then
    as_nobody env DESTDIR="$stage" cmake -DCMAKE_INSTALL_PREFIX=/usr/local \
      -P "$build/packaging/cmake_install.cmake" >"$dest/stage.log" 2>&1
    status=$?
    grep -q 'is not root' "$dest/stage.log"
    warned=$?
    expect "staging install as an ordinary user succeeds" "[ $status -eq 0 ]"
    expect "staging install warns that the owner is not root" "[ $warned -eq 0 ]"
    log_on_failure $((status || warned)) "$dest/stage.log"
    expect "staging install still sets mode 0755" \
      "[ \"\$(stat -c %a '$stage/Library/Application Support/Varnelle')\" = 755 ]"
  else
    echo "skip: the build directory is not readable by nobody"
  fi
fi
exit $((failures > 0))
