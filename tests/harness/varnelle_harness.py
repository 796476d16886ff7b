"""Drives the real Varnelle processes against varnelle-sim: the Python side
of tests/harness (harness.sh is the shell side, for the end-to-end scripts).

Shared by the whole-process benchmarks (bench/processes.py) and the chaos
soak (tests/soak/soak.py); their runner scripts put this folder on
PYTHONPATH. Both run inside tests/harness/run-isolated (a fresh tmpfs over
/run and over the state directory, a PID namespace), so the fixed paths
below are private to the run and every process ends with it; nothing here
touches the host's files or clock.

A Linux laptop's sleep and wake come from logind on the system bus: the
harness can start a system bus of the run's own with python3-dbusmock's
logind on it, announce sleep and wake, and list the locks logind holds.

The simulated machine shows one of two faces: the Mac (the default), or a
Linux laptop's power-supply tree under /sys/class/power_supply with sleep
announced through logind (face="linux", or VARNELLE_FACE=linux in the
environment); the varnelle-sim commands work the same on either.

The simulated Mac is asked and told through its own command line
(varnelle-sim state, history, percent, plug, fault, sleep), so its protocol
lives in one place. Each command is a process start: a few milliseconds
around every answer, far inside what the soak and the benchmarks judge.

Times: the simulated Mac's model time is the wall clock (taken once at its
start, then advanced by the monotonic clock), so its history and the times
taken here by model_now() share one timeline.
"""

import json
import os
import signal
import socket
import subprocess
import time

from system_bus_config import system_bus_config

STATE_DIR = "/Library/Application Support/Varnelle"
CONTROL_SOCKET = "/var/run/Varnelle/control.sock"
# Where DBUS_SYSTEM_BUS_ADDRESS points inside run-isolated.
SYSTEM_BUS_SOCKET = "/run/dbus/system_bus_socket"
SYSTEM_BUS = "unix:path=" + SYSTEM_BUS_SOCKET
LOGIND = ("org.freedesktop.login1", "/org/freedesktop/login1")
LOGIND_MANAGER = "org.freedesktop.login1.Manager"
# The simulated machine's control socket on each face.
SIM_SOCKETS = {"mac": "/var/run/varnelle-sim.sock", "linux": "/var/run/varnelle-sim-linux.sock"}


class HarnessError(Exception):
    pass


