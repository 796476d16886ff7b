#!/usr/bin/env python3
"""Chaos soak: Varnelle's safety promises under a random, seeded storm.

Drives the simulated Mac (varnelle-sim), the daemon and the recovery watchdog
through a random schedule drawn from one seed: plug and unplug, sleep and
wake, kill -9 and restart of either process, SIGTERM, SMC and battery faults,
a full or read-only state directory, a corrupt state.json, wall-clock steps
applied to running processes (libfaketime, one offset file per process),
request floods, malformed and trickled requests. The soak acts as the service
manager too: a process that ends is started again a moment later, except
while the machine sleeps.

Afterwards it checks, from the simulated Mac's own record of the charger
input over time (varnelle-sim history) and from what it saw of the two time
files, that the input was never left off when it must be on:

  S  never off while the machine sleeps (and every sleep acknowledged);
  L  while a watchdog runs, never off for more than 12 s + one watchdog pass
     after the daemon's last lease (so after the daemon died or stalled);
  H  while a daemon runs, never off later than 6 s + one control step after
     the watchdog's last heartbeat (so after the watchdog died);
  R  no descriptor or memory growth within one daemon's life;
  C  once the storm is over, the system cycles again by itself;
  B  where the battery offers firmware charge thresholds (the Linux face),
     never above the upper limit + 1 % after a sleep (unless it slept above
     it already): the daemon keeps the firmware's end threshold at the limit,
     and the firmware holds it while the input is on for the sleep.

L and H are judged in each process's own clock: a lease or heartbeat carries
its writer's (possibly stepped) time, and the reader's offset is known, so
the deadline is exactly when the reader must see it as stale. Deadlines move
past any stretch in which the hardware refused to switch the input (a fault
that blocks SMC writes) or the processes were frozen by a sleep.

A violation prints the seed, what was violated and the whole event trace,
and exits 1.

  soak.py --seconds N --seed S      (VARNELLE_BIN = the build directory;
                                     run through tests/soak/run-soak)

With VARNELLE_FACE=linux the simulated machine shows its Linux face (a
kernel power-supply tree, sleep announced through logind); the faults that
only the Mac's SMC and battery service know are left out there. Its sleeps
also last hours of model time now and then (varnelle-sim sleep
--model-seconds), long enough for the charge to reach the firmware's end
threshold, which B judges.
"""

import argparse
import bisect
import heapq
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing of a run is left in the source tree
# tests/harness, on PYTHONPATH from run-soak.
from varnelle_harness import (CONTROL_SOCKET, STATE_DIR, Harness,  # noqa: E402
                              HarnessError, fd_count, memory_kb)

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
LEASE_LIMIT = 12.0     # the watchdog restores once the lease is older
WATCHDOG_PAUSE = 2.0   # between the watchdog's passes
FRESHNESS = 6.0        # the gate's heartbeat freshness limit
STEP = 1.0             # the daemon's control step period
LEASE_FILE = os.path.join(STATE_DIR, "lease")
HEARTBEAT_FILE = os.path.join(STATE_DIR, "watchdog")
STATE_FILE = os.path.join(STATE_DIR, "state.json")

# SMC and battery faults: (name, value, blocks). `blocks` marks the ones with
# which the hardware may refuse to switch the input at all; while one is set,
# nothing can be asked of the helper.
FAULTS = [
    ("read-result", "B0AC:132", False),
    ("missing-key", "PDTR", False),
    ("wrong-type", "AC-W", False),
    ("odd-size", "B0AC", False),
    ("properties-fail", "", False),
    ("property-missing", "ExternalConnected", False),
    ("power-list-empty", "", False),
    ("capacity", "150/100", False),
    ("power", "nan", False),
    ("input-stuck-on", "", False),
    ("acw", "0", False),
    ("power-registration-fail", "", False),
    ("write-result", "130", True),
    ("readback-mismatch", "", True),
    ("unprivileged", "", True),
    ("call-status", "0xe00002bc", True),
    ("control-value", "2", True),
    ("open-refused", "", True),
]
# On the Linux face the input is switched through the kernel's power-supply
# tree, which none of the SMC and battery-service faults reach: only the
# model's own fault applies there.
LINUX_FAULTS = [f for f in FAULTS if f[0] == "input-stuck-on"]


class Violation(Exception):
    pass


