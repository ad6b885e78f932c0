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

  tools/loadcheck/loadcheck.py --rates 10,400,2000,10000,30000,0 [--minutes 2] [--cpus 0,1]
                               [--gui NAME=PATH ...]

A rate sweep instead: for each simulator rate (0: as fast as the client reads) and each variant in
turn, a fresh simulator and the program (QUIC, depth 50) run under WebKitWebDriver for --minutes
once the book is drawn. The table at the end holds the CPU per process and of the tree, the
tree's PSS and private dirty pages at the start and the end, and what the page counted in
window.__tesselFrameStats(): tape frames per second, the lag from a batch's arrival to the frame
that showed it, and skipped trades per second ("n/a" for a program without those figures). At
rate 0 the simulator is then ended and the drain time is how long the page still showed batches.
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

try:
    import gi
except ImportError:
    # Debian's python3-gi belongs to the system's interpreter; another python3 first in PATH
    # hands the run on to it.
    if sys.executable != "/usr/bin/python3" and Path("/usr/bin/python3").exists():
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
SCREEN = (1024, 640)
BID = bytes.fromhex("00c850")
ASK = bytes.fromhex("ff5c5c")  # the page's --ask-text, the best ask's colour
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
             self.key, "--cert-dir", str(work / "certs"), "--rate", str(rate),
             # A book deeper than the display, so that depth 50 is drawn in full.
             "--levels", "60"],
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


class WebDriverError(Exception):
    pass


class Driven:
    """The program started through WebKitWebDriver, so that the page's figures can be read.

    TESSEL_AUTOMATION=1 is what lets the driver drive the window. The driver runs in a process
    group of its own (under taskset when CPUs are named), and the program is found below it.
    """

    def __init__(self, launcher, binary, extra_env, cpus):
        home = Path(tempfile.mkdtemp(prefix="home", dir=launcher.work))
        (home / "config").mkdir()
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                   DISPLAY=launcher.screen.name, TESSEL_EXTRA_CA_FILE=launcher.sim.ca,
                   DBUS_SESSION_BUS_ADDRESS="disabled:", NO_COLOR="1", TESSEL_AUTOMATION="1")
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra_env)
        port = free_port()
        command = ["WebKitWebDriver", f"--port={port}"]
        if cpus:
            command = ["taskset", "-c", cpus] + command
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        sim = launcher.sim
        args = ["DEMO", "--protocol", "quic", "--remote",
                f"wss://localhost:{sim.wss}/api/ws/l2", "--quic-url", f"quic://localhost:{sim.quic}",
                "--api-key", sim.key, "--depth", str(launcher.depth)]
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        deadline = time.monotonic() + 30
        while self.session is None:
            try:
                self.session = self._raw("POST", "/session", caps)["sessionId"]
            except (OSError, WebDriverError) as e:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    sys.exit(f"loadcheck: no WebDriver session: {e}")
                time.sleep(0.2)

    def _raw(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                return json.load(res)["value"]
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.read().decode(errors='replace')}") from e

    def exec(self, script, *args):
        return self._raw("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": list(args)})

    def frame_stats(self):
        """The page's frame figures, or None for a program whose page keeps none."""
        return self.exec("return typeof window.__tesselFrameStats === 'function'"
                         " ? window.__tesselFrameStats() : null;")

    def gui_pid(self):
        """The program itself: the process below the driver that the tree is measured from."""
        for p in process_tree(self.proc.pid):
            if p != self.proc.pid and comm(p) == "tessel-gui":
                return p
        return None

    def stop(self):
        if self.session is not None:
            try:
                self._raw("DELETE", f"/session/{self.session}", timeout=20)
            except (OSError, WebDriverError):
                pass  # the window may be gone already
            self.session = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and any(
                p != self.proc.pid for p in process_tree(self.proc.pid)):
            time.sleep(0.1)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The kernel cuts a process's name to 15 characters.
CPU_PARTS = (("gui", "tessel-gui"), ("web", "WebKitWebProces"), ("net", "WebKitNetworkPr"))


