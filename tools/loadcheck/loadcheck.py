#!/usr/bin/python3
"""Launches the real viewer against the market simulator under Xvfb and reports its first paint
and the memory of its whole process tree.

  tools/loadcheck/loadcheck.py [--build DIR] [--launches 5] [--minutes 5] [--interval 10]
                               [--gui NAME=PATH ...] [--env NAME:VAR=VALUE ...]

First paint is the time from starting the program to the first screen frame in which the page
has drawn the book: the X screen is read every few milliseconds and the frame counts once it
holds at least --book-pixels pixels of the bid colour and as many of the ask colour. Those are
the large best bid and ask prices above the book, which the page writes in the same pass as the
book's rows, so they reach the screen in the same frame; before the first depth update the page
shows dashes there and holds a few dozen such pixels. The first frame in which the page's
background fills most of the window is reported as well ("page"; the book's time when the
page's first frame already holds it).

Memory is the PSS (/proc/PID/smaps_rollup) of the program and every process below it (the
WebKit network and web processes and their sandbox helpers), with its private dirty pages
("dirty": PSS shares a library's pages among every process that maps it, so it falls while
another WebKit program runs on the machine; the tree's own heap and buffers do not), sampled every --interval seconds
for --minutes while the program is connected at depth 50, printed as a trace with the CPU time
the tree has used since the trace began (per second of wall time: the cost of keeping the
window drawn at the simulator's rate).

With more than one --gui (or --env variant), launches alternate between them, so that a busy
machine weighs on each alike; every figure line carries the load average.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
SCREEN = (1024, 640)
BID = bytes.fromhex("00c850")
ASK = bytes.fromhex("dc3232")
PAGE_BG = bytes.fromhex("0e0e0e")


def loadavg():
    return open("/proc/loadavg").read().split()[0]


def children_of():
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = open(f"/proc/{name}/stat").read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        tree.setdefault(ppid, []).append(int(name))
    return tree


def process_tree(pid):
    tree = children_of()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(tree.get(p, []))
    return found


def comm(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return "?"


def memory_kb(pid):
    """PSS and the private dirty pages (heap, stacks, buffers) of one process."""
    pss = dirty = 0
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
            elif line.startswith("Private_Dirty:"):
                dirty = int(line.split()[1])
    except OSError:
        pass
    return pss, dirty


def cpu_by_process(pids):
    """CPU seconds so far of each process of the tree, by name."""
    ticks = {}
    for p in pids:
        try:
            stat = open(f"/proc/{p}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        name = comm(p)
        ticks[name] = ticks.get(name, 0) + int(fields[11]) + int(fields[12])
    return {k: v / os.sysconf("SC_CLK_TCK") for k, v in ticks.items()}


def cpu_seconds(pids):
    return sum(cpu_by_process(pids).values())


def tree_memory(pid):
    by_name, dirty = {}, 0
    for p in process_tree(pid):
        kb, own = memory_kb(p)
        name = comm(p)
        by_name[name] = by_name.get(name, 0) + kb
        dirty += own
    return sum(by_name.values()), dirty, by_name


def stop_tree(proc):
    pids = process_tree(proc.pid)
    for p in reversed(pids):
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 5
    for p in pids:
        while time.monotonic() < deadline and Path(f"/proc/{p}").exists():
            if comm(p) == "?" or open(f"/proc/{p}/stat").read().split(") ")[1][0] == "Z":
                break
            time.sleep(0.05)


class Screen:
    """An Xvfb display of its own and a reader of its frames."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-br", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        # Xvfb may write the number and its newline apart; the pipe stays open until it is gone,
        # or the late newline would end it with SIGPIPE.
        self.ready = r
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 32)
            if not chunk:
                sys.exit("loadcheck: Xvfb did not start")
            number += chunk
        number = number.decode().strip()
        self.name = f":{number}"
        self.display = None
        deadline = time.monotonic() + 10
        while self.display is None and time.monotonic() < deadline:
            self.display = Gdk.Display.open(self.name)
            if self.display is None:
                time.sleep(0.1)
        if self.display is None:
            sys.exit(f"loadcheck: cannot open the Xvfb display {self.name}")
        self.root = self.display.get_default_screen().get_root_window()

    def frame(self):
        pb = Gdk.pixbuf_get_from_window(self.root, 0, 0, *SCREEN)
        return pb.get_pixels()

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        os.close(self.ready)


