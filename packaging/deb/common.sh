# What the maintainer scripts share (inserted into each of them at build time).

# systemctl acts on running units only when systemd is the init; enabling and
# disabling are file operations that also work in a chroot without it.
systemd_running() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }
have_systemctl() { command -v systemctl >/dev/null 2>&1; }

# The daemon instances enabled on this machine, one unit name a line.
enabled_daemons() {
  for link in /etc/systemd/system/*.wants/varnelle-daemon@*.service; do
    [ -e "$link" ] || [ -L "$link" ] || continue
    basename "$link"
  done | sort -u
}

# The daemon instances systemd has running, or starting again after a
# failure, one unit name a line.
running_daemons() {
  systemd_running || return 0
  systemctl list-units --all --plain --no-legend 'varnelle-daemon@*.service' 2>/dev/null |
    awk '$3 == "active" || $3 == "activating" || $3 == "reloading" { print $1 }'
}

# Where an upgrade's prerm notes the daemon instances it stops, so that the
# new version's postinst starts each of them again.
STOPPED_DAEMONS=/run/varnelle-upgrade-daemons

# Stops the daemon instances (each switches the input on as it ends) and then
# the watchdog. A stop that fails is reported: the restore that follows
# switches the input on in any case.
stop_units() {
  systemd_running || return 0
  systemctl stop 'varnelle-daemon@*.service' varnelle-watchdog.service ||
    echo "varnelle: could not stop every Varnelle service" >&2
}

disable_units() {
  have_systemctl || return 0
  for unit in $(enabled_daemons) varnelle-watchdog.service; do
    systemctl --no-reload disable "$unit" >/dev/null 2>&1 ||
      echo "varnelle: could not disable $unit" >&2
  done
}

# Switches the charger input back on whatever the services left. Its failure
# (no kernel battery, a driver refusing the write) is reported, not fatal: a
# removal stopped half-way would leave the helper's files with nothing
# running them.
restore_input() {
  [ -x /usr/bin/VarnelleHelper ] || return 0
  if ! /usr/bin/VarnelleHelper --restore; then
    echo "varnelle: could not switch the charger input back on (above); check it with: cat /sys/class/power_supply/*/charge_behaviour" >&2
  fi
}

# Puts the battery firmware's own charge thresholds back as the daemon found
# them before it first changed them (kept in the state directory), after the
# input is back on. Nothing kept, nothing to do. A failure is reported, not
# fatal, as for the input.
restore_firmware_thresholds() {
  [ -x /usr/bin/VarnelleHelper ] || return 0
  if ! /usr/bin/VarnelleHelper --restore-firmware; then
    echo "varnelle: could not put the battery's charge thresholds back (above); check them with: cat /sys/class/power_supply/*/charge_control_*_threshold" >&2
  fi
}
