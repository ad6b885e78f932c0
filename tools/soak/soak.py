#!/usr/bin/python3
"""Runs the real viewer for a long time against the market simulator, with faults on a fixed,
seeded schedule, and checks that it always comes back, that the book it shows at the end is the
market's own, and that its memory, descriptors and threads stay flat.

  tools/soak/soak.py [--build DIR] [--minutes 60] [--transports quic,ws] [--seed 1]
                     [--fault-every 60] [--rate 200] [--depth 10] [--keep]

For each transport in turn (ws is the WebSocket relay over TLS, quic the QUIC relay) a fresh
simulator and the viewer, started through WebKitWebDriver under an Xvfb display of its own,
run for --minutes. Every --fault-every seconds (with a seeded jitter) one fault of the schedule
strikes:

  restart     the relay is killed (SIGKILL) and started again on the same ports 3 s later
  close       the relay closes each connection itself after a few seconds of records, once
              the viewer is live; then it is started again as before
  drop        (QUIC) the relay drops 5 % of its datagrams for 20 s
  stop        the viewer is stopped (SIGSTOP) for 10 s, as a suspended laptop is, then continued
  disconnect  the user presses Disconnect, waits, and presses Connect
  symbol      the user types another symbol and Enter

After each fault the window must be live again (green dot, records per second above zero in the
footer) within the client's reconnect pause plus 2 s of the fault's end. A trace line every
minute gives the tree's PSS and every process's descriptors and threads. At the end the
simulator is frozen (market-sim --book-dump, SIGUSR1) and the book on screen must equal the
simulator's own book at the display depth. Every WARN and ERROR line of the viewer's log is
counted by text (digits folded), and an ERROR line that no fault explains fails the run.

The last lines are a table per transport; the exit status is 0 only if every check passed.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SYMBOLS = ["AAPL", "MSFT", "NVDA", "AMD", "TSLA", "SPY"]
# The clients' pause between attempts (desktop defaults), in seconds.
RECONNECT_PAUSE = {"quic": 3.0, "ws": 5.0}
# ERROR lines that a fault explains: a relay that vanished or closed, a stopped process.
EXPLAINED_ERRORS = re.compile(
    r"(L2 WS error: |connection (lost|refused|reset)|End of file|Connection reset|"
    r"timed out|Broken pipe|stream truncated|closed)",
    re.IGNORECASE)


# ---- processes ----

def children():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def process_tree(pid):
    kids, out, todo = children(), [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def proc_figure(pid, file, key):
    """The number after `key` in /proc/PID/FILE ("Pss:" in smaps_rollup, in kB; "Threads:" in
    status); 0 for a process that is gone."""
    try:
        for line in Path(f"/proc/{pid}/{file}").read_text().splitlines():
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


# The kernel cuts a process's name to 15 characters.
PARTS = (("gui", "tessel-gui"), ("web", "WebKitWebProces"), ("net", "WebKitNetworkPr"))


def sample(root_pid):
    """PSS of the whole tree, and descriptors and threads of each of the viewer's processes."""
    out = {"pss": 0}
    for p in process_tree(root_pid):
        name = comm(p)
        out["pss"] += proc_figure(p, "smaps_rollup", "Pss:")
        for key, full in PARTS:
            if name == full:
                out[f"{key}_fd"] = out.get(f"{key}_fd", 0) + fds(p)
                out[f"{key}_thr"] = out.get(f"{key}_thr", 0) + proc_figure(p, "status", "Threads:")
    return out


