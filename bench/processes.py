#!/usr/bin/env python3
"""Whole-process figures of Varnelle on the simulated machine.

Runs inside private namespaces (bench/run.sh starts it through
tests/harness/run-isolated): varnelle-sim, the recovery watchdog and the daemon as
real processes, and beside each figure the reference it is measured against
in the same run, so that the ratio holds on a busy machine.

The machine shows the face VARNELLE_FACE names: the simulated Mac (mac, the
default: SMC calls over the simulator's socket) or a Linux laptop (linux: the
kernel's power-supply tree on a tmpfs, sleep announced by a mock logind on
the run's own system bus). The floor takes the machine the way the daemon
does, so on either face both pay the same transport.

  memory    daemon and watchdog after 60 s of steady ticking, beside `sleep`
  wakeups   per second of the daemon, the watchdog and the floor (the
            times each was woken to run: voluntary context switches)
  CPU       per control step of the idle daemon, beside varnelle-floor (the
            same hardware calls and file operations in a minimal loop); the
            service's own cost per status request on a line of its own
  syscalls  per steady second of the daemon (one step, and whatever else
            wakes it) and per watchdog pass, with strace -c
  allocs    per steady second of the daemon and per watchdog pass, with
            libvarnelle-alloccount.so preloaded
  latency   request round trips, p50/p99
  clients   10 and 50 clients each asking for the status once a second:
            answered per second, failures, latency
  reactions SIGTERM -> input on (median and maximum of several trials, some
            right after a switch, some at random moments); kill -9 -> input
            on; sleep announced ->
            input on and -> asleep (on the Mac every acknowledgement in; on
            Linux logind's delay lock released); charge at the upper bound
            -> input off (and at the lower -> on), beside the bound each
            must meet

Prints a table; passes or fails on nothing (exit 1 only when a measurement
could not be taken at all). The figures also go to BENCH_OUT (JSON) when
set: the Mac's at the top level (the file is written anew), the Linux face's
under "linux" in the file as the Mac's run left it.
"""

import json
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing of a run is left in the source tree
# tests/harness, on PYTHONPATH from bench/run.sh.
from varnelle_harness import (STATE_DIR, Harness, HarnessError, cpu_ns,  # noqa: E402
                              memory_kb)

STEADY_SECONDS = float(os.environ.get("BENCH_STEADY_SECONDS", "60"))
STRACE_SECONDS = float(os.environ.get("BENCH_STRACE_SECONDS", "20"))
ALLOC_SECONDS = float(os.environ.get("BENCH_ALLOC_SECONDS", "20"))
REQUESTS = int(os.environ.get("BENCH_REQUESTS", "250"))
CLIENT_SECONDS = float(os.environ.get("BENCH_CLIENT_SECONDS", "20"))
SIGTERM_TRIALS = int(os.environ.get("BENCH_SIGTERM_TRIALS", "9"))
FACE = os.environ.get("VARNELLE_FACE") or "mac"
# How often the Linux face's logind looks whether a delay lock still holds
# the sleep back (sim/power_supply_face.h): the resolution of asleepAt there.
INHIBITOR_POLL_MS = 100

rows = []  # (group, figure, value, unit, reference, ratio)
figures = {}


def row(group, name, value, unit, reference="", ratio=""):
    rows.append((group, name, value, unit, reference, ratio))


def fmt(value, digits=1):
    return f"{value:.{digits}f}"


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def wait_message(h, text, seconds=40):
    h.wait_for(lambda: h.request({"action": "status"})["message"] == text, seconds,
               f"the daemon never said {text!r}")


def strace_counts(pid, seconds, out):
    """Counts a running process's system calls for `seconds` with strace -c."""
    proc = subprocess.Popen(["strace", "-c", "-q", "-U", "name,calls,errors", "-o", out,
                             "-p", str(pid)], stderr=subprocess.DEVNULL)
    return proc


def read_strace(proc, out):
    proc.send_signal(signal.SIGINT)
    proc.wait(30)
    calls = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit() and not line.startswith("-"):
                calls[parts[0]] = int(parts[1])
    total = calls.pop("total", sum(calls.values()))
    return total, calls


def floor_note(path):
    """The floor's own line on the machine it took (its standard error)."""
    try:
        with open(path) as f:
            lines = [line.strip() for line in f if line.startswith("varnelle-floor: ")]
    except OSError:
        return ""
    return lines[-1][len("varnelle-floor: "):] if lines else ""


