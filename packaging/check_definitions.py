#!/usr/bin/env python3
"""Checks the generated service definitions: each property list parses and
keeps both processes alive with the right command lines; each systemd unit
names the right command, writes where the helper keeps its files, passes
systemd-analyze verify and rates below 4.0 in systemd-analyze security (where
systemd-analyze can run)."""
import os
import plistlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

out = sys.argv[1]
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
    print(("ok: " if condition else "FAIL: ") + what)


for name, mode in (("com.varnelle.daemon.plist", "--daemon"),
                   ("com.varnelle.watchdog.plist", "--watchdog")):
    with open(os.path.join(out, name), "rb") as f:
        plist = plistlib.load(f)
    args = plist["ProgramArguments"]
    expect(args[0].endswith("/bin/VarnelleHelper") and args[1] == mode,
           f"{name} runs VarnelleHelper {mode}")
    expect(plist.get("KeepAlive") is True and plist.get("RunAtLoad") is True,
           f"{name} is kept alive")
    expect(plist.get("UserName") == "root", f"{name} runs as root")
    if mode == "--daemon":
        expect(len(args) == 3 and args[2].isdigit() and int(args[2]) >= 501,
               f"{name} names a user id of 501 or above: {args[2:]}")
    else:
        expect(len(args) == 2, f"{name} takes no further arguments")

source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def constant(header, name):
    """A string constant of the helper's own source, e.g. a fixed path."""
    with open(os.path.join(source, header)) as f:
        match = re.search(name + r'\s*=\s*"([^"]*)"', f.read())
    return match.group(1)


def number(header, name):
    """An integer constant of the helper's own source, e.g. an exit status."""
    with open(os.path.join(source, header)) as f:
        match = re.search(name + r"\s*=\s*(\d+);", f.read())
    return match.group(1)


def parse_unit(path):
    """Section -> key -> every value given, in order (systemd lets a key
    repeat, which configparser refuses)."""
    unit, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = unit.setdefault(line.strip("[]"), {})
            else:
                key, _, value = line.partition("=")
                section.setdefault(key, []).append(value)
    return unit


state_directory = constant("VarnelleHelper/files/files.h", "kStateDirectory")
socket_directory = constant("control/control_socket.h", "kSocketDirectory")
out_of_reach = number("VarnelleHelper/process.h", "kOutOfReachExitStatus")
fresh_start = number("VarnelleHelper/process.h", "kFreshStartExitStatus")

battery_lists = []
for name, command in (("varnelle-daemon@.service", "--daemon %i"),
                      ("varnelle-watchdog.service", "--watchdog")):
    unit = parse_unit(os.path.join(out, name))
    service = unit["Service"]
    expect(service["ExecStart"][-1].endswith("/bin/VarnelleHelper " + command),
           f"{name} runs {command}")
    expect(service["Restart"][-1] == "always", f"{name} restarts always")
    expect("WantedBy" in unit["Install"], f"{name} can be enabled")
    # Everything else is read-only: the writable places must be the directory
    # the helper writes its lease, heartbeat and state in and the batteries'
    # own directories, named by their entries in the power-supply class
    # (systemd follows each to the battery's device directory), each one
    # optional; nothing else of /sys, neither /sys/devices nor the class
    # directory with its chargers.
    writable = [v for line in service.get("ReadWritePaths", []) for v in shlex.split(line)]
    batteries = writable[1:]
    expect(service.get("ProtectSystem") == ["strict"] and writable[:1] == [state_directory],
           f"{name} writes {state_directory}: {writable[:1]}")
    expect(batteries and all(re.fullmatch(r"-/sys/class/power_supply/[A-Za-z0-9_-]+", path)
                             for path in batteries),
           f"{name} writes nothing else but batteries' own directories: {batteries}")
    expect({"-/sys/class/power_supply/BAT0", "-/sys/class/power_supply/BAT1"} <= set(batteries),
           f"{name} writes the ACPI batteries BAT0 and BAT1")
    battery_lists.append(batteries)
    # A start that fails (a battery driver that attaches late at boot) is
    # tried again for as long as it takes: no start limit.
    expect(unit["Unit"].get("StartLimitIntervalSec", [""])[-1] in ("0", "infinity"),
           f"{name} never stops restarting: StartLimitIntervalSec="
           + str(unit["Unit"].get("StartLimitIntervalSec")))
    # But for the one exit that says no start of this definition can write
    # the battery; a failure, a fresh start's exit and a signal's are
    # restarted.
    prevented = " ".join(service.get("RestartPreventExitStatus", [])).split()
    expect(prevented == [out_of_reach],
           f"{name} is not restarted after exit {out_of_reach} alone (a battery its sandbox "
           f"does not grant): RestartPreventExitStatus={prevented}")
    expect(fresh_start not in prevented and "1" not in prevented,
           f"{name} is restarted after exits 1 and {fresh_start} (a fresh start)")
    expect(service.get("ProtectKernelTunables", ["no"])[-1] == "yes",
           f"{name} keeps the rest of /sys and /proc/sys read-only")
    # Stopped at shutdown while the system bus and logind still answer.
    after = " ".join(unit["Unit"].get("After", [])).split()
    expect("dbus.service" in after and "systemd-logind.service" in after,
           f"{name} is ordered after the system bus and logind: {after}")