def free_port(kind="tcp"):
    import socket

    with socket.socket(socket.AF_INET,
                       socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log(text):
    print(text, flush=True)


# ---- the simulator ----

class Simulator:
    """market-sim on fixed ports, so that a restarted one is where the viewer looks for it."""

    def __init__(self, build, work, rate):
        self.binary = str(build / "tools/market-sim/market-sim")
        self.work, self.rate = work, rate
        self.key = f"soak-{os.getpid()}"
        self.ws, self.wss, self.quic = free_port(), free_port(), free_port("udp")
        self.ca = str(work / "certs/ca.pem")
        self.dump = work / "dump"
        self.proc = None
        self.log = open(work / "market-sim.log", "a")

    def start(self, extra=()):
        command = [self.binary, "--ws-port", str(self.ws), "--wss-port", str(self.wss),
                   "--quic-port", str(self.quic), "--cert-dir", str(self.work / "certs"),
                   "--api-key", self.key, "--rate", str(self.rate), "--book-dump",
                   str(self.dump), *extra]
        for attempt in range(50):
            self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log,
                                         text=True)
            line = self.proc.stdout.readline()
            if line.startswith("market-sim ready"):
                return
            self.proc.wait()
            time.sleep(0.2)  # a port of the last one not free yet
        sys.exit(f"soak: the market simulator did not start: {line!r}")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()

    def freeze_and_dump(self, symbol, generation, timeout=10):
        """Freezes every feed; the book the feed of `symbol` wrote, or None."""
        self.proc.send_signal(signal.SIGUSR1)
        path = self.dump / f"book-{symbol}.json"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                book = json.loads(path.read_text())
                if book.get("generation") == generation:
                    return book
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        return None

    def thaw(self):
        self.proc.send_signal(signal.SIGUSR2)


# ---- the viewer, through WebKitWebDriver ----

class WebDriverError(Exception):
    pass