def cpu_parts(pid):
    by_name = cpu_by_process(process_tree(pid))
    parts = {key: by_name.get(name, 0.0) for key, name in CPU_PARTS}
    parts["tree"] = sum(by_name.values())
    return parts


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def measure_rate(screen, build, work, rate, depth, binary, extra_env, minutes, need, cpus):
    """One run of one variant at one rate; a dict of figures for the table."""
    sim = Simulator(build, work, rate)
    launcher = Launcher(screen, sim, work, depth)
    driven = None
    try:
        driven = Driven(launcher, binary, extra_env, cpus)
        t0 = time.monotonic()
        while not book_drawn(screen.frame(), need):
            if time.monotonic() - t0 > 60 or driven.proc.poll() is not None:
                return {"error": "the viewer never drew the book"}
            time.sleep(0.1)
        pid = driven.gui_pid()
        if pid is None:
            return {"error": "no tessel-gui process below WebKitWebDriver"}
        mem_start = tree_memory(pid)[:2]
        stats_start = driven.frame_stats()
        cpu_start = cpu_parts(pid)
        start = time.monotonic()
        time.sleep(minutes * 60)
        cpu_end = cpu_parts(pid)
        span = time.monotonic() - start
        mem_end = tree_memory(pid)[:2]
        stats_end = driven.frame_stats()
        figures = {
            "cpu": {k: 100 * (cpu_end[k] - cpu_start.get(k, 0.0)) / span for k in cpu_end},
            "mem_start": mem_start, "mem_end": mem_end, "load": loadavg(),
            "book": still_drawn(screen, need),
        }
        if stats_start is not None and stats_end is not None:
            frames = stats_end["frames"] - stats_start["frames"]
            lags = stats_end["lags"][len(stats_end["lags"]) - min(frames, len(stats_end["lags"])):]
            figures["fps"] = frames / span
            figures["skipped"] = (stats_end["skippedTrades"] - stats_start["skippedTrades"]) / span
            figures["lags"] = lags
            figures["lag_window"] = frames
            if rate == 0:
                figures["drain"] = drain_time(driven, sim, stats_end["frames"])
        return figures
    finally:
        if driven is not None:
            driven.stop()
        sim.close()


