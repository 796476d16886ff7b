#!/usr/bin/env python3
"""Checks the generated service definitions: each property list parses and
keeps both processes alive with the right command lines; each systemd unit
passes systemd-analyze (where it can run) and names the right command."""
import configparser
import os
import plistlib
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

for name, command in (("varnelle-daemon@.service", "--daemon %i"),
                      ("varnelle-watchdog.service", "--watchdog")):
    path = os.path.join(out, name)
    unit = configparser.ConfigParser(strict=True, interpolation=None)
    unit.optionxform = str
    with open(path) as f:
        unit.read_file(f)
    exec_start = unit["Service"]["ExecStart"]
    expect(exec_start.endswith("/bin/VarnelleHelper " + command), f"{name} runs {command}")
    expect(unit["Service"]["Restart"] == "always", f"{name} restarts always")
    expect("WantedBy" in unit["Install"], f"{name} can be enabled")

analyze = shutil.which("systemd-analyze")
if analyze:
    # systemd-analyze wants the executable to exist: point the units at a
    # stand-in in a scratch directory.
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

sys.exit(1 if failures else 0)