class Viewer:
    def __init__(self, build, work, display, sim, transport, symbol, depth):
        home = work / "home"
        (home / "config").mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                   DISPLAY=display, TESSEL_EXTRA_CA_FILE=sim.ca,
                   DBUS_SESSION_BUS_ADDRESS="disabled:", NO_COLOR="1", TESSEL_AUTOMATION="1")
        env.pop("WAYLAND_DISPLAY", None)
        self.log_file = work / "viewer.log"
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        args = [symbol, "--protocol", transport, "--remote",
                f"wss://localhost:{sim.wss}/api/ws/l2", "--quic-url",
                f"quic://localhost:{sim.quic}", "--api-key", sim.key, "--depth", str(depth),
                "--log-file", str(self.log_file)]
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": str(build / "desktop/shell/tessel-gui"),
                                         "args": args}}}}
        deadline = time.monotonic() + 60
        while self.session is None:
            try:
                self.session = self._raw("POST", "/session", caps)["sessionId"]
            except (OSError, WebDriverError) as e:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.close()
                    sys.exit(f"soak: no WebDriver session: {e}")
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

    def exec(self, script, *args, timeout=60):
        return self._raw("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": list(args)}, timeout=timeout)

    def element(self, css):
        found = self._raw("POST", f"/session/{self.session}/element",
                          {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self._raw("POST", f"/session/{self.session}/element/{self.element(css)}/click", {})

    def type_symbol(self, symbol):
        field = self.element("#symbol-input")
        self._raw("POST", f"/session/{self.session}/element/{field}/clear", {})
        self._raw("POST", f"/session/{self.session}/element/{field}/value",
                  {"text": symbol + "\ue007"})

    def state(self):
        """What the window says: its dot, status text and footer, or None while it cannot be
        asked (a stopped process)."""
        try:
            return self.exec(
                "const h = document.getElementById('feed-health').textContent;"
                "return {dot: document.getElementById('status-dot').className,"
                " text: document.getElementById('status-text').textContent, health: h,"
                " stale: document.getElementById('main-content').classList.contains('stale'),"
                " symbol: document.getElementById('symbol-input').value};", timeout=5)
        except (OSError, WebDriverError):
            return None

    def book(self):
        """The book on screen: one entry per level, with each side's price and (venue, size)."""
        return self.exec("""
            const levels = [];
            let group = null, colour = null;
            for (const tr of document.querySelectorAll('#book-body tr')) {
                const td = tr.children;
                if (tr.className !== colour) {
                    colour = tr.className;
                    group = {bid: td[2].textContent, ask: td[4].textContent, bids: [], asks: []};
                    levels.push(group);
                }
                if (td[0].textContent) group.bids.push([td[1].textContent, td[0].textContent]);
                if (td[6].textContent) group.asks.push([td[5].textContent, td[6].textContent]);
            }
            return levels;""")

    def gui_pid(self):
        for p in process_tree(self.proc.pid):
            if comm(p) == "tessel-gui":
                return p
        return None

    def close(self):
        if self.session is not None:
            try:
                self._raw("DELETE", f"/session/{self.session}", timeout=20)
            except (OSError, WebDriverError):
                pass
            self.session = None
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def live(state):
    if not state or state["dot"] != "connected" or state["stale"]:
        return False
    m = re.match(r"\s*([\d.]+)/s", state["health"])
    return bool(m) and float(m.group(1)) > 0


def reconnects(state):
    m = re.search(r"reconnects (\d+)", (state or {}).get("health", ""))
    return int(m.group(1)) if m else 0


def wait_live(viewer, limit, reconnected_from=None):
    """Seconds until the window is live, or None if it is not within `limit`. With
    `reconnected_from`, only a connection made since then counts: the count of reconnects the
    footer shows must have grown past it (the old connection's figures may still look live
    for a moment after the relay went)."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        state = viewer.state()
        if live(state) and (reconnected_from is None or reconnects(state) > reconnected_from):
            return time.monotonic() - t0
        time.sleep(0.2)
    return None


def wait_not_live(viewer, limit):
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        if not live(viewer.state()):
            return True
        time.sleep(0.1)
    return False


# ---- the book check ----

def price_text(v):
    return f"{v:.2f}" if v >= 1 else f"{v:.4f}"


def market_levels(rows, depth):
    """The simulator's rows of one side, best first, as the window groups them by price."""
    levels = []
    for price, size, venue in rows:
        key = round(price * 10000)
        if not levels or levels[-1][0] != key:
            if len(levels) == depth:
                break
            levels.append((key, price_text(price), []))
        levels[-1][2].append((venue or "L1", str(size)))
    return [(text, sorted(entries)) for _, text, entries in levels]


def screen_levels(book, side):
    out = []
    for level in book:
        price = level["bid" if side == "bids" else "ask"]
        if price:
            out.append((price, sorted(tuple(e) for e in level[side])))
    return out


def compare_books(dump, book, depth):
    problems = []
    for side in ("bids", "asks"):
        want = market_levels(dump[side], depth)
        got = screen_levels(book, side)
        if want != got:
            for i in range(max(len(want), len(got))):
                w = want[i] if i < len(want) else None
                g = got[i] if i < len(got) else None
                if w != g:
                    problems.append(f"{side} level {i + 1}: market {w}, window {g}")
                    break
    return problems


# ---- the run of one transport ----

def fold(text):
    return re.sub(r"\d+", "N", text)


def count_log(path):
    warn, error = Counter(), Counter()
    try:
        lines = Path(path).read_text(errors="replace").splitlines()
    except OSError:
        lines = []
    for line in lines:
        m = re.match(r"\S+\s+(warning|error|critical)\s+(\S+):\s?(.*)", line)
        if not m:
            continue
        key = f"{m.group(2)}: {fold(m.group(3))}"
        (warn if m.group(1) == "warning" else error)[key] += 1
    return warn, error


def slope_per_hour(points):
    """Least-squares slope of (seconds, value) points, per hour."""
    if len(points) < 2:
        return 0.0
    n = len(points)
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    den = sum((t - mx) ** 2 for t, _ in points)
    if den == 0:
        return 0.0
    return 3600 * sum((t - mx) * (v - my) for t, v in points) / den


class Run:
    def __init__(self, args, transport, build, work, display):
        self.args, self.transport = args, transport
        self.rng = random.Random(f"{args.seed}-{transport}")
        self.sim = Simulator(build, work, args.rate)
        self.sim.start()
        self.symbol = SYMBOLS[0]
        self.viewer = Viewer(build, work, display, self.sim, transport, self.symbol, args.depth)
        self.bound = RECONNECT_PAUSE[transport] + 2.0
        self.results = []  # (fault, recovery seconds or None)
        self.samples = []  # (seconds, sample)
        self.generation = 0
        self.start = time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.start

    def record(self, fault, recovery, note=""):
        ok = recovery is not None and recovery <= self.bound
        self.results.append((fault, recovery, ok))
        shown = "never" if recovery is None else f"{recovery:.1f} s"
        log(f"  [{self.transport} {self.elapsed() / 60:5.1f} min] {fault:<10} live again after "
            f"{shown}{'' if ok else '  FAIL'}{note}")

    # Each fault returns the time from its end until the window is live again.
    def fault_restart(self, extra=()):
        before = reconnects(self.viewer.state())
        self.sim.kill()
        time.sleep(3)
        self.sim.start(extra)
        return wait_live(self.viewer, 60, before)

    def fault_close(self):
        # Each connection ends after about 3 s of records, closed by the relay itself.
        self.fault_restart(["--close-after", str(int(self.args.rate * 3))])
        if not wait_not_live(self.viewer, 30):
            return None
        recovery = wait_live(self.viewer, 60)
        again = self.fault_restart()
        return None if recovery is None or again is None else max(recovery, again)

    def fault_drop(self):
        self.fault_restart(["--drop-datagrams", "5"])
        # Lost datagrams leave the book wrong until the next connection: they must not stop the
        # feed meanwhile.
        stalls = 0
        for _ in range(20):
            time.sleep(1)
            stalls += not live(self.viewer.state())
        recovery = self.fault_restart()
        return None if stalls > 2 else recovery

    def fault_stop(self):
        pid = self.viewer.gui_pid()
        os.kill(pid, signal.SIGSTOP)
        time.sleep(10)
        os.kill(pid, signal.SIGCONT)
        return wait_live(self.viewer, 60)

    def fault_disconnect(self):
        self.viewer.click("#connect-btn")
        time.sleep(1)
        state = self.viewer.state()
        if not state or state["dot"] != "disconnected" or live(state):
            log(f"    after Disconnect the window said {state}")
            return None
        time.sleep(self.rng.uniform(0.5, 3))
        self.viewer.click("#connect-btn")
        return wait_live(self.viewer, 60)

    def fault_symbol(self):
        self.symbol = self.rng.choice([s for s in SYMBOLS if s != self.symbol])
        self.viewer.type_symbol(self.symbol)
        recovery = wait_live(self.viewer, 60)
        state = self.viewer.state()
        if state and state["symbol"] != self.symbol:
            log(f"    the symbol field says {state['symbol']}, not {self.symbol}")
            return None
        return recovery

    def take_sample(self):
        s = sample(self.viewer.proc.pid)
        self.samples.append((self.elapsed(), s))
        state = self.viewer.state() or {}
        log(f"  [{self.transport} {self.elapsed() / 60:5.1f} min] PSS {s['pss'] / 1024:6.1f} MB  "
            f"fds gui/web/net {s.get('gui_fd', 0)}/{s.get('web_fd', 0)}/{s.get('net_fd', 0)}  "
            f"threads {s.get('gui_thr', 0)}/{s.get('web_thr', 0)}/{s.get('net_thr', 0)}  "
            f"{state.get('text', '?')} · {state.get('health', '')}")

    def run(self):
        first = wait_live(self.viewer, 60)
        self.record("start", first)
        kinds = ["restart", "close", "stop", "disconnect", "symbol"]
        if self.transport == "quic":
            kinds.append("drop")
        end = self.start + self.args.minutes * 60
        next_sample = time.monotonic()
        next_fault = time.monotonic() + self.args.fault_every * self.rng.uniform(0.5, 1.0)
        order = []
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_sample:
                self.take_sample()
                next_sample = now + 60
            if now >= next_fault and end - now > 45:
                if not order:
                    order = kinds[:]
                    self.rng.shuffle(order)
                kind = order.pop()
                self.record(kind, getattr(self, f"fault_{kind}")())
                next_fault = time.monotonic() + self.args.fault_every * self.rng.uniform(0.7, 1.3)
            time.sleep(0.5)
        self.take_sample()
        return self.final_check()

    def final_check(self):
        if wait_live(self.viewer, 30) is None:
            return ["the window is not live at the end"]
        time.sleep(2)
        self.generation += 1
        dump = self.sim.freeze_and_dump(self.symbol, self.generation)
        if dump is None:
            return [f"the simulator wrote no book for {self.symbol}"]
        # The last records reach the window on its next depth update and frame.
        time.sleep(3)
        book = self.viewer.book()
        self.sim.thaw()
        return compare_books(dump, book, self.args.depth)

    def close(self):
        self.viewer.close()
        self.sim.stop()


def summarize(transport, run, book_problems, minutes):
    failures = []
    faults = Counter(f for f, _, _ in run.results)
    slow = [(f, r) for f, r, ok in run.results if not ok]
    worst = max((r for _, r, _ in run.results if r is not None), default=0.0)
    # Memory and handles once warm: from the second sample on (the first minute fills caches).
    # They are reported, not judged: a sample may catch a short-lived worker thread, and only a
    # long run tells growth from warm-up.
    warm = run.samples[1:] if len(run.samples) > 2 else run.samples
    pss = slope_per_hour([(t, s["pss"] / 1024) for t, s in warm])
    growth = {}
    for key in ("gui_fd", "web_fd", "net_fd", "gui_thr", "web_thr", "net_thr"):
        values = [s.get(key, 0) for _, s in warm]
        growth[key] = (values[-1] - values[0]) if values else 0
    warn, error = count_log(run.viewer.log_file)
    unexplained = {k: n for k, n in error.items() if not EXPLAINED_ERRORS.search(k)}

    log("")
    log(f"=== soak {transport}: {minutes:g} min, {sum(faults.values()) - 1} faults "
        f"({', '.join(f'{k} {n}' for k, n in sorted(faults.items()) if k != 'start')})")
    log(f"  recovery: worst {worst:.1f} s (bound {run.bound:.0f} s); over the bound or never: "
        f"{len(slow)}")
    log(f"  book at the end: {'equal to the market' if not book_problems else 'DIFFERENT'}")
    for p in book_problems:
        log(f"    {p}")
    log(f"  PSS slope once warm: {pss:+.1f} MB/hour; descriptors gui/web/net "
        f"{growth['gui_fd']:+d}/{growth['web_fd']:+d}/{growth['net_fd']:+d}, threads "
        f"{growth['gui_thr']:+d}/{growth['web_thr']:+d}/{growth['net_thr']:+d} from the first "
        "warm sample to the last")
    log(f"  log: {sum(warn.values())} WARN, {sum(error.values())} ERROR "
        f"({sum(unexplained.values())} that no fault explains)")
    for text, n in warn.most_common():
        log(f"    WARN  {n:5d}  {text[:150]}")
    for text, n in error.most_common():
        log(f"    ERROR {n:5d}  {text[:150]}{'' if text not in unexplained else '  UNEXPLAINED'}")
    if slow:
        failures.append(f"{len(slow)} faults without a recovery within the bound")
    if book_problems:
        failures.append("the book on screen is not the market's")
    if unexplained:
        failures.append("ERROR lines that no fault explains")
    return failures


def start_display():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 32)
        if not chunk:
            sys.exit("soak: Xvfb did not start")
        number += chunk
    return proc, r, f":{number.decode().strip()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build/release"))
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--transports", default="quic,ws")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fault-every", type=float, default=60,
                        help="seconds between faults, on average")
    parser.add_argument("--rate", type=float, default=200, help="simulator records per second")
    parser.add_argument("--depth", type=int, default=10)
    parser.add_argument("--keep", action="store_true", help="keep the work folder and its logs")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    transports = [t for t in args.transports.split(",") if t]
    for t in transports:
        if t not in RECONNECT_PAUSE:
            sys.exit(f"soak: unknown transport {t} (quic, ws)")
    for tool in ("Xvfb", "WebKitWebDriver"):
        if shutil.which(tool) is None:
            sys.exit(f"soak: {tool} is missing (scripts/setup installs it)")

    work_root = Path(tempfile.mkdtemp(prefix="tessel-soak-"))
    display_proc, display_fd, display = start_display()
    failed = {}
    try:
        for transport in transports:
            work = work_root / transport
            work.mkdir()
            log(f"=== soak {transport}: {args.minutes:g} min, a fault about every "
                f"{args.fault_every:g} s, seed {args.seed}, work in {work}")
            run = Run(args, transport, build, work, display)
            try:
                problems = run.run()
            finally:
                run.close()
            failed[transport] = summarize(transport, run, problems, args.minutes)
    finally:
        display_proc.terminate()
        display_proc.wait()
        os.close(display_fd)
        if not args.keep:
            shutil.rmtree(work_root, ignore_errors=True)
    log("")
    for transport, failures in failed.items():
        log(f"soak {transport}: {'passed' if not failures else 'FAILED: ' + '; '.join(failures)}")
    sys.exit(0 if all(not f for f in failed.values()) else 1)


if __name__ == "__main__":
    main()