def still_drawn(screen, need):
    # The best prices' pixel counts depend on their digits, so one frame can fall short of the
    # start's threshold while the book is there: half of it in any frame of two seconds.
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        if book_drawn(screen.frame(), need // 2):
            return True
        time.sleep(0.1)
    return False


def drain_time(driven, sim, frames):
    """Seconds from ending the feed until the page showed the last batch that came before it.

    Later batches (the link's own reports of the lost connection and its retries) are told apart
    by their lag: a sample read at page time NOW with lag L belongs to a batch that arrived at or
    before NOW - L, so once that is past the end of the feed (plus the time between two reads)
    the batch came after it.
    """
    sim.close()
    ended = time.time()
    slack = 0.25
    last = ended
    while time.time() - last < 5 and time.time() - ended < 120:
        time.sleep(0.05)
        got = driven.exec("return [Date.now(), typeof window.__tesselFrameStats === 'function'"
                          " ? window.__tesselFrameStats() : null];")
        now_ms, stats = got
        fresh = stats["frames"] - frames
        frames = stats["frames"]
        if fresh <= 0:
            continue
        lags = stats["lags"][-min(fresh, len(stats["lags"])):]
        if any(now_ms - lag <= (ended + slack) * 1000 for lag in lags):
            last = now_ms / 1000
    return last - ended


def rate_name(rate):
    return "max" if rate == 0 else str(rate)


def print_sweep(results, rates, variants):
    head = (f"{'rate':>6} {'variant':<8} {'gui%':>6} {'web%':>6} {'net%':>6} {'tree%':>6}  "
            f"{'PSS MB start/end':>17} {'dirty MB start/end':>19}  {'fps':>6} "
            f"{'lag ms mean/p50/p99/max':>25} {'skip/s':>8}  load")
    print("\nrate sweep (CPU in % of one core; lag over the window's newest 4096 frames)")
    print(head)
    for rate in rates:
        for name in variants:
            f = results.get((rate, name))
            if f is None or "error" in f:
                print(f"{rate_name(rate):>6} {name:<8} {f['error'] if f else 'not run'}")
                continue
            c = f["cpu"]
            mem = (f"{f['mem_start'][0] / 1024:8.1f}/{f['mem_end'][0] / 1024:<8.1f}"
                   f" {f['mem_start'][1] / 1024:9.1f}/{f['mem_end'][1] / 1024:<9.1f}")
            if "fps" in f and f["lags"]:
                lg = f["lags"]
                page = (f"{f['fps']:6.1f} {statistics.mean(lg):7.1f}/{percentile(lg, 0.5):.0f}/"
                        f"{percentile(lg, 0.99):.0f}/{max(lg):<6.0f} {f['skipped']:8.1f}")
            elif "fps" in f:
                page = f"{f['fps']:6.1f} {'no frames':>25} {f['skipped']:8.1f}"
            else:
                page = f"{'n/a':>6} {'n/a':>25} {'n/a':>8}"
            tail = "" if f["book"] else "  book gone at the end"
            if "drain" in f:
                tail += f"  drain {f['drain']:.1f} s"
            print(f"{rate_name(rate):>6} {name:<8} {c['gui']:6.1f} {c['web']:6.1f} {c['net']:6.1f} "
                  f"{c['tree']:6.1f}  {mem}  {page}  {f['load']}{tail}", flush=True)
    names = list(variants)
    if len(names) == 2:
        old, new = names
        print(f"\nratios {new}/{old} per rate (tree CPU, web CPU, gui CPU, dirty at the end, "
              f"lag p99)")
        for rate in rates:
            a, b = results.get((rate, old)), results.get((rate, new))
            if not a or not b or "error" in a or "error" in b:
                continue
            ratio = lambda x, y: f"{x / y:.2f}" if y else "-"  # noqa: E731
            p99 = ratio(percentile(b["lags"], 0.99), percentile(a["lags"], 0.99)) if (
                a.get("lags") and b.get("lags")) else "n/a"
            print(f"{rate_name(rate):>6}  tree {ratio(b['cpu']['tree'], a['cpu']['tree'])}  "
                  f"web {ratio(b['cpu']['web'], a['cpu']['web'])}  "
                  f"gui {ratio(b['cpu']['gui'], a['cpu']['gui'])}  "
                  f"dirty {ratio(b['mem_end'][1], a['mem_end'][1])}  lag p99 {p99}")
    for name in names:
        base = results.get((10, name))
        if not base or "error" in base:
            continue
        for rate in (30000, 400):
            f = results.get((rate, name))
            if f and "error" not in f and base["cpu"]["tree"]:
                print(f"goal {name}: tree CPU at {rate}/s over 10/s = "
                      f"{f['cpu']['tree'] / base['cpu']['tree']:.2f}")


def rate_sweep(args, build, variants):
    rates = [int(r) for r in args.rates.split(",")]
    with tempfile.TemporaryDirectory(prefix="loadcheck-") as tmp:
        work = Path(tmp)
        screen = Screen()
        results = {}
        try:
            print(f"loadcheck: rate sweep {args.rates}, depth {args.depth}, {args.minutes} min "
                  f"each, screen {screen.name}, {os.cpu_count()} cores"
                  + (f", taskset -c {args.cpus}" if args.cpus else ""), flush=True)
            for rate in rates:
                for name, (binary, env) in variants.items():
                    print(f"rate {rate_name(rate)} {name}: running  load {loadavg()}", flush=True)
                    results[(rate, name)] = measure_rate(
                        screen, build, work, rate, args.depth, binary, env, args.minutes,
                        args.book_pixels, args.cpus)
            print_sweep(results, rates, variants)
        finally:
            screen.close()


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
    ap.add_argument("--minutes", type=float,
                    help="memory trace length (0 skips it; default 5), or each run of a rate "
                    "sweep (default 2)")
    ap.add_argument("--interval", type=float, default=10, help="seconds between PSS samples")
    ap.add_argument("--depth", type=int, default=50)
    ap.add_argument("--rate", type=int, default=400, help="simulator records per second")
    ap.add_argument("--book-pixels", type=int, default=200,
                    help="pixels of each side's colour that mean the book is drawn")
    ap.add_argument("--rates", help="comma-separated simulator rates for a rate sweep (0: as fast "
                    "as the client reads); replaces the first-paint and memory runs")
    ap.add_argument("--cpus", help="run the program under taskset -c CPUS (rate sweep)")
    args = ap.parse_args()
    # A stopped run still ends the programs it started (the finally clauses below).
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    build = Path(args.build)
    variants = parse_variants(args, build)
    if args.minutes is None:
        args.minutes = 2 if args.rates else 5
    if args.rates:
        rate_sweep(args, build, variants)
        return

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
