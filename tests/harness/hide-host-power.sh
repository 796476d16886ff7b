# Sourced inside a private mount namespace (root): hides the host's power
# supplies and its system bus from everything started afterwards, so that no
# test, demo or benchmark can read or switch a real battery or charger, or
# take part in the host's sleep.
#   - /sys/class/power_supply becomes an empty tmpfs (a simulated machine
#     may render its own supplies there);
#   - the system bus is looked for under /run, which the caller has made
#     private; until a test starts its own bus there is none.
if [ -d /sys/class/power_supply ]; then
  mount -t tmpfs -o mode=0755 varnelle-power /sys/class/power_supply || return 1
else
  # A kernel without the class: an empty class directory of our own.
  mount -t tmpfs -o mode=0755 varnelle-class /sys/class || return 1
  mkdir -m 0755 /sys/class/power_supply || return 1
fi
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
unset DBUS_SESSION_BUS_ADDRESS
