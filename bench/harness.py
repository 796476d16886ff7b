"""Drives the real Varnelle processes against varnelle-sim.

Shared by the whole-process benchmarks (bench/processes.py) and the chaos
soak (tests/soak/soak.py). Both run inside private mount and PID namespaces
(a fresh tmpfs over /run and over the state directory), so the fixed paths
below are private to the run and every process ends with it; nothing here
touches the host's files or clock.

Times: the simulated Mac's model time is the wall clock (taken once at its
start, then advanced by the monotonic clock), so its history and the times
taken here by model_now() share one timeline.
"""

import json
import os
import signal
import socket
import struct
import subprocess
import time

STATE_DIR = "/Library/Application Support/Varnelle"
CONTROL_SOCKET = "/var/run/Varnelle/control.sock"
SIM_SOCKET = "/var/run/varnelle-sim.sock"


class HarnessError(Exception):
    pass


class Harness:
    def __init__(self, bin_dir, work_dir, uid=501):
        self.bin = os.path.abspath(bin_dir)
        self.work = work_dir
        self.uid = uid
        self.sim_path = os.path.join(self.bin, "sim", "varnelle-sim")
        self.helper_path = os.path.join(self.bin, "VarnelleHelper", "VarnelleHelper")
        for path in (self.sim_path, self.helper_path):
            if not os.access(path, os.X_OK):
                raise HarnessError(f"{path} is missing: build it first")
        self.sim_proc = None
        self.offset = 0.0  # model time - time.time()
        os.makedirs(work_dir, exist_ok=True)

    # ---- the simulated Mac ------------------------------------------------

    def control(self, request, timeout=10.0):
        """One control request straight over the simulator's socket, as
        `varnelle-sim` sends it (a frame: u32 little-endian length, then op 7
        and the JSON text as u32 length + bytes). A tenth of a millisecond
        instead of a process start, so times taken around it are sharp.
        Returns the answer's "result"; raises HarnessError when refused."""
        text = json.dumps(request).encode()
        payload = bytes([7]) + struct.pack("<I", len(text)) + text
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(SIM_SOCKET)
            s.sendall(struct.pack("<I", len(payload)) + payload)
            frame = self._receive(s, 4)
            reply = self._receive(s, struct.unpack("<I", frame)[0])
        except OSError as e:
            raise HarnessError(f"varnelle-sim {request.get('command')}: {e}") from e
        finally:
            s.close()
        (length,) = struct.unpack("<I", reply[:4])
        answer = json.loads(reply[4:4 + length])
        if not answer.get("ok"):
            raise HarnessError(f"varnelle-sim {request.get('command')}: {answer.get('error')}")
        return answer.get("result")

    @staticmethod
    def _receive(s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise OSError("the simulator closed the connection")
            data += chunk
        return data

    def sim(self, *args, timeout=60, check=True):
        """Runs one varnelle-sim command as a process; returns its standard
        output."""
        done = subprocess.run([self.sim_path, *map(str, args)], capture_output=True,
                              text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise HarnessError(f"varnelle-sim {' '.join(map(str, args))}: "
                               f"exit {done.returncode}: {done.stderr.strip()}")
        return done.stdout

    def state(self):
        return self.control({"command": "state"})

    def history(self):
        return self.control({"command": "history"}, timeout=60)

    def set_percent(self, percent):
        self.control({"command": "percent", "value": percent})

    def plug(self, plugged=True):
        self.control({"command": "plug" if plugged else "unplug"})

    def start_sim(self, *options):
        log = open(os.path.join(self.work, "sim.log"), "ab")
        self.sim_proc = subprocess.Popen([self.sim_path, "serve", *map(str, options)],
                                         stdout=log, stderr=log)
        self.wait_for(lambda: self.state() is not None, 15, "varnelle-sim did not come up")
        self.calibrate()

    def calibrate(self):
        """Model time minus this process's wall clock, from the quickest of a
        few round trips."""
        best = None
        for _ in range(7):
            before = time.time()
            model = self.state()["time"]
            after = time.time()
            if best is None or after - before < best[0]:
                best = (after - before, model - (before + after) / 2)
        self.offset = best[1]

    def model_now(self):
        return time.time() + self.offset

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