def save_figures(out):
    """The Mac's figures make the file anew; the Linux face's go under
    "linux" beside whatever the file holds."""
    if FACE == "mac":
        data = figures
    else:
        try:
            with open(out) as f:
                data = json.load(f)
        except (OSError, ValueError):
            data = {}
        data[FACE] = figures
    with open(out, "w") as f:
        json.dump(data, f, indent=1)


def alloc_counters(directory, pid):
    path = os.path.join(directory, str(pid))
    with open(path, "rb") as f:
        data = f.read(24)
    return [int.from_bytes(data[i:i + 8], sys.byteorder) for i in (0, 8, 16)]


def wakeups(pid):
    """How many times the process (all its threads) was switched in after it
    gave up the processor: woken from a wait. Involuntary switches are left
    out (a busy machine, not the process)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def clients(h, count, seconds):
    """`count` clients, each asking for the status once a second (at its own
    phase, like `varnelle watch` in as many terminals) for `seconds`; each
    request gets the client's 2 s time-out. Returns (answered, failures,
    latencies in ms, elapsed)."""
    lock = threading.Lock()
    latencies, failures = [], [0]
    end = time.monotonic() + seconds
    rng = random.Random(count)
    phases = [rng.uniform(0, 1) for _ in range(count)]

    def client(phase):
        next_at = time.monotonic() + phase
        while next_at < end:
            time.sleep(max(0.0, next_at - time.monotonic()))
            a = time.perf_counter()
            ok = h.try_request({"action": "status"}, timeout=2.0) is not None
            took = (time.perf_counter() - a) * 1000
            with lock:
                if ok:
                    latencies.append(took)
                else:
                    failures[0] += 1
            next_at += 1.0

    t0 = time.monotonic()
    threads = [threading.Thread(target=client, args=(p,)) for p in phases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return len(latencies), failures[0], latencies, time.monotonic() - t0


def main():
    bin_dir = os.environ.get("VARNELLE_BIN")
    if not bin_dir:
        print("processes.py: VARNELLE_BIN must name the build directory", file=sys.stderr)
        return 1
    work = os.environ.get("BENCH_WORK", "/tmp/varnelle-bench")
    h = Harness(bin_dir, work, face=FACE)
    floor_path = os.path.join(h.bin, "bench", "varnelle-floor")
    preload = os.path.join(h.bin, "bench", "libvarnelle-alloccount.so")

    machine = "a Linux laptop's power-supply tree" if FACE == "linux" else "the simulated Mac"
    print(f"Starting varnelle-sim ({machine}, 60 %), the recovery watchdog and the daemon…",
          flush=True)
    h.start_sim("--percent", 60)
    watchdog = h.start_watchdog()
    time.sleep(0.5)
    daemon = h.start_daemon()
    started = time.monotonic()
    reference = subprocess.Popen(["sleep", "3600"])
    # Automation on, charging towards 80 %: the adapter stays on, nothing is
    # written to the SMC, state.json stays as it is.
    h.configure(40, 80)
    wait_message(h, "Charging to 80%")
    floor_log = os.path.join(work, "floor.log")
    floor = subprocess.Popen([floor_path], stdout=subprocess.DEVNULL, stderr=open(floor_log, "ab"))

    # ---- memory and CPU over the steady window -----------------------------
    time.sleep(5)  # the floor's first steps, page faults and caches
    procs = {"daemon": daemon, "watchdog": watchdog, "floor": floor, "sleep": reference}
    cpu0 = {k: cpu_ns(p.pid) for k, p in procs.items()}
    wake0 = {k: wakeups(p.pid) for k, p in procs.items()}
    t0 = time.monotonic()
    remaining = STEADY_SECONDS - (time.monotonic() - started)
    print(f"Steady ticking for {STEADY_SECONDS:.0f} s…", flush=True)
    time.sleep(max(remaining, 0) + 5)
    elapsed = time.monotonic() - t0
    cpu1 = {k: cpu_ns(p.pid) for k, p in procs.items()}
    wake1 = {k: wakeups(p.pid) for k, p in procs.items()}
    mem = {k: memory_kb(p.pid) for k, p in procs.items()}

    for name in ("daemon", "watchdog", "floor"):
        rss, pss = mem[name]
        row("memory", f"{name} RSS after {STEADY_SECONDS:.0f} s", rss, "KiB",
            f"sleep {mem['sleep'][0]} KiB", fmt(rss / mem["sleep"][0], 2) + "x")
        row("memory", f"{name} PSS after {STEADY_SECONDS:.0f} s", pss, "KiB",
            f"sleep {mem['sleep'][1]} KiB", fmt(pss / mem["sleep"][1], 2) + "x")
    figures["memory_kb"] = mem

    woken = {k: (wake1[k] - wake0[k]) / elapsed for k in procs}
    row("wakeups", "daemon wakeups per second", fmt(woken["daemon"], 2), "/s",
        f"floor {fmt(woken['floor'], 2)} /s", fmt(woken["daemon"] / woken["floor"], 2) + "x")
    row("wakeups", "watchdog wakeups per pass (every 2 s)", fmt(woken["watchdog"] * 2, 2),
        "/pass", f"floor {fmt(woken['floor'], 2)} /s")
    row("wakeups", "floor wakeups per second", fmt(woken["floor"], 2), "/s", "one step a second")
    figures["wakeups_per_s"] = woken

    steps = elapsed  # one control step per second
    daemon_us = (cpu1["daemon"] - cpu0["daemon"]) / 1000 / steps
    floor_us = (cpu1["floor"] - cpu0["floor"]) / 1000 / steps
    watchdog_us = (cpu1["watchdog"] - cpu0["watchdog"]) / 1000 / (elapsed / 2)
    sleep_us = (cpu1["sleep"] - cpu0["sleep"]) / 1000 / steps
    row("cpu", "daemon CPU per control step (idle: all it does)", fmt(daemon_us), "µs",
        f"floor {fmt(floor_us)} µs", fmt(daemon_us / floor_us, 2) + "x")
    row("cpu", "daemon CPU share of one core", fmt(daemon_us / 1e4, 4), "%")
    row("cpu", "watchdog CPU per pass (every 2 s)", fmt(watchdog_us), "µs",
        f"floor {fmt(floor_us)} µs", fmt(watchdog_us / floor_us, 2) + "x")
    row("cpu", "sleep CPU per second (reference)", fmt(sleep_us, 2), "µs")
    figures["cpu_us"] = {"daemon_per_step": daemon_us, "floor_per_step": floor_us,
                         "watchdog_per_pass": watchdog_us, "window_s": elapsed}
    if floor.poll() is not None:
        raise HarnessError(f"varnelle-floor stopped (exit {floor.returncode}): see {floor_log}")
    took = floor_note(floor_log)
    row("cpu", "  the floor's machine", took, "")
    figures["floor_machine"] = took
    h.stop(floor)
    h.stop(reference)

    # ---- system calls ------------------------------------------------------
    print(f"Counting system calls for {STRACE_SECONDS:.0f} s…", flush=True)
    st_d = strace_counts(daemon.pid, STRACE_SECONDS, os.path.join(work, "strace-daemon.txt"))
    st_w = strace_counts(watchdog.pid, STRACE_SECONDS, os.path.join(work, "strace-watchdog.txt"))
    time.sleep(0.5)
    s0 = time.monotonic()
    time.sleep(STRACE_SECONDS)
    total_d, calls_d = read_strace(st_d, os.path.join(work, "strace-daemon.txt"))
    total_w, calls_w = read_strace(st_w, os.path.join(work, "strace-watchdog.txt"))
    window = time.monotonic() - s0
    top = ", ".join(f"{k} {v / window:.1f}" for k, v in
                    sorted(calls_d.items(), key=lambda kv: -kv[1])[:6])
    row("syscalls", "daemon system calls per second", fmt(total_d / window), "calls",
        "1 step + idle work")
    # An idle poll of a polling request service is one epoll_wait, one read
    # of its timer and one accept that finds nobody (none when the service
    # waits on its socket).
    polls = calls_d.get("accept", 0) + calls_d.get("accept4", 0)
    per_step = (total_d - 3 * polls) / window
    row("syscalls", "  of which per control step (idle accepts taken out)", fmt(per_step),
        "calls")
    row("syscalls", "  busiest (per second)", top, "")
    passes = window / 2
    row("syscalls", "watchdog system calls per pass", fmt(total_w / passes), "calls")
    figures["syscalls"] = {"daemon_per_second": total_d / window, "daemon_per_step": per_step,
                           "daemon_calls": {k: v / window for k, v in calls_d.items()},
                           "watchdog_per_pass": total_w / passes}

    # ---- heap allocations --------------------------------------------------
    print(f"Counting heap allocations for {ALLOC_SECONDS:.0f} s (preloaded counter)…",
          flush=True)
    counts_dir = os.path.join(work, "allocs")
    os.makedirs(counts_dir, exist_ok=True)
    env = {"VARNELLE_ALLOCCOUNT_DIR": counts_dir}
    h.stop(daemon)
    h.stop(watchdog)
    watchdog = h.start_watchdog(env=env, preload=preload)
    time.sleep(0.5)
    daemon = h.start_daemon(env=env, preload=preload)
    wait_message(h, "Charging to 80%")
    time.sleep(5)
    a0d, a0w = alloc_counters(counts_dir, daemon.pid), alloc_counters(counts_dir, watchdog.pid)
    a_t0 = time.monotonic()
    time.sleep(ALLOC_SECONDS)
    a1d, a1w = alloc_counters(counts_dir, daemon.pid), alloc_counters(counts_dir, watchdog.pid)
    window = time.monotonic() - a_t0
    row("allocs", "daemon heap allocations per steady second",
        fmt((a1d[0] - a0d[0]) / window), "allocs", "1 step + idle work")
    row("allocs", "  (frees per second; balance after the window)",
        fmt((a1d[2] - a0d[2]) / window), "frees",
        f"{(a1d[0] - a1d[2]) - (a0d[0] - a0d[2]):+d} live")
    row("allocs", "watchdog heap allocations per pass", fmt((a1w[0] - a0w[0]) / (window / 2)),
        "allocs")
    figures["allocs"] = {"daemon_per_second": (a1d[0] - a0d[0]) / window,
                         "watchdog_per_pass": (a1w[0] - a0w[0]) / (window / 2)}
    h.stop(daemon)
    h.stop(watchdog)
    watchdog = h.start_watchdog()
    time.sleep(0.5)
    daemon = h.start_daemon()
    wait_message(h, "Charging to 80%")

    # ---- request latency ---------------------------------------------------
    print(f"Timing {REQUESTS} status requests…", flush=True)
    rng = random.Random(7)
    latencies = []
    c0, l0 = cpu_ns(daemon.pid), time.monotonic()
    for _ in range(REQUESTS):
        time.sleep(rng.uniform(0, 0.25))  # arrivals at every phase of the poll
        a = time.perf_counter()
        h.request({"action": "status"})
        latencies.append((time.perf_counter() - a) * 1000)
    # The service's own cost: what the daemon spent in the window beyond its
    # idle steps, per request.
    service_us = ((cpu_ns(daemon.pid) - c0) / 1000 - daemon_us * (time.monotonic() - l0)) / REQUESTS
    row("cpu", "service CPU per status request (beyond the steps)", fmt(service_us), "µs",
        f"floor step {fmt(floor_us)} µs", fmt(service_us / floor_us, 2) + "x")
    figures["cpu_us"]["service_per_request"] = service_us
    row("latency", "request round trip p50", fmt(percentile(latencies, 50)), "ms")
    row("latency", "request round trip p99", fmt(percentile(latencies, 99)), "ms")
    row("latency", "request round trip max", fmt(max(latencies)), "ms")
    figures["latency_ms"] = {"p50": percentile(latencies, 50), "p99": percentile(latencies, 99),
                             "max": max(latencies), "count": len(latencies)}

    # ---- many clients --------------------------------------------------------
    figures["clients"] = {}
    for count in (10, 50):
        print(f"{count} clients asking once a second for {CLIENT_SECONDS:.0f} s…", flush=True)
        c0, w0 = cpu_ns(daemon.pid), wakeups(daemon.pid)
        answered, failed, lat, took = clients(h, count, CLIENT_SECONDS)
        cpu_share = (cpu_ns(daemon.pid) - c0) / 1e9 / took * 100
        woke = (wakeups(daemon.pid) - w0) / took
        row("clients", f"{count} clients: answered per second", fmt(answered / took), "/s",
            f"asked {count}/s", f"{failed} failed")
        if lat:
            row("clients", f"{count} clients: latency p50 / p99 / max",
                f"{fmt(percentile(lat, 50))} / {fmt(percentile(lat, 99))} / {fmt(max(lat))}",
                "ms")
        row("clients", f"{count} clients: daemon CPU share, wakeups", fmt(cpu_share, 3), "%",
            f"{fmt(woke, 1)} wakeups/s")
        figures["clients"][str(count)] = {
            "answered_per_s": answered / took, "failures": failed, "cpu_share_pct": cpu_share,
            "wakeups_per_s": woke,
            "latency_ms": ({"p50": percentile(lat, 50), "p99": percentile(lat, 99),
                            "max": max(lat)} if lat else None)}

    # ---- reactions ---------------------------------------------------------
    print("Timing reactions…", flush=True)
    ups, downs = [], []
    for _ in range(5):
        h.set_percent(80)
        t = h.model_now()
        ups.append(h.first_event_after("input-off", t, 20) - t)
        time.sleep(0.5)
        h.set_percent(40)
        t = h.model_now()
        downs.append(h.first_event_after("input-on", t, 20) - t)
        time.sleep(0.5)
    row("reaction", "charge at upper bound -> input off (median of 5)",
        fmt(statistics.median(ups), 2), "s", "one step ≤ 1 s", f"max {fmt(max(ups), 2)} s")
    row("reaction", "charge at lower bound -> input on (median of 5)",
        fmt(statistics.median(downs), 2), "s", "one step ≤ 1 s", f"max {fmt(max(downs), 2)} s")

    def go_off():
        h.set_percent(80)
        h.wait_for(lambda: not h.input_enabled(), 40, "the daemon did not switch the input off")

    sleeps, sleep_on = [], []
    for _ in range(3):
        go_off()
        record = h.sleep(2)
        if not record.get("inputEnabledAtSleep", False):
            print("NOTE: the input was off when the machine went to sleep", flush=True)
        sleeps.append((record["asleepAt"] - record["start"]) * 1000)
        # The restore the daemon makes on the notice, from the history; none
        # when the input was on already (the watchdog may have been first).
        on = [t for t in h.events_after("input-on", record["start"]) if t <= record["asleepAt"]]
        if on:
            sleep_on.append((on[0] - record["start"]) * 1000)
        time.sleep(1)
    if sleep_on:
        row("reaction", f"sleep announced -> input on (median of {len(sleep_on)})",
            fmt(statistics.median(sleep_on)), "ms", "before it sleeps",
            f"max {fmt(max(sleep_on))} ms")
    if FACE == "linux":
        row("reaction", "sleep announced -> asleep: delay lock held (median of 3)",
            fmt(statistics.median(sleeps)), "ms", f"logind looks every {INHIBITOR_POLL_MS} ms",
            f"max {fmt(max(sleeps))} ms")
    else:
        row("reaction", "sleep announced -> acknowledged (median of 3)",
            fmt(statistics.median(sleeps)), "ms", "restore+save+step",
            f"max {fmt(max(sleeps))} ms")

    # SIGTERM at several moments: a third right after the daemon switched
    # the input off (while a driver's value may still be settling), the rest
    # at a random moment of the second after it.
    terms, codes = [], set()
    rng = random.Random(11)
    h.stop(daemon)
    for trial in range(SIGTERM_TRIALS):
        daemon = h.start_daemon()
        h.set_percent(80)
        deadline = time.monotonic() + 40
        while h.input_enabled():  # no pause: the switch is seen at once
            if time.monotonic() > deadline:
                raise HarnessError("the daemon did not switch the input off")
        if trial % 3 != 0:
            time.sleep(rng.uniform(0, 1.0))
        t = h.model_now()
        daemon.send_signal(signal.SIGTERM)
        terms.append((h.first_event_after("input-on", t, 20) - t) * 1000)
        codes.add(daemon.wait(20))
    right_after = [v for i, v in enumerate(terms) if i % 3 == 0]
    row("reaction", f"SIGTERM -> input on (median of {len(terms)})",
        fmt(statistics.median(terms)), "ms", f"exit status {sorted(codes)}",
        f"max {fmt(max(terms))} ms")
    row("reaction", f"  of which right after a switch ({len(right_after)})",
        fmt(statistics.median(right_after)), "ms", "", f"max {fmt(max(right_after))} ms")
    term = terms

    daemon = h.start_daemon()
    go_off()
    t = h.model_now()
    daemon.send_signal(signal.SIGKILL)
    daemon.wait(20)
    lease = float(open(os.path.join(STATE_DIR, "lease")).read() or 0)
    killed = h.first_event_after("input-on", t, 40) - t
    row("reaction", "kill -9 of the daemon -> input on (watchdog)", fmt(killed, 2), "s",
        "12 s + one 2 s pass", f"lease age {fmt(t + killed - lease, 2)} s")
    figures["reaction"] = {"upper_off_s": ups, "lower_on_s": downs,
                           "sleep_lock_held_ms" if FACE == "linux" else "sleep_ack_ms": sleeps,
                           "sleep_input_on_ms": sleep_on, "sigterm_on_ms": term,
                           "kill9_on_s": killed}

    h.stop(watchdog)
    h.stop(h.sim_proc)
    h.stop_system_bus()

    # ---- the table ---------------------------------------------------------
    print()
    print(f"{'figure':<52} {'value':>12} {'unit':<7} {'reference':<22} {'ratio':<10}")
    print("-" * 106)
    group = None
    for g, name, value, unit, ref, ratio in rows:
        if g != group and group is not None:
            print()
        group = g
        if unit == "" and ref == "":
            print(f"{name:<52} {value}")
            continue
        print(f"{name:<52} {value!s:>12} {unit:<7} {ref:<22} {ratio:<10}")
    out = os.environ.get("BENCH_OUT")
    if out:
        save_figures(out)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except HarnessError as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(1)
