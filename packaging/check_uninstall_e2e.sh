#!/usr/bin/env bash
# `make uninstall` (packaging/uninstall.sh) after an install into a scratch
# root, with the simulated machine's Linux face up and the charger input
# off: the installed helper switches the input back on and every file the
# manifest lists goes. Then once more with no battery to switch: the failed
# restore is reported, and the files still go. Runs in run-isolated.
source "${VARNELLE_SOURCE:?}/tests/e2e/lib.sh"
UNINSTALL=$VARNELLE_SOURCE/packaging/uninstall.sh

# The install writes its manifest into the build directory: in this run's
# mount namespace that gets a scratch layer, so the build's own manifest is
# never touched.
mkdir -p "$WORK/layer/upper" "$WORK/layer/work"
mount -t overlay varnelle-build -o "lowerdir=$BIN,upperdir=$WORK/layer/upper,workdir=$WORK/layer/work" "$BIN" ||
  abort "cannot lay a scratch layer over the build directory"

# install_into NAME: cmake --install under WORK/NAME, its manifest kept there.
install_into() {
  mkdir -p "$WORK/$1"
  DESTDIR=$WORK/$1/root cmake --install "$BIN" --prefix /usr/local >"$WORK/$1.install.log" 2>&1 ||
    abort "the install into $1 failed"
  MANIFEST=$WORK/$1/install_manifest.txt
  cp "$BIN/install_manifest.txt" "$MANIFEST"
  grep -q '^/usr/local/bin/VarnelleHelper$' "$MANIFEST" || abort "the manifest names no helper"
  [ -x "$WORK/$1/root/usr/local/bin/VarnelleHelper" ] || abort "no helper installed under $1"
}
# none_left NAME: no file the manifest lists is left under WORK/NAME/root.
none_left() { ! sed "s#^#$WORK/$1/root#" "$MANIFEST" | xargs -d '\n' ls -d -- 2>/dev/null | grep -q .; }

PSU=/sys/class/power_supply/BAT0
thresholds_are() { [ "$(cat $PSU/charge_control_start_threshold) $(cat $PSU/charge_control_end_threshold)" = "$1" ]; }

for case in battery no-battery; do
  install_into "$case"
  # The thresholds the daemon found, kept as it keeps them.
  echo '{"start":95,"end":100}' >"$STATE_DIR/thresholds.json"
  if [ "$case" = battery ]; then
    start_sim --face linux --percent 70
    "$SIM" input off >/dev/null
    check "[$case] the input is off before the uninstall" input_is false
    echo 41 >$PSU/charge_control_start_threshold && echo 80 >$PSU/charge_control_end_threshold
    check "[$case] the firmware holds the limits before the uninstall" wait_for 5 thresholds_are "41 80"
  fi
  DESTDIR=$WORK/$case/root bash "$UNINSTALL" "$MANIFEST" >"$WORK/$case.out.log" 2>"$WORK/$case.err.log"
  status=$?
  if [ "$case" = battery ]; then
    check "[$case] uninstall exits 0 ($status)" test "$status" = 0
    check "[$case] the input is on afterwards" input_is true
    check "[$case] the charge thresholds are as found" thresholds_are "95 100"
    check "[$case] nothing is kept any more" test ! -e "$STATE_DIR/thresholds.json"
    kill "$SIM_PID"
    wait "$SIM_PID" 2>/dev/null
  else
    check "[$case] uninstall exits 1 ($status)" test "$status" = 1
    check "[$case] the failed restore is reported" \
      grep -q "could not switch the charger input back on" "$WORK/$case.err.log"
  fi
  check "[$case] every file the manifest lists is gone" none_left "$case"
  check "[$case] share/varnelle is gone" test ! -e "$WORK/$case/root/usr/local/share/varnelle"
  check "[$case] the removal is counted" grep -q "removed [1-9][0-9]* installed file" "$WORK/$case.out.log"
done

check "without a manifest it refuses" sh -c "! bash '$UNINSTALL' '$WORK/nowhere' 2>/dev/null"
finish