class Harness:
    def __init__(self, bin_dir, work_dir, uid=501, face=None):
        self.face = face or os.environ.get("VARNELLE_FACE") or "mac"
        if self.face not in SIM_SOCKETS:
            raise HarnessError(f"no such face of the simulated machine: {self.face}")
        self.sim_socket = SIM_SOCKETS[self.face]
        self.bin = os.path.abspath(bin_dir)
        self.work = work_dir
        self.uid = uid
        self.sim_path = os.path.join(self.bin, "sim", "varnelle-sim")
        self.helper_path = os.path.join(self.bin, "VarnelleHelper", "VarnelleHelper")
        for path in (self.sim_path, self.helper_path):
            if not os.access(path, os.X_OK):
                raise HarnessError(f"{path} is missing: build it first")
        self.sim_proc = None
        self.bus_proc = None
        self.logind_proc = None
        os.makedirs(work_dir, exist_ok=True)

    # ---- the simulated Mac ------------------------------------------------

    def sim(self, *args, timeout=60):
        """Runs one varnelle-sim command; returns its standard output.
        Raises HarnessError when the command fails or takes longer than
        `timeout` seconds."""
        command = f"varnelle-sim {' '.join(map(str, args))}"
        try:
            done = subprocess.run([self.sim_path, *map(str, args)], capture_output=True,
                                  text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise HarnessError(f"{command}: no answer in {timeout} s") from e
        if done.returncode != 0:
            raise HarnessError(f"{command}: exit {done.returncode}: {done.stderr.strip()}")
        return done.stdout

    def sim_json(self, *args, timeout=60):
        """A varnelle-sim command whose answer is one JSON document."""
        text = self.sim(*args, timeout=timeout)
        try:
            return json.loads(text)
        except ValueError as e:
            raise HarnessError(f"varnelle-sim {args[0]}: not JSON: {text[:200]!r}") from e

    def state(self):
        return self.sim_json("state", timeout=10)

    def history(self):
        return self.sim_json("history")

    def set_percent(self, percent):
        self.sim("percent", percent, timeout=10)

    def plug(self, plugged=True):
        self.sim("plug" if plugged else "unplug", timeout=10)

    def fault(self, name, value=""):
        """Switches one fault on by the simulator's name for it."""
        self.sim("fault", name, *([value] if value else []), timeout=10)

    def clear_faults(self):
        self.sim("fault", "clear", timeout=10)

    def sleep(self, seconds):
        """Sleeps the machine for `seconds`; returns the sleep's record once
        it has woken."""
        # Up to 30 s for each of the two acknowledgements, then the sleep.
        return self.sim_json("sleep", seconds, timeout=seconds + 100)

    def start_sim(self, *options):
        """The simulated machine on the harness's face, ready when it
        answers. The Linux face announces sleep through logind, so the run's
        system bus and mock logind come up first."""
        face = []
        if self.face == "linux":
            if not self.logind_answers():
                self.start_logind()
            face = ["--face", "linux"]
        log = open(os.path.join(self.work, "sim.log"), "ab")
        self.sim_proc = subprocess.Popen([self.sim_path, "serve", *face, *map(str, options)],
                                         stdout=log, stderr=log)
        self.wait_for(lambda: self.state() is not None, 15, "varnelle-sim did not come up")
        self.check_clock()

    def check_clock(self):
        """The simulated Mac's model time is this machine's wall clock (read
        at its start, then advanced by the monotonic clock), so model_now()
        is time.time() itself: exact, where an offset estimated from round
        trips through varnelle-sim, a process start each, would be off by
        milliseconds. Checked once: the model time read in the quickest of a
        few round trips falls within it (5 ms either side)."""
        best = None
        for _ in range(5):
            before = time.time()
            model = self.state()["time"]
            after = time.time()
            if best is None or after - before < best[1] - best[0]:
                best = (before, after, model)
        before, after, model = best
        if not before - 0.005 <= model <= after + 0.005:
            raise HarnessError(f"the simulated Mac's clock is not this machine's wall clock: "
                               f"model time {model:.4f} read between {before:.4f} and {after:.4f}")

    @staticmethod
    def model_now():
        return time.time()

    # ---- the helper's processes -------------------------------------------

    def start_helper(self, name, args, env=None, preload=None):
        """Starts VarnelleHelper with `args`; standard error goes to
        WORK/NAME.log (appended, so restarts keep one log)."""
        full_env = dict(os.environ)
        full_env.pop("LD_PRELOAD", None)
        if env:
            full_env.update(env)
        if preload:
            full_env["LD_PRELOAD"] = preload
        log = open(os.path.join(self.work, f"{name}.log"), "ab")
        out = open(os.path.join(self.work, f"{name}.out"), "ab")
        return subprocess.Popen([self.helper_path, *args], stdout=out, stderr=log, env=full_env)

    def start_watchdog(self, **kw):
        return self.start_helper("watchdog", ["--watchdog"], **kw)

    def start_daemon(self, wait=True, **kw):
        proc = self.start_helper("daemon", ["--daemon", str(self.uid)], **kw)
        if wait:
            self.wait_for(lambda: self.try_request({"action": "status"}) is not None, 20,
                          "the daemon did not answer on its socket")
        return proc

    # ---- the system bus and logind ------------------------------------------
    # Sleep and wake on a Linux laptop come from logind on the system bus.
    # Both are the run's own here: a dbus-daemon where DBUS_SYSTEM_BUS_ADDRESS
    # points inside run-isolated (its private /run) and python3-dbusmock's
    # logind template on it. busctl is given that bus's address every time,
    # so nothing here reaches the host's bus.

    def busctl(self, *args, timeout=10):
        """One busctl command on the run's system bus; its standard output.
        Raises HarnessError when it fails or takes longer than `timeout`."""
        command = ["busctl", f"--address={SYSTEM_BUS}", "--timeout=5", *map(str, args)]
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise HarnessError(f"{' '.join(command)}: no answer in {timeout} s") from e
        if done.returncode != 0:
            raise HarnessError(f"{' '.join(command)}: exit {done.returncode}: "
                               f"{done.stderr.strip()}")
        return done.stdout

    def logind_call(self, interface, method, *signature_and_args):
        return self.busctl("call", *LOGIND, interface, method, *signature_and_args)

    def system_bus_answers(self):
        try:
            self.busctl("call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "GetId")
            return True
        except HarnessError:
            return False

    def logind_answers(self):
        try:
            self.logind_call(LOGIND_MANAGER, "ListInhibitors")
            return True
        except HarnessError:
            return False

    def start_system_bus(self):
        """The run's own system bus, ready when it answers. It runs the
        host's system-bus policy, as Debian ships it (system_bus_config.py):
        only root may own logind's name or call its mock, and any user may
        reach the socket and send signals. Refused outside run-isolated, and
        when a bus answers there already."""
        mounted = subprocess.run(["findmnt", "-n", "-o", "SOURCE", "/run"],
                                 capture_output=True, text=True).stdout.split()
        # The last of the mounts stacked there is the one in force.
        mounted = mounted[-1] if mounted else ""
        if os.environ.get("DBUS_SYSTEM_BUS_ADDRESS") != SYSTEM_BUS or mounted != "varnelle-run":
            raise HarnessError("a system bus of the run's own needs tests/harness/run-isolated")
        if self.system_bus_answers():
            raise HarnessError(f"a system bus answers at {SYSTEM_BUS_SOCKET} already")
        os.makedirs(os.path.dirname(SYSTEM_BUS_SOCKET), exist_ok=True)
        config = os.path.join(self.work, "system-bus.conf")
        with open(config, "w") as f:
            f.write(system_bus_config(SYSTEM_BUS_SOCKET))
        log = open(os.path.join(self.work, "system-bus.log"), "ab")
        self.bus_proc = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}"],
                                         stdout=log, stderr=log)
        self.wait_for(self.system_bus_answers, 10, "the system bus did not come up")

    def start_logind(self, parameters=None):
        """The mock logind on the run's system bus (started first when it is
        not up); `parameters`: the template's, a dict such as
        {"PreparingForSleep": True}. Ready when org.freedesktop.login1
        answers; the calls it took go to WORK/logind.log."""
        if not self.system_bus_answers():
            self.start_system_bus()
        # The Python that has dbusmock, whichever python3 runs this.
        command = ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"]
        if parameters:
            command += ["--parameters", json.dumps(parameters)]
        log = open(os.path.join(self.work, "logind.log"), "ab")
        self.logind_proc = subprocess.Popen(command, stdout=log, stderr=log)
        self.wait_for(self.logind_answers, 20, "the mock logind did not answer")

    def stop_logind(self):
        """logind goes away, as in a restart of it."""
        self.stop(self.logind_proc)

    def stop_system_bus(self):
        """The whole bus goes away, as in a restart of it; the mock logind
        ends with it."""
        self.stop(self.bus_proc)
        self.stop_logind()

    def announce_sleep(self, sleeping):
        """logind announces that the system will sleep (True) or has powered
        on (False), as PrepareForSleep."""
        self.logind_call("org.freedesktop.DBus.Mock", "EmitSignal", "sssav", LOGIND_MANAGER,
                         "PrepareForSleep", "b", 1, "b", "true" if sleeping else "false")

    def inhibitors(self):
        """The locks logind holds: dicts with what, who, why and mode."""
        answer = json.loads(self.busctl("--json=short", "call", *LOGIND, LOGIND_MANAGER,
                                        "ListInhibitors"))
        return [{"what": what, "who": who, "why": why, "mode": mode}
                for what, who, why, mode, _uid, _pid in answer["data"][0]]

    def holds_sleep_lock(self, who):
        """`who` holds a delay lock on sleep."""
        return any(i["what"] == "sleep" and i["who"] == who and i["mode"] == "delay"
                   for i in self.inhibitors())

    # ---- requests -----------------------------------------------------------

    def request_bytes(self, line, timeout=5.0):
        """Sends raw bytes on one connection, closes the sending side and
        returns every byte of the reply (b"" when the daemon closed without
        one). Raises OSError when the socket cannot be reached."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(CONTROL_SOCKET)
            s.sendall(line)
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return reply
                reply += chunk
        finally:
            s.close()

    def request(self, obj, timeout=5.0):
        """One request; the reply's Status as a dict."""
        reply = self.request_bytes(json.dumps(obj).encode() + b"\n", timeout)
        if not reply.endswith(b"\n"):
            raise HarnessError(f"no reply line to {obj}: {reply!r}")
        return json.loads(reply)

    def try_request(self, obj, timeout=5.0):
        try:
            return self.request(obj, timeout)
        except (OSError, HarnessError, ValueError):
            return None

    def configure(self, lower, upper, enabled=True, reset=True):
        return self.request({"action": "configure", "settings": {
            "enabled": enabled, "upper": upper, "lower": lower, "resetOnReconnect": reset}})

    # ---- helpers ------------------------------------------------------------

    @staticmethod
    def wait_for(predicate, seconds, what):
        deadline = time.monotonic() + seconds
        while True:
            try:
                if predicate():
                    return
            except Exception:  # a process still starting up
                pass
            if time.monotonic() > deadline:
                raise HarnessError(what)
            time.sleep(0.05)

    def input_enabled(self):
        return self.state()["inputEnabled"]

    def events_after(self, name, after):
        return [e["t"] for e in self.history()["events"] if e["event"] == name and e["t"] > after]

    def first_event_after(self, name, after, seconds=30):
        """Model time of the first NAME event later than `after`, waiting up
        to `seconds` for it to happen."""
        found = []

        def seen():
            found[:] = self.events_after(name, after)
            return bool(found)

        self.wait_for(seen, seconds, f"no {name} event after {after:.3f}")
        return found[0]

    @staticmethod
    def stop(proc, sig=signal.SIGTERM, seconds=10):
        if proc is None or proc.poll() is not None:
            return proc.returncode if proc else None
        proc.send_signal(sig)
        try:
            return proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait()


def cpu_ns(pid):
    """CPU time a process has used, in nanoseconds (from the scheduler)."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def memory_kb(pid):
    """(RSS, PSS) of a process in KiB."""
    rss = pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))
