"""The end-to-end runs' system bus runs the policy of the host's own system
bus, as Debian ships it: /usr/share/dbus-1/system.conf with everything it
includes (system.d beside it, where each service's package puts what it may
own and who may call it, and the local places under /etc/dbus-1). So a test
meets the bus a laptop has: a user may send any signal, to anyone, and may
ask the bus who owns a name and which process a connection is; only root may
own org.freedesktop.login1 or call it beyond what logind's own policy
(/usr/share/dbus-1/system.d/org.freedesktop.login1.conf) opens to everyone.

Only what makes it a bus of the run's own is changed, in the top file alone:
  listen                 the run's socket instead of the host's path
  user                   dropped: the bus stays root, as its harness started
                         it (the harness ends it by its pid, and messagebus
                         need not exist on a test machine)
  fork, pidfile          dropped: the harness keeps the bus in the foreground
                         and knows its pid
  syslog                 dropped: the bus writes to its log in the run's
                         directory, never to the host's journal
  standard_system_servicedirs, servicedir, servicehelper
                         dropped: the bus never starts one of the host's
                         services, and a call to a name nobody owns (logind
                         before its mock is up) fails at once
  includedir system.d    made absolute: it is relative to the file that
                         names it, and the copy lives elsewhere
  include                upower-bus-policy.conf beside this file added, last:
                         UPower's policy as its package ships it (the host
                         need not have upower installed), for the tests that
                         mock it

    python3 system_bus_config.py SOCKET > system-bus.conf
"""

import os
import sys
import xml.etree.ElementTree as ElementTree

SYSTEM_CONF = "/usr/share/dbus-1/system.conf"
UPOWER_POLICY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "upower-bus-policy.conf")
HEADER = ('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
          ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n')
# The elements of the top file that a bus of the run's own leaves out.
DROPPED = {"user", "fork", "pidfile", "syslog", "standard_system_servicedirs", "servicedir",
           "servicehelper"}


def system_bus_config(socket, source=SYSTEM_CONF):
    """The text of a configuration for a bus listening on `socket` (a path)
    with the policy of `source`. Raises OSError when `source` cannot be
    read, ValueError when it is not a bus configuration."""
    try:
        root = ElementTree.parse(source).getroot()
    except ElementTree.ParseError as e:
        raise ValueError(f"{source}: {e}") from e
    if root.tag != "busconfig":
        raise ValueError(f"{source}: not a bus configuration")
    here = os.path.dirname(os.path.abspath(source))
    listening = False
    for element in list(root):
        if element.tag in DROPPED:
            root.remove(element)
        elif element.tag == "listen":
            if listening:
                root.remove(element)
            else:
                element.text = f"unix:path={socket}"
                listening = True
        elif element.tag in ("include", "includedir") and element.text and \
                not element.get("selinux_root_relative") and \
                not os.path.isabs(element.text.strip()):
            element.text = os.path.join(here, element.text.strip())
    if not listening:
        listen = ElementTree.SubElement(root, "listen")
        listen.text = f"unix:path={socket}"
    ElementTree.SubElement(root, "include").text = UPOWER_POLICY
    return HEADER + ElementTree.tostring(root, encoding="unicode") + "\n"


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: system_bus_config.py SOCKET")
    try:
        sys.stdout.write(system_bus_config(sys.argv[1]))
    except (OSError, ValueError) as e:
        sys.exit(f"system_bus_config.py: {e}")