expect(len(battery_lists) == 2 and battery_lists[0] == battery_lists[1],
       "the daemon and the watchdog may write the same batteries")

# The daemon makes its socket directory itself; systemd must make it writable
# and hand it over as root's, 0755, and keep the socket file when it stops.
daemon = parse_unit(os.path.join(out, "varnelle-daemon@.service"))["Service"]
expect(socket_directory in ("/var/run/Varnelle", "/run/Varnelle") and
       daemon.get("RuntimeDirectory") == [os.path.basename(socket_directory)] and
       daemon.get("RuntimeDirectoryMode") == ["0755"] and
       daemon.get("RuntimeDirectoryPreserve") == ["yes"],
       f"varnelle-daemon@.service provides {socket_directory} (root, 0755, kept)")

analyze = shutil.which("systemd-analyze")
if not analyze:
    print("skip: systemd-analyze is not installed (Debian: the systemd package); "
          "the units were neither verified nor rated")
else:
    # systemd-analyze wants the executable to exist: point the units at a
    # stand-in in a scratch directory. The daemon is a template: rate the
    # instance for uid 1000.
    with tempfile.TemporaryDirectory() as scratch:
        fake = os.path.join(scratch, "bin")
        os.makedirs(fake)
        helper = os.path.join(fake, "VarnelleHelper")
        with open(helper, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(helper, 0o755)
        units = []
        for name in ("varnelle-daemon@.service", "varnelle-watchdog.service"):
            text = open(os.path.join(out, name)).read()
            prefix = text.split("ExecStart=")[1].split("/bin/VarnelleHelper")[0]
            target = os.path.join(scratch, name.replace("@.", "@1000."))
            with open(target, "w") as f:
                f.write(text.replace(prefix + "/bin/VarnelleHelper", helper))
            units.append(target)
        result = subprocess.run([analyze, "verify", "--man=no", *units],
                                capture_output=True, text=True)
        problems = [line for line in (result.stdout + result.stderr).splitlines()
                    if "varnelle" in line.lower() and "multi-user.target" not in line]
        expect(result.returncode == 0 or not problems,
               "systemd-analyze verify accepts the units: " + "; ".join(problems))
        # The threshold is in tenths: 39 fails anything rated 4.0 or more.
        for target in units:
            result = subprocess.run(
                [analyze, "security", "--offline=true", "--threshold=39", "--no-pager", target],
                capture_output=True, text=True)
            rating = re.search(r"Overall exposure level for \S+: (.*)", result.stdout)
            expect(result.returncode == 0 and rating is not None,
                   f"{os.path.basename(target)} is rated below 4.0: "
                   + (rating.group(1) if rating else result.stdout + result.stderr))

sys.exit(1 if failures else 0)