class Simulator:
    def __init__(self, build, work, rate):
        self.key = f"loadcheck-{os.getpid()}"
        self.proc = subprocess.Popen(
            [str(build / "tools/market-sim/market-sim"), "--quic-port", "0", "--api-key",
             self.key, "--cert-dir", str(work / "certs"), "--rate", str(rate)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"ws=(\d+) wss=(\d+) quic=(\d+) ca=(\S+)", line)
        if not m:
            sys.exit(f"loadcheck: the market simulator did not start: {line!r}")
        self.wss, self.quic, self.ca = m.group(2), m.group(3), m.group(4)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Launcher:
    def __init__(self, screen, sim, work, depth):
        self.screen, self.sim, self.work, self.depth = screen, sim, work, depth
        self.count = 0

    def start(self, binary, extra_env):
        self.count += 1
        home = self.work / f"home{self.count}"
        (home / "config").mkdir(parents=True)
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                   DISPLAY=self.screen.name, TESSEL_EXTRA_CA_FILE=self.sim.ca,
                   DBUS_SESSION_BUS_ADDRESS="disabled:", NO_COLOR="1")
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra_env)
        return subprocess.Popen(
            [binary, "DEMO", "--protocol", "quic", "--remote",
             f"wss://localhost:{self.sim.wss}/api/ws/l2", "--quic-url",
             f"quic://localhost:{self.sim.quic}", "--api-key", self.sim.key, "--depth",
             str(self.depth)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)


def book_drawn(frame, need):
    return frame.count(BID) >= need and frame.count(ASK) >= need


def first_paint(launcher, binary, extra_env, need, timeout=30.0):
    t0 = time.monotonic()
    proc = launcher.start(binary, extra_env)
    page = book = None
    try:
        while time.monotonic() - t0 < timeout and proc.poll() is None:
            frame = launcher.screen.frame()
            now = time.monotonic() - t0
            if page is None and frame.count(PAGE_BG) * 3 > 760 * 400:
                page = now
            if book_drawn(frame, need):
                # The book's rows cover most of the background, so a page drawn with its book
                # in its first frame is seen through the book alone.
                book = now
                page = now if page is None else page
                break
            time.sleep(0.005)
    finally:
        stop_tree(proc)
    return page, book


def memory_trace(launcher, binary, extra_env, need, minutes, interval):
    proc = launcher.start(binary, extra_env)
    t0 = time.monotonic()
    try:
        while not book_drawn(launcher.screen.frame(), need):
            if time.monotonic() - t0 > 60 or proc.poll() is not None:
                sys.exit("loadcheck: the viewer never drew the book")
            time.sleep(0.1)
        start = time.monotonic()
        cpu_parts_start = cpu_by_process(process_tree(proc.pid))
        cpu_start = sum(cpu_parts_start.values())
        trace = []
        while True:
            elapsed = time.monotonic() - start
            total, dirty, by_name = tree_memory(proc.pid)
            cpu = cpu_seconds(process_tree(proc.pid)) - cpu_start
            parts = "  ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(by_name.items()))
            busy = f"{100 * cpu / elapsed:5.1f}%" if elapsed >= 1 else "    -"
            print(f"  t={elapsed:5.0f}s  PSS {total / 1024:6.1f} MB  dirty {dirty / 1024:6.1f} MB  "
                  f"CPU {busy}  [{parts}]  "
                  f"load {loadavg()}", flush=True)
            trace.append(total)
            last_dirty = dirty
            if elapsed >= minutes * 60:
                break
            time.sleep(min(interval, max(0.0, minutes * 60 - elapsed)))
        connected = book_drawn(launcher.screen.frame(), need)
        span = time.monotonic() - start
        parts = cpu_by_process(process_tree(proc.pid))
        cpu = sum(parts.values()) - cpu_start
        print("  CPU by process: " + "  ".join(
            f"{k} {100 * (v - cpu_parts_start.get(k, 0)) / span:.1f}%" for k, v in sorted(parts.items())),
            flush=True)
        return trace, last_dirty, connected, 100 * cpu / span
    finally:
        stop_tree(proc)


def parse_variants(args, build):
    guis = {}
    for g in args.gui or [f"current={build / 'desktop/shell/tessel-gui'}"]:
        name, _, path = g.partition("=")
        guis[name] = (path, {})
    variants = dict(guis)
    for e in args.env or []:
        name, _, assign = e.partition(":")
        var, _, value = assign.partition("=")
        base = next(iter(guis.values()))[0]
        variants.setdefault(name, (base, {}))[1][var] = value
    return variants


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build/release"),
                    help="build tree holding desktop/shell/tessel-gui and tools/market-sim")
    ap.add_argument("--gui", action="append",
                    help="NAME=PATH of a viewer binary to measure (repeat to compare)")
    ap.add_argument("--env", action="append",
                    help="NAME:VAR=VALUE, a variant run with this environment (repeatable)")
    ap.add_argument("--launches", type=int, default=5, help="launches per variant for first paint")
    ap.add_argument("--minutes", type=float, default=5, help="memory trace length (0 skips it)")
    ap.add_argument("--interval", type=float, default=10, help="seconds between PSS samples")
    ap.add_argument("--depth", type=int, default=50)
    ap.add_argument("--rate", type=int, default=400, help="simulator records per second")
    ap.add_argument("--book-pixels", type=int, default=200,
                    help="pixels of each side's colour that mean the book is drawn")
    args = ap.parse_args()
    # A stopped run still ends the programs it started (the finally clauses below).
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    build = Path(args.build)
    variants = parse_variants(args, build)

    with tempfile.TemporaryDirectory(prefix="loadcheck-") as tmp:
        work = Path(tmp)
        screen = Screen()
        sim = Simulator(build, work, args.rate)
        try:
            launcher = Launcher(screen, sim, work, args.depth)
            print(f"loadcheck: simulator at {args.rate}/s, depth {args.depth}, "
                  f"screen {screen.name}, {os.cpu_count()} cores", flush=True)
            paints = {name: [] for name in variants}
            for i in range(args.launches):
                for name, (binary, env) in variants.items():
                    load = loadavg()
                    page, book = first_paint(launcher, binary, env, args.book_pixels)
                    fmt = lambda t: "never" if t is None else f"{t * 1000:.0f} ms"  # noqa: E731
                    print(f"launch {i + 1} {name}: page {fmt(page)}, book {fmt(book)}  "
                          f"load {load}", flush=True)
                    if book is not None:
                        paints[name].append(book)
            for name, times in paints.items():
                if times:
                    print(f"first paint {name}: median {statistics.median(times) * 1000:.0f} ms "
                          f"of {len(times)} (min {min(times) * 1000:.0f}, max "
                          f"{max(times) * 1000:.0f})  load {loadavg()}", flush=True)
            if args.minutes > 0:
                for name, (binary, env) in variants.items():
                    print(f"memory {name}: PSS of the process tree, connected at depth "
                          f"{args.depth}", flush=True)
                    trace, dirty, connected, cpu = memory_trace(launcher, binary, env, args.book_pixels,
                                                    args.minutes, args.interval)
                    tail = trace[len(trace) // 2 :]
                    print(f"memory {name}: last {trace[-1] / 1024:.1f} MB (dirty "
                          f"{dirty / 1024:.1f} MB), max "
                          f"{max(trace) / 1024:.1f} MB, second half spread "
                          f"{(max(tail) - min(tail)) / 1024:.1f} MB, CPU {cpu:.1f}% of one core, "
                          f"book still drawn at the "
                          f"end: {'yes' if connected else 'NO'}", flush=True)
        finally:
            sim.close()
            screen.close()


if __name__ == "__main__":
    main()