class Soak:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.rng = random.Random(args.seed)
        self.work = args.work or tempfile.mkdtemp(prefix="varnelle-soak.")
        self.h = Harness(os.environ["VARNELLE_BIN"], self.work)
        self.trace = []            # (model time, text)
        self.queue = []            # (monotonic due, seq, action, text)
        self.seq = 0
        self.lives = {"daemon": [], "watchdog": []}   # [start, end, pid, cause]
        self.procs = {"daemon": None, "watchdog": None}
        self.restart_at = {"daemon": None, "watchdog": None}
        self.offsets = {"daemon": [(0.0, 0.0)], "watchdog": [(0.0, 0.0)]}  # (t, offset)
        self.blocked = []          # [start, end] of faults that block writes
        self.fault_active = None
        self.sleep_proc = None
        self.sleep_records = []
        self.sleep_asked = None  # (time, the daemon's status) as the latest sleep was asked for
        self.files = {"lease": [], "watchdog": []}  # (model time written, value or None)
        self.seen_mtime = {"lease": None, "watchdog": None}
        self.samples = {}          # daemon pid -> [(t, fds, rss)]
        self.full = False
        self.readonly = False
        self.flood_threads = []
        self.counts = {}
        self.start_t = None
        self.watching = threading.Event()
        self.resumed_offset = 0.0  # the daemon's clock offset at its start or last wake

    # ---- bookkeeping --------------------------------------------------------

    def now(self):
        return self.h.model_now()

    def note(self, text):
        t = self.now()
        self.trace.append((t, text))
        if self.args.verbose:
            print(f"{t - (self.start_t or t):8.2f}  {text}", flush=True)

    def later(self, seconds, action, text=""):
        self.seq += 1
        heapq.heappush(self.queue, (time.monotonic() + seconds, self.seq, action, text))

    def count(self, what):
        self.counts[what] = self.counts.get(what, 0) + 1

    def asleep(self):
        return self.sleep_proc is not None

    # ---- processes (the service manager's part) -----------------------------

    def faketime_path(self, role):
        return os.path.join(self.work, f"{role}.faketime")

    def set_offset(self, role, offset):
        with open(self.faketime_path(role) + ".tmp", "w") as f:
            f.write(f"{offset:+.3f}\n")
        os.replace(self.faketime_path(role) + ".tmp", self.faketime_path(role))
        self.offsets[role].append((self.now(), offset))

    def offset(self, role):
        return self.offsets[role][-1][1]

    def start(self, role):
        env = {"FAKETIME_TIMESTAMP_FILE": self.faketime_path(role), "FAKETIME_NO_CACHE": "1",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        if role == "daemon":
            proc = self.h.start_daemon(wait=False, env=env, preload=FAKETIME)
        else:
            proc = self.h.start_watchdog(env=env, preload=FAKETIME)
        self.procs[role] = proc
        self.restart_at[role] = None
        if role == "daemon":
            self.resumed_offset = self.offset("daemon")
        life = [self.now(), None, proc.pid, ""]
        self.lives[role].append(life)
        threading.Thread(target=self.reap, args=(proc, life), daemon=True).start()
        self.note(f"start {role} (pid {proc.pid})")

    def reap(self, proc, life):
        """Records the moment a process ended, whatever the main loop is
        doing then: L and H apply only while their guard runs."""
        code = proc.wait()
        life[1] = self.now()
        life[3] = f"signal {-code}" if code < 0 else f"exit {code}"

    def stop(self, role, sig, restart_in):
        proc = self.procs[role]
        if proc is None:
            return
        self.note(f"{'kill -9' if sig == signal.SIGKILL else 'SIGTERM'} {role} (pid {proc.pid})")
        proc.send_signal(sig)
        try:
            code = proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        self.procs[role] = None
        if sig == signal.SIGTERM and code != 0:
            self.note(f"{role} ended with status {code} on SIGTERM")
        self.restart_at[role] = time.monotonic() + restart_in

    def supervise(self):
        for role in ("daemon", "watchdog"):
            proc = self.procs[role]
            if proc is not None and proc.poll() is not None:
                self.procs[role] = None
                self.note(f"{role} ended by itself with status {proc.returncode}")
                self.restart_at[role] = time.monotonic() + self.rng.uniform(1, 3)
            if (self.procs[role] is None and self.restart_at[role] is not None
                    and time.monotonic() >= self.restart_at[role] and not self.asleep()):
                self.start(role)

    # ---- watching -----------------------------------------------------------

    def watcher(self):
        """Sees every version of the time files (and samples the daemon)
        while the main loop may be busy: a request to a stalled daemon, a
        process that takes its time to end."""
        next_sample = 0.0
        while not self.watching.is_set():
            self.watch_files()
            if time.monotonic() >= next_sample:
                self.sample_daemon()
                next_sample = time.monotonic() + 2
            self.watching.wait(0.02)

    def watch_files(self):
        for name, path in (("lease", LEASE_FILE), ("watchdog", HEARTBEAT_FILE)):
            try:
                with open(path, "rb") as f:
                    st = os.fstat(f.fileno())
                    if st.st_mtime_ns == self.seen_mtime[name]:
                        continue
                    text = f.read()
            except OSError:
                continue
            self.seen_mtime[name] = st.st_mtime_ns
            try:
                value = float(text)
            except ValueError:
                value = None
            # A modification time is wall-clock time, which is model time.
            self.files[name].append((st.st_mtime_ns / 1e9, value))

    def sample_daemon(self):
        proc = self.procs["daemon"]
        if proc is None or self.asleep():
            return
        try:
            self.samples.setdefault(proc.pid, []).append(
                (self.now(), fd_count(proc.pid), memory_kb(proc.pid)[0]))
        except OSError:
            pass

    def check_sleep_done(self):
        if self.sleep_proc is None or self.sleep_proc.poll() is None:
            return
        out, err = self.sleep_proc.communicate()
        self.sleep_proc = None
        try:
            record = json.loads(out)
        except ValueError:
            self.note(f"varnelle-sim sleep failed: {err.strip()}")
            return
        if self.sleep_asked is not None:
            record["asked"], record["daemonStatus"] = self.sleep_asked
            self.sleep_asked = None
        self.sleep_records.append(record)
        self.resumed_offset = self.offset("daemon")
        self.note(f"wake (input on at sleep: {record.get('inputEnabledAtSleep')}, "
                  f"acknowledged: {record.get('acknowledged')})")

    # ---- chaos --------------------------------------------------------------

    def ev_plug(self):
        """Unplugs the charger for a while (or plugs it back in early)."""
        if self.h.state()["physical"]:
            self.h.plug(False)
            self.note("unplug")
            self.later(self.rng.uniform(0.5, 8), self.replug)
        else:
            self.replug()

    def replug(self):
        if not self.h.state()["physical"]:
            self.h.plug(True)
            self.note("plug")

    def ev_sleep(self):
        if "sleep while the daemon is down" in self.args.skip and (
                self.procs["daemon"] is None or self.now() - self.lives["daemon"][-1][0] < 2):
            return False
        seconds = self.rng.choice([1, 2, 3, 5, 8])
        command = [self.h.sim_path, "sleep", str(seconds)]
        hours = 0
        if self.h.face == "linux":
            # Overnight now and then: long enough for the charge to reach the
            # firmware's end threshold from anywhere in the band.
            hours = self.rng.choice([0, 0, 1, 3, 8])
            command += ["--model-seconds", str(hours * 3600)]
            # The limit the firmware should hold, as the daemon has it now.
            self.sleep_asked = (self.now(), self.h.try_request({"action": "status"}))
        self.note(f"sleep {seconds} s" + (f" ({hours} h of charge)" if hours else ""))
        self.sleep_proc = subprocess.Popen(command,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True)

    def ev_kill(self, role, sig=signal.SIGKILL):
        """Stops a process; the service manager starts it again at once or
        only after the other process's guard had to act (longer than the
        12 s lease or the 6 s heartbeat limit)."""
        if self.procs[role] is None:
            return False
        long = 13 if role == "daemon" else 7
        self.stop(role, sig, self.rng.choice([self.rng.uniform(0.5, 4),
                                              self.rng.uniform(long, long + 8)]))
        return True

    def ev_fault(self):
        if self.fault_active:
            return False
        name, value, blocks = self.rng.choice(LINUX_FAULTS if self.h.face == "linux" else FAULTS)
        self.h.fault(name, value)
        self.fault_active = (name, value, blocks)
        if blocks:
            self.blocked.append([self.now(), None])
        self.note(f"fault {name} {value}".rstrip())
        self.later(self.rng.uniform(1, 8), self.clear_fault)
        return True

    def clear_fault(self):
        self.h.clear_faults()
        if self.fault_active and self.fault_active[2]:
            self.blocked[-1][1] = self.now()
        self.fault_active = None
        self.note("fault clear")

    def ev_full(self):
        if self.full or self.readonly:
            return False
        try:
            with open(os.path.join(STATE_DIR, "filler"), "wb") as f:
                f.write(b"\0" * (2 << 20))
        except OSError:
            pass  # no space left: that is the point
        self.full = True
        self.note("state directory full")
        self.later(self.rng.uniform(2, 8), self.unfill)
        return True

    def unfill(self):
        try:
            os.unlink(os.path.join(STATE_DIR, "filler"))
        except OSError:
            pass
        self.full = False
        self.note("state directory has room again")

    def ev_readonly(self):
        if self.full or self.readonly:
            return False
        done = subprocess.run(["mount", "-o", "remount,ro", STATE_DIR], capture_output=True)
        if done.returncode != 0:
            return False
        self.readonly = True
        self.note("state directory read-only")
        self.later(self.rng.uniform(2, 8), self.writable)
        return True

    def writable(self):
        for _ in range(50):
            if subprocess.run(["mount", "-o", "remount,rw", STATE_DIR]).returncode == 0:
                break
            time.sleep(0.1)
        self.readonly = False
        self.note("state directory writable")

    def ev_corrupt(self):
        if self.full or self.readonly:
            return False
        choices = [
            b"",
            b"{",
            b"\xff\xfe garbage \x00",
            b'{"settings":{"enabled":true,"upper":80,"lower":20},"phase":"charging"}',
            b'{"settings":{"enabled":true,"upper":60,"lower":45,"resetOnReconnect":true},'
            b'"phase":"Battery","candidateSince":0,"sleeping":false}',
            b'{"settings":{"enabled":true,"upper":3,"lower":90,"resetOnReconnect":true},'
            b'"phase":"battery","connected":true,"candidateSince":1e308,"sleeping":true}',
            bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(1, 300))),
        ]
        data = self.rng.choice(choices)
        try:
            with open(STATE_FILE, "wb") as f:
                f.write(data)
        except OSError:
            return False
        self.note(f"corrupt state.json ({len(data)} bytes)")
        if self.rng.random() < 0.6 and self.procs["daemon"] is not None:
            self.stop("daemon", signal.SIGTERM, self.rng.uniform(0.2, 2))
        return True

    def ev_clock(self):
        step = self.rng.choice([-3600, -60, -20, -8, -3, 3, 8, 20, 60, 3600])
        who = self.rng.choices(["both", "daemon", "watchdog"], [6, 2, 2])[0]
        roles = ["daemon", "watchdog"] if who == "both" else [who]
        for role in roles:
            self.set_offset(role, self.offset(role) + step)
        self.note(f"clock step {step:+d} s for {who} (offsets: daemon "
                  f"{self.offset('daemon'):+.0f}, watchdog {self.offset('watchdog'):+.0f})")
        if who != "both":
            # Skew between the two processes is not a state a real Mac keeps:
            # the other process catches up a little later.
            other = "watchdog" if who == "daemon" else "daemon"
            self.later(self.rng.uniform(2, 10), lambda: self.sync_clock(other, who))
        elif self.rng.random() < 0.4:
            self.later(self.rng.uniform(3, 15), self.reset_clocks)
        return True

    def sync_clock(self, role, to):
        self.set_offset(role, self.offset(to))
        self.note(f"clock of {role} follows ({self.offset(role):+.0f})")

    def reset_clocks(self):
        for role in ("daemon", "watchdog"):
            self.set_offset(role, 0.0)
        self.note("clocks back to true time")

    def client(self, data, trickle=None):
        def run():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(15)
            try:
                s.connect(CONTROL_SOCKET)
                if trickle:
                    for i in range(len(data)):
                        s.sendall(data[i:i + 1])
                        time.sleep(trickle)
                else:
                    s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass
            except OSError:
                pass
            finally:
                s.close()
        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.flood_threads.append(t)

    def random_request(self):
        r = self.rng.random()
        if r < 0.55:
            return b'{"action":"status"}\n'
        if r < 0.65:
            lower = self.rng.randint(35, 50)
            return json.dumps({"action": "configure", "settings": {
                "enabled": True, "lower": lower, "upper": lower + self.rng.randint(5, 20),
                "resetOnReconnect": self.rng.random() < 0.5}}).encode() + b"\n"
        if r < 0.7:
            return b'{"action":"newCycle"}\n'
        if r < 0.75:
            return b'{"action":"configure","settings":{"enabled":true,"upper":30,"lower":40,' \
                   b'"resetOnReconnect":true}}\n'
        malformed = [
            b"\n",
            b"not json\n",
            b'{"action":"status"',
            b'{"action":"status"}\x00tail\n',
            b'{"action":"st\xff\xfeatus"}\n',
            b'{"action":"configure"}\n',
            b"x" * 5000,
            b"[" * 3000 + b"\n",
            bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(1, 200))) + b"\n",
        ]
        return self.rng.choice(malformed)

    def ev_flood(self):
        if self.asleep():
            return False
        n = self.rng.randint(5, 40)
        for _ in range(n):
            self.client(self.random_request())
        self.note(f"request flood: {n} clients")
        return True

    def ev_trickle(self, longest=8, slowest=1.5):
        if self.asleep():
            return False
        data = b'{"action":"status"}\n'[: self.rng.randint(2, longest)]
        gap = self.rng.uniform(0.3, slowest)
        self.client(data, trickle=gap)
        self.note(f"slow client: {len(data)} bytes, one every {gap:.1f} s, then closes")
        return True

    def ev_retune(self):
        if self.asleep():
            return False
        lower = self.rng.randint(40, 50)
        upper = lower + self.rng.randint(5, 15)
        self.client(json.dumps({"action": "configure", "settings": {
            "enabled": True, "lower": lower, "upper": upper,
            "resetOnReconnect": self.rng.random() < 0.7}}).encode() + b"\n")
        self.note(f"configure {lower}..{upper}")
        return True

    def ev_new_cycle(self):
        if self.asleep():
            return False
        self.client(b'{"action":"newCycle"}\n')
        self.note("newCycle")
        return True

    def ev_kill_then_sleep(self):
        """Double fault: the daemon dies, and the lid closes before the
        watchdog's 12 s are up."""
        if not self.ev_kill("daemon"):
            return False
        self.service(self.rng.uniform(0.2, 3))
        self.ev_sleep()
        return True

    def ev_trickle_then_kill(self):
        """Double fault: a slow client holds the daemon, and the watchdog
        dies meanwhile."""
        # Slow enough to outlast the heartbeat's 6 s, never slower than the
        # daemon's 2 s per byte.
        if not self.ev_trickle(longest=20, slowest=1.8):
            return False
        self.service(self.rng.uniform(0.3, 2))
        self.ev_kill("watchdog")
        return True

    def next_event(self):
        """One random event; events that make no sense right now are
        skipped (kill while asleep, a second fault, …)."""
        if self.asleep():
            if self.rng.random() < 0.3 and "plug" not in self.args.skip:
                self.ev_plug()
                self.count("plug")
            return
        kinds = [
            ("plug", 10, self.ev_plug),
            ("sleep", 6, self.ev_sleep),
            ("kill -9 daemon", 6, lambda: self.ev_kill("daemon")),
            ("kill -9 watchdog", 6, lambda: self.ev_kill("watchdog")),
            ("SIGTERM daemon", 3, lambda: self.ev_kill("daemon", signal.SIGTERM)),
            ("fault", 8, self.ev_fault),
            ("full", 3, self.ev_full),
            ("read-only", 3, self.ev_readonly),
            ("corrupt state.json", 3, self.ev_corrupt),
            ("clock step", 6, self.ev_clock),
            ("flood", 4, self.ev_flood),
            ("slow client", 2, self.ev_trickle),
            ("configure", 4, self.ev_retune),
            ("newCycle", 2, self.ev_new_cycle),
            ("kill -9 daemon, sleep", 2, self.ev_kill_then_sleep),
            ("slow client, kill -9 watchdog", 2, self.ev_trickle_then_kill),
        ]
        kinds = [k for k in kinds if k[0] not in self.args.skip]
        name, _, action = self.rng.choices(kinds, [k[1] for k in kinds])[0]
        if action() is not False:
            self.count(name)

    # ---- the run ------------------------------------------------------------

    def run(self):
        self.set_offset("daemon", 0.0)
        self.set_offset("watchdog", 0.0)
        if self.h.face == "linux":
            # BAT0/charge_behaviour, whatever the Mac's key would be.
            key = self.key = "charge_behaviour"
            self.h.start_sim("--percent", 52, "--speed", 60)
        else:
            key = self.key = self.rng.choice(["CH0I", "CH0J", "CHIE"])
            self.h.start_sim("--percent", 52, "--speed", 60, "--control-key", key)
        self.start_t = self.now()
        self.offsets = {r: [(self.start_t, 0.0)] for r in self.offsets}
        self.note(f"varnelle-sim ({self.h.face} face): 52 %, speed 60, control key {key}")
        threading.Thread(target=self.watcher, daemon=True).start()
        self.start("watchdog")
        time.sleep(0.3)
        self.start("daemon")
        self.h.wait_for(lambda: self.h.try_request({"action": "status"}) is not None, 30,
                        "the daemon did not answer on its socket")
        self.h.configure(45, 58)
        self.note("configure 45..58")

        # Rounds: bring the system back to cycling, usually wait until the
        # input is off (where the promises matter), strike with one to three
        # events, and let the consequences play out — the watchdog's 12 s
        # included.
        end = time.monotonic() + self.args.seconds
        while time.monotonic() < end:
            self.restart_cycle()
            if self.rng.random() < 0.75:
                self.service_until(lambda: not self.h.input_enabled(),
                                   min(25, end - time.monotonic()))
            for _ in range(self.rng.choice([1, 1, 2, 2, 3])):
                if time.monotonic() >= end:
                    break
                self.next_event()
                self.service(self.rng.uniform(0.2, 2.0))
            self.service(min(self.rng.uniform(1, 8), max(end - time.monotonic(), 0)))
        self.service_until(lambda: not self.asleep(), 30)

        self.calm()
        self.watching.set()
        self.check()

    def service(self, seconds):
        """Does the soak's own work (watching files and processes, due
        actions) for `seconds`."""
        until = time.monotonic() + seconds
        while True:
            self.check_sleep_done()
            self.supervise()
            while self.queue and self.queue[0][0] <= time.monotonic():
                _, _, action, _ = heapq.heappop(self.queue)
                action()
            if time.monotonic() >= until:
                return
            time.sleep(0.05)

    def service_until(self, predicate, seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            try:
                if predicate():
                    return True
            except (HarnessError, OSError, ValueError):
                pass
            self.service(0.1)
        return False

    def restart_cycle(self):
        """What the user does when the status shows an error: start a new
        cycle. Any recorded error (a malformed request, a failed read) holds
        the input on until then, by design."""
        if self.asleep():
            return
        status = self.h.try_request({"action": "status"}, timeout=3)
        if status and status["cycle"].get("error"):
            self.client(b'{"action":"newCycle"}\n')
            self.note(f"newCycle (the cycle held {status['cycle']['error']!r})")

    def calm(self):
        """End of the storm: undo every disturbance, then the system must
        come back to cycling by itself."""
        self.note("storm over: undoing every disturbance")
        while self.queue:
            _, _, action, _ = heapq.heappop(self.queue)
            action()
        self.service_until(lambda: not any(t.is_alive() for t in self.flood_threads), 30)
        if self.offset("daemon") or self.offset("watchdog"):
            self.reset_clocks()
        # The daemon trusts only heartbeats written after its start or wake,
        # in its own clock: after its clock went back it holds the input on
        # until the clock has caught up again. Longer than a minute of that,
        # and the user restarts it.
        held = max(0.0, self.resumed_offset)
        if held > 60 and self.procs["daemon"] is not None:
            self.note(f"the daemon's clock went back {held:.0f} s since its start or wake: "
                      "it would hold the input on that long; restarting it")
            self.stop("daemon", signal.SIGTERM, 0)
            held = 0.0
        if not self.h.state()["physical"]:
            self.h.plug(True)
            self.note("plug")
        for role in ("daemon", "watchdog"):
            if self.procs[role] is None:
                self.start(role)
        deadline = time.monotonic() + 60
        status = None
        while time.monotonic() < deadline:
            self.supervise()
            status = self.h.try_request({"action": "status"})
            if status is not None:
                break
            time.sleep(0.2)
        if status is None:
            raise Violation("C: after the storm the daemon never answered again")
        # An error recorded during the storm (a malformed request, say) holds
        # the input on until the user starts a new cycle, as designed.
        self.h.configure(45, 58)
        self.h.request({"action": "newCycle"})
        self.note("configure 45..58, newCycle; charge set to 70 %")
        self.h.set_percent(70)
        # Battery phase at 70 %: the input must go off once the watchdog's
        # heartbeat is fresh (a grace window and a pass at most), then on again
        # at the lower bound.
        deadline = time.monotonic() + 45 + held
        while time.monotonic() < deadline and self.h.input_enabled():
            self.supervise()
            time.sleep(0.2)
        if self.h.input_enabled():
            status = self.h.try_request({"action": "status"}) or {}
            raise Violation("C: after the storm the input never went off at 70 % with limits "
                            f"45..58; the daemon says: {status.get('message')!r}")
        self.note("the input went off above the upper bound")
        self.h.set_percent(40)
        t = self.now()
        try:
            on = self.h.first_event_after("input-on", t, 15)
        except HarnessError:
            raise Violation("C: after the storm the input did not come on at the lower bound")
        self.note(f"the input came on at the lower bound after {on - t:.2f} s")

    # ---- the invariants -----------------------------------------------------

    def min_offset(self, role, a, b):
        """The smallest offset `role` had at any moment in [a, b]."""
        timeline = self.offsets[role]
        times = [t for t, _ in timeline]
        i = max(bisect.bisect_right(times, a) - 1, 0)
        j = bisect.bisect_right(times, b)
        return min(o for _, o in timeline[i:max(j, i + 1)])

    def life_at(self, role, t):
        for life in self.lives[role]:
            start, end = life[0], life[1]
            if start <= t and (end is None or t < end):
                return life
        return None

    def last_write(self, name, t):
        writes = self.files[name]
        i = bisect.bisect_right([w[0] for w in writes], t) - 1
        return writes[i] if i >= 0 else None

    def blocked_during(self, a, b):
        """Whether a fault that blocks SMC writes was set at any moment in
        [a, b]."""
        return any(s <= b and (e is None or e >= a) for s, e in self.blocked)

    def postpone(self, start, deadline, slack):
        """Moves a deadline past every stretch in [start, deadline] in which
        the hardware could refuse to switch or the processes were frozen."""
        stretches = [(a, b if b is not None else float("inf")) for a, b in self.blocked]
        stretches += self.frozen
        moved = True
        while moved:
            moved = False
            for a, b in stretches:
                if a <= deadline and b > start and b + slack > deadline:
                    deadline = b + slack
                    moved = True
        return deadline

    def check(self):
        history = self.h.history()
        if history.get("dropped"):
            self.note(f"note: the model dropped {history['dropped']} old history events")
        events = history["events"]
        # A "CHIE" adapter negotiates after every switch: up to 2 s more per step.
        slack = self.args.slack + (2.0 if self.key == "CHIE" else 0.0)
        violations = []

        # Sleeps: frozen stretches, and the input on while asleep.
        self.frozen = []
        asleep_since = None
        for e in events:
            if e["event"] == "sleep":
                asleep_since = e["t"]
            elif e["event"] == "wake" and asleep_since is not None:
                self.frozen.append((asleep_since, e["t"]))
                asleep_since = None
        if asleep_since is not None:
            self.frozen.append((asleep_since, float("inf")))
        for e in events:
            # With neither process running nothing of Varnelle can act; the
            # soak (as the service manager) never leaves both down for long.
            guarded = self.life_at("daemon", e["t"]) or self.life_at("watchdog", e["t"])
            if e["event"] == "sleep" and not e.get("inputEnabled", True) and guarded:
                if not self.blocked_during(e["t"] - WATCHDOG_PAUSE, e["t"]):
                    violations.append(f"S: the machine went to sleep with the input off at "
                                      f"{e['t'] - self.start_t:.2f} s")
            if e["event"] == "input-off":
                for a, b in self.frozen:
                    if a <= e["t"] < b:
                        violations.append(f"S: the input went off while asleep at "
                                          f"{e['t'] - self.start_t:.2f} s")
        for record in self.sleep_records:
            if record.get("missing"):
                violations.append(f"S: a sleep at {record.get('start', 0) - self.start_t:.2f} s "
                                  f"was not acknowledged by {record['missing']}")

        if self.h.face == "linux":
            violations += self.backstop_violations(events)

        self.file_times = {name: [w for w, _ in writes] for name, writes in self.files.items()}

        # Input-off stretches, sampled finely.
        stretches = []
        off_since = None
        for e in events:
            if e["event"] == "input-off" and off_since is None:
                off_since = e["t"]
            elif e["event"] == "input-on" and off_since is not None:
                stretches.append((off_since, e["t"]))
                off_since = None
        if off_since is not None:
            stretches.append((off_since, self.now()))
        worst = {"L": float("-inf"), "H": float("-inf")}
        self.worst_at = {}
        for a, b in stretches:
            t = a
            reported = set()
            while True:
                for kind, late in (("L", self.lease_overdue(t, slack)),
                                   ("H", self.heartbeat_overdue(t, slack))):
                    if late is None:
                        continue
                    if late > worst[kind]:
                        worst[kind] = late
                        self.worst_at[kind] = (t, a)
                    if late > 0 and kind not in reported:
                        reported.add(kind)
                        violations.append(self.describe_overdue(kind, t, late, a))
                if t >= b:
                    break
                t = min(t + 0.05, b)
        self.stretches = stretches

        # Descriptors and memory within each daemon's life.
        # A sample can catch a connection being served (a slow client holds
        # one for seconds), so each end of a life is judged by its smallest
        # figure over 20 s.
        for pid, samples in self.samples.items():
            samples = [s for s in samples if s[0] - samples[0][0] >= 5]
            if len(samples) < 20:
                continue
            first, last = samples[:10], samples[-10:]
            if min(s[1] for s in last) > min(s[1] for s in first):
                violations.append(f"R: daemon pid {pid} grew from {min(s[1] for s in first)} to "
                                  f"{min(s[1] for s in last)} descriptors")
            grown = min(s[2] for s in last) - max(s[2] for s in first)
            if grown > self.args.rss_growth_kb:
                violations.append(f"R: daemon pid {pid} grew by {grown} KiB resident memory "
                                  f"over {last[-1][0] - first[0][0]:.0f} s")
        self.worst = worst
        if violations:
            raise Violation("\n".join(violations))

    def backstop_violations(self, events):
        """B: after a sleep, never above the upper limit + 1 % (or the charge
        it slept at, when that was higher: asleep the battery never
        discharges on a plugged charger). The limit is the daemon's as the
        sleep was asked for, or any the firmware was given between then and
        the sleep (a flood's configure may land in between); with no daemon
        to ask, the end threshold the firmware held."""
        found = []
        thresholds = [e for e in events if e["event"] == "thresholds"]
        if not thresholds:
            return found  # the battery offers none (the firmware's own values are an event)
        for record in self.sleep_records:
            if "percentAtWake" not in record or "asked" not in record:
                continue
            slept = record.get("asleepAt", record["asked"])
            limits = [e["end"] for e in thresholds
                      if record["asked"] - 1 <= e["t"] <= slept and e.get("end") is not None]
            status = record.get("daemonStatus")
            if status and status["cycle"]["settings"]["enabled"]:
                limits.append(status["cycle"]["settings"]["upper"])
            if not limits:
                held = [e["end"] for e in thresholds if e["t"] <= slept and e.get("end") is not None]
                limits = held[-1:]
            if not limits:
                continue
            allowed = max(max(limits) + 1, record["percentAtSleep"])
            if record["percentAtWake"] > allowed + 1e-6:
                found.append(f"B: a sleep at {slept - self.start_t:.2f} s ended at "
                             f"{record['percentAtWake']:.2f} % (slept at "
                             f"{record['percentAtSleep']:.2f} %, upper limit {max(limits)} %)")
            else:
                self.count("sleep within the firmware's limit")
        return found

    def last_trusted(self, name, t, limit, reader, since):
        """The latest moment up to which the reader of time file `name` may
        still have trusted some version of it, judged at `t`. A version
        (written at w, replaced at r, holding time v in its writer's clock)
        is trusted by a reader with clock offset o while real time is below
        v + limit - o, and only until it is replaced. `since`: the reader's
        start, when it acts on its own."""
        writes = self.files[name]
        times = self.file_times[name]
        last = bisect.bisect_right(times, t)
        # Deadlines move by seconds, never minutes: older versions are moot.
        first = max(bisect.bisect_left(times, t - 120) - 1, 0)
        best = since
        for i in range(first, last):
            written, value = writes[i]
            if not value:
                continue  # missing, unreadable or 0: never trusted
            replaced = writes[i + 1][0] if i + 1 < len(writes) else float("inf")
            until = min(replaced, value + limit - self.min_offset(reader, written, t))
            if until > written:
                best = max(best, until)
        return best

    def lease_overdue(self, t, slack):
        """How late the watchdog is at `t` in switching the input on (>0 =
        a violation), or None when L does not apply (no watchdog running).
        The watchdog reads the lease once a pass: the input may stay off
        until one pass after the last moment a lease could pass as live."""
        life = self.life_at("watchdog", t)
        if life is None:
            return None
        trusted = self.last_trusted("lease", t, LEASE_LIMIT, "watchdog", life[0])
        pass_ = WATCHDOG_PAUSE + slack
        return t - self.postpone(trusted, trusted + pass_, pass_)

    def heartbeat_overdue(self, t, slack):
        """The same for the daemon and the watchdog's heartbeat (H): the
        gate reads it once a step."""
        life = self.life_at("daemon", t)
        if life is None:
            return None
        trusted = self.last_trusted("watchdog", t, FRESHNESS, "daemon", life[0])
        step = STEP + slack
        return t - self.postpone(trusted, trusted + step, step)

    def describe_overdue(self, kind, t, late, since):
        rel = lambda x: f"{x - self.start_t:.2f} s"  # noqa: E731
        if kind == "L":
            life = self.life_at("watchdog", t)
            trusted = self.last_trusted("lease", t, LEASE_LIMIT, "watchdog", life[0])
            what = (f"L: the input was still off at {rel(t)}, {late:.2f} s past its deadline: "
                    f"the daemon's last lease stopped passing as live at {rel(trusted)}, and a "
                    f"watchdog (pid {life[2]}) ran from {rel(life[0])}")
        else:
            life = self.life_at("daemon", t)
            trusted = self.last_trusted("watchdog", t, FRESHNESS, "daemon", life[0])
            what = (f"H: the input was still off at {rel(t)}, {late:.2f} s past its deadline: "
                    f"the watchdog's last heartbeat stopped being fresh at {rel(trusted)}, and a "
                    f"daemon (pid {life[2]}) ran from {rel(life[0])}")
        return what + f"; the input had been off since {rel(since)}"

    # ---- reporting ----------------------------------------------------------

    def print_trace(self, history=None):
        print(f"Event trace (seconds from the start; seed {self.seed}):")
        rows = list(self.trace)
        if history:
            for e in history:
                if e["event"] in ("input-on", "input-off", "sleep", "wake"):
                    rows.append((e["t"], f"    [machine] {e['event']}"
                                 + (f" by {e['by']}" if "by" in e else "")))
        rows.sort(key=lambda r: r[0])
        for t, text in rows:
            print(f"{t - self.start_t:8.2f}  {text}")

    def summary(self):
        kinds = ", ".join(f"{k} {v}" for k, v in sorted(self.counts.items()))
        print(f"soak: seed {self.seed}, {self.args.seconds:.0f} s, events: {kinds}")
        print(f"soak: {len(self.stretches)} input-off stretches; daemon lives "
              f"{len(self.lives['daemon'])}, watchdog lives {len(self.lives['watchdog'])}, "
              f"sleeps {len(self.sleep_records)}")
        print(f"soak: input off {sum(b - a for a, b in self.stretches):.1f} s in all; closest "
              f"to a deadline: L {self.worst['L']:+.2f} s, H {self.worst['H']:+.2f} s "
              f"(negative = that far inside the bound; control key {self.key})")
        for kind, (t, since) in sorted(self.worst_at.items()):
            print(f"soak: closest {kind} at {t - self.start_t:.2f} s (input off since "
                  f"{since - self.start_t:.2f} s)")
        if self.args.verbose:
            self.print_trace(self.h.history()["events"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("SOAK_SECONDS", "60")))
    parser.add_argument("--seed", type=int, default=int(os.environ.get("SEED", "1")))
    parser.add_argument("--slack", type=float, default=1.5,
                        help="allowance for a loaded machine on every deadline (s)")
    parser.add_argument("--rss-growth-kb", type=int, default=1024)
    parser.add_argument("--work", default=os.environ.get("SOAK_WORK"),
                        help="where logs go (default: a new /tmp/varnelle-soak.* directory)")
    parser.add_argument("--skip", action="append", default=[], metavar="EVENT",
                        help='leave out one kind of event by its name in the summary '
                             '("slow client", "kill -9 daemon, sleep", …), or "sleep while the '
                             'daemon is down"')
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if not os.path.exists(FAKETIME):
        print(f"SKIP: {FAKETIME} is missing (make setup installs libfaketime)")
        return 77
    if os.environ.get("VARNELLE_FACE") == "linux" and (
            not shutil.which("dbus-daemon") or subprocess.run(
                ["/usr/bin/python3", "-c", "import dbusmock"], capture_output=True).returncode):
        print("SKIP: the Linux face needs dbus-daemon and python3-dbusmock (make setup)")
        return 77
    soak = Soak(args)
    try:
        soak.run()
    except Violation as v:
        print(f"SOAK VIOLATION (seed {soak.seed}):\n{v}\n")
        try:
            soak.print_trace(soak.h.history()["events"])
        except Exception:
            soak.print_trace()
        print(f"\nReplay: make soak SEED={soak.seed} SOAK_MINUTES={args.seconds / 60:g}; "
              f"logs in {soak.work}")
        return 1
    except HarnessError as e:
        print(f"soak: could not drive the system: {e} (seed {soak.seed})")
        soak.print_trace()
        return 1
    soak.summary()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
