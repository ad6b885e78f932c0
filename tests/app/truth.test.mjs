// The window tells the truth about the feed, in the real program against the real simulator:
// every failure shows its reason and never a green dot, a lost relay shows as reconnecting with
// the data dimmed and comes back as a fresh book, a quiet feed is marked stale, a replay that
// ends says so and stays ended, the footer counts what the feed really does, and every text is
// readable and whole at the window's widths. Screenshots of each state go to $TESSEL_ARTIFACTS.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { layoutFaults, measureContrast, measureLayout } from "../page/support/readability.js";
import { startMarketSim } from "./market-sim.mjs";
import { App } from "./webdriver.mjs";
import { flowing, markRows, tail, view, waitView } from "./view.mjs";

const artifacts = process.env.TESSEL_ARTIFACTS ?? "artifacts";
const recording = fileURLToPath(new URL("../fixtures/recordings/sample.tsrec", import.meta.url));
const ELLIPSIS = "\u2026";

before(() => mkdirSync(artifacts, { recursive: true }));

const shot = (app, name) => app.screenshot(join(artifacts, `truth-${name}.png`));

function viewerArgs(sim, { protocol = "quic", symbol = "aapl", key = "sim-key", quicUrl, remote } = {}) {
  return [
    symbol,
    "--protocol", protocol,
    "--remote", remote ?? `wss://localhost:${sim.wss}/api/ws/l2`,
    "--quic-url", quicUrl ?? `quic://localhost:${sim.quic}`,
    "--api-key", key,
  ];
}

async function openViewer(sim, options = {}, env = { TESSEL_EXTRA_CA_FILE: sim.ca }) {
  const app = await App.start({ args: viewerArgs(sim, options), env });
  await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v"), "the page");
  return app;
}

// The footer's figures: "412/s · 0.2 ms · gaps 0 · drops 0", " · reconnects N" after a reconnect.
function footerFigures(text) {
  const m = /^(\d+)\/s \u00b7 (--|\d+(?:\.\d)?) ms \u00b7 gaps (\d+) \u00b7 drops (\d+)(?: \u00b7 reconnects (\d+))?$/.exec(text);
  if (!m) return null;
  return { rate: Number(m[1]), rtt: m[2], gaps: Number(m[3]), drops: Number(m[4]), reconnects: Number(m[5] ?? 0) };
}

const contrastFaults = (results, min = 4.5) =>
  results.filter((r) => r.ratio < min).map((r) => `${r.what} "${r.text}" ${r.ratio.toFixed(2)}:1 (rgb ${r.fg} on rgb ${r.bg})`);

const measure = (app, fn, arg) => app.exec(`return (${fn.toString()})(arguments[0]);`, arg);

async function typeSymbol(app, symbol) {
  const input = await app.find("#symbol-input");
  await app.cmd("POST", `/element/${input}/clear`, {});
  await app.cmd("POST", `/element/${input}/value`, { text: `${symbol}\uE007` });
}

describe("each failure shows its reason and no green dot", () => {
  let sim;
  before(async () => {
    sim = await startMarketSim(200);
  });
  after(() => sim?.stop());

  const retrying = (reason) => new RegExp(`^Reconnecting${ELLIPSIS} \\(attempt \\d+\\): ${reason}$`);
  const listening = "nothing listening at (localhost|127\\.0\\.0\\.1|\\[::1\\]):1";
  // name (of the screenshot), title, the viewer's settings, the text and the dot it must show.
  const cases = [
    { name: "quic-key-refused", title: "over quic, a wrong API key",
      protocol: "quic", key: "not-the-key-4d1f", text: retrying("API key refused by the relay"), dot: "disconnected" },
    { name: "ws-key-refused", title: "over ws, a wrong API key",
      protocol: "ws", key: "not-the-key-4d1f", text: retrying("API key refused by the relay"), dot: "disconnected" },
    { name: "quic-untrusted", title: "over quic, a certificate no trusted CA signed",
      protocol: "quic", trusted: false, text: retrying("certificate not trusted: .+"), dot: "disconnected" },
    { name: "ws-untrusted", title: "over ws, a certificate no trusted CA signed",
      protocol: "ws", trusted: false, text: retrying("certificate not trusted: .+"), dot: "disconnected" },
    { name: "quic-host-not-found", title: "over quic, a host that does not resolve",
      protocol: "quic", quicUrl: "quic://nosuch.invalid:4433", text: retrying("host not found: nosuch\\.invalid"), dot: "waiting" },
    { name: "ws-host-not-found", title: "over ws, a host that does not resolve",
      protocol: "ws", remote: "wss://nosuch.invalid:4433/api/ws/l2", text: retrying("host not found: nosuch\\.invalid"), dot: "waiting" },
    { name: "quic-nothing-listening", title: "over quic, a port nothing listens on",
      protocol: "quic", quicUrl: "quic://localhost:1", text: retrying(listening), dot: "waiting" },
    { name: "ws-nothing-listening", title: "over ws, a port nothing listens on",
      protocol: "ws", remote: "wss://localhost:1/api/ws/l2", text: retrying(listening), dot: "waiting" },
    { name: "quic-no-port", title: "over quic, a URL without a port",
      protocol: "quic", quicUrl: "quic://", text: /^URL has no port$/, dot: "disconnected" },
  ];

  for (const c of cases) {
    test(c.title, async () => {
      const env = c.trusted === false ? { TESSEL_EXTRA_CA_FILE: undefined } : { TESSEL_EXTRA_CA_FILE: sim.ca };
      const app = await openViewer(sim, c, env);
      try {
        const seen = [];
        // The screenshot shows what the window says, the reason or not.
        const shown = await waitView(app, (v) => c.text.test(v.text), `the reason ${c.text}`, 30000, seen)
          .finally(() => shot(app, `failure-${c.name}`));
        assert.equal(shown.dot, c.dot, `dot while "${shown.text}"`);
        assert.equal(shown.title, shown.text, "the full text is the status tooltip");
        // Watched a little longer, over the next attempt: never green, never a book.
        const until = Date.now() + 4000;
        while (Date.now() < until) {
          seen.push(await view(app));
          await sleep(200);
        }
        assert.deepEqual(seen.filter((v) => v.dot === "connected").map((v) => v.text), [], "a green dot");
        assert.deepEqual(seen.filter((v) => v.rows > 0 || v.bid !== "--").map((v) => v.text), [], "a book");
        assert.deepEqual(contrastFaults(await measure(app, measureContrast, "#toolbar")), []);
        const log = app.output.join("");
        assert.ok(!log.includes(c.key ?? "sim-key"), "the API key is in the log");
        // The reason is read in the toolbar, not only in its tooltip.
        assert.ok(shown.whole, `"${shown.text}" is cut at the window's default width`);
      } finally {
        await app.stop();
      }
    });
  }
});

describe("a relay that goes away", () => {
  const certs = mkdtempSync(join(tmpdir(), "tessel-truth-"));
  let sim;
  let running = false;
  // The relay where the viewer expects it: the same ports and certificate folder each time.
  const startRelay = async () => {
    const ports = sim ? ["--ws-port", sim.ws, "--wss-port", sim.wss, "--quic-port", sim.quic] : [];
    sim = await startMarketSim(200, ["--cert-dir", certs, ...ports]);
    running = true;
  };
  const killRelay = async () => {
    running = false;
    await sim.kill();
  };
  // Each test starts with a relay, whatever the one before it left.
  beforeEach(async () => {
    if (!running) await startRelay();
  });
  after(() => sim?.stop());

  for (const protocol of ["quic", "ws"]) {
    test(`over ${protocol}, killed mid-session it shows reconnecting, then a fresh book once back`, async () => {
      const app = await openViewer(sim, { protocol });
      try {
        await waitView(app, (v) => flowing(v) && v.tape > 0, "the live book", 30000);
        await markRows(app);
        await killRelay();
        // A relay that is gone falls silent first: the data is dimmed long before the QUIC
        // idle time-out (30 s) ends the connection.
        await waitView(app, (v) => v.stale && v.dot === "waiting", "the data dimmed", 15000);
        const lost = await waitView(app, (v) => v.text.startsWith(`Reconnecting${ELLIPSIS} (attempt `), "Reconnecting", 45000);
        assert.equal(lost.dot, "waiting");
        assert.equal(lost.stale, true, "the data is dimmed while the link is lost");
        shot(app, `reconnecting-${protocol}`);
        // The next attempt drops the lost connection's figures.
        const cleared = await waitView(app, (v) => v.rows === 0 && v.tape === 0, "the book cleared", 20000);
        assert.equal(cleared.stale, true);
        assert.deepEqual([cleared.bid, cleared.ask, cleared.spread, cleared.company], ["--", "--", "--", ""]);
        // Still nothing of a book a little later, when the backend has drawn the emptied one.
        const down = [cleared];
        const until = Date.now() + 2000;
        while (Date.now() < until) {
          down.push(await view(app));
          await sleep(200);
        }
        assert.deepEqual(down.filter((v) => v.rows > 0 || v.tape > 0 || v.bid !== "--"), []);

        await startRelay();
        const back = await waitView(app, (v) => flowing(v) && v.tape > 0, "the fresh book", 40000);
        assert.equal(back.marked, 0, "a row of the lost connection is on screen");
        await waitView(app, (v) => (footerFigures(v.footer)?.reconnects ?? 0) > 0, "the reconnect counted", 5000);
        const figures = down.find((v) => !v.stats.every((x) => x === "--"));
        assert.equal(figures, undefined, `statistics of no book: ${figures?.stats}`);
      } finally {
        await app.stop();
      }
    });
  }

  test("a symbol switched while the relay is down shows dashes, never the old book", async () => {
    // Over WebSocket, where a relay that is gone is noticed at once.
    const app = await openViewer(sim, { protocol: "ws", symbol: "aapl" });
    try {
      await waitView(app, (v) => flowing(v) && v.tape > 0 && v.company !== "", "the live book", 30000);
      await killRelay();
      await waitView(app, (v) => v.text.startsWith(`Reconnecting${ELLIPSIS}`), "Reconnecting");
      await typeSymbol(app, "msft");
      // Over more than one attempt and its pause.
      const seen = [];
      await waitView(app, (v) => v.text.startsWith(`Reconnecting${ELLIPSIS} (attempt 2)`), "a failed attempt for MSFT", 20000, seen);
      const until = Date.now() + 4000;
      while (Date.now() < until) {
        seen.push(await view(app));
        await sleep(200);
      }
      shot(app, "switched-while-down");
      const dashes = { rows: 0, tape: 0, bid: "--", ask: "--", spread: "--", company: "", dot: false };
      const shown = seen.map((v) => ({ ...v, dot: v.dot === "connected" }));
      for (const v of shown) {
        assert.deepEqual(Object.fromEntries(Object.keys(dashes).map((k) => [k, v[k]])), dashes, `while "${v.text}"`);
      }
      assert.equal(await app.exec("return document.getElementById('symbol-input').value;"), "MSFT");

      await startRelay();
      const back = await waitView(app, (v) => flowing(v) && v.company !== "", "the MSFT book", 40000);
      assert.match(back.company, /MSFT/);
      assert.doesNotMatch(back.company, /AAPL/);
      const figures = shown.find((v) => !v.stats.every((x) => x === "--"));
      assert.equal(figures, undefined, `statistics of no book: ${figures?.stats}`);
    } finally {
      await app.stop();
    }
  });
});

describe("a feed that falls quiet", () => {
  const quiet = /^No market data for (\d+) s$/;

  test("a stalled feed is marked stale and the count goes up", async () => {
    const sim = await startMarketSim(200, ["--stall-after", "200"]);
    const app = await openViewer(sim);
    try {
      await waitView(app, (v) => v.rows > 0 && v.bid !== "--", "the book", 30000);
      const first = await waitView(app, (v) => quiet.test(v.text), "No market data", 20000);
      assert.equal(first.dot, "waiting");
      assert.equal(first.stale, true);
      assert.ok(first.rows > 0, "the stale book stays on screen, dimmed");
      shot(app, "stale");
      const n = Number(quiet.exec(first.text)[1]);
      assert.ok(n >= 5, first.text);
      const later = await waitView(app, (v) => Number(quiet.exec(v.text)?.[1]) > n, "the count going up", 5000);
      assert.equal(later.stale, true);
    } finally {
      await app.stop();
      sim.stop();
    }
  });

  test("a paused feed is marked stale and live again when records resume", async () => {
    const sim = await startMarketSim(200, ["--pause-after", "200", "--pause-seconds", "8"]);
    const app = await openViewer(sim, { protocol: "ws" });
    try {
      await waitView(app, (v) => v.rows > 0 && v.bid !== "--", "the book", 30000);
      const stale = await waitView(app, (v) => quiet.test(v.text), "No market data", 20000);
      assert.equal(stale.dot, "waiting");
      assert.equal(stale.stale, true);
      await waitView(app, flowing, "live again", 20000);
      await waitView(app, (v) => (footerFigures(v.footer)?.rate ?? 0) > 0 && flowing(v), "records counted again", 5000);
    } finally {
      await app.stop();
      sim.stop();
    }
  });
});

describe("a replay that ends", () => {
  let sim;
  // Each subscriber gets the replay from its start: one relay serves both tests. The sample is a
  // minute of the simulator: three seconds at 20 times its speed.
  before(async () => {
    sim = await startMarketSim(200, ["--replay", recording, "--speed", "20"]);
  });
  after(() => sim?.stop());

  // QUIC is watched past the relay's idle time-out (30 s), WebSocket past its reconnect pause.
  for (const [protocol, watchMs] of [["quic", 35000], ["ws", 8000]]) {
    test(`over ${protocol}, "Replay ended" stays and nothing starts again`, async () => {
      const app = await openViewer(sim, { protocol, symbol: "DEMO" });
      try {
        const seen = [];
        await waitView(app, (v) => v.tape > 0, "the replay's tape", 30000, seen);
        const ended = await waitView(app, (v) => v.text === "Replay ended", "Replay ended", 30000, seen);
        assert.equal(ended.dot, "disconnected");
        shot(app, `replay-ended-${protocol}`);
        // The same tape and the same text all along.
        const until = Date.now() + watchMs;
        const after = [];
        while (Date.now() < until) {
          after.push(await view(app));
          await sleep(500);
        }
        const settled = after.at(-1);
        assert.equal(settled.text, "Replay ended");
        assert.equal(settled.button, "Connect");
        for (const v of after) {
          assert.equal(v.text, "Replay ended");
          assert.notEqual(v.dot, "connected");
          assert.equal(v.tape, settled.tape, "new tape rows after the end");
          assert.equal(v.updates, settled.updates, "book updates after the end");
        }
      } finally {
        await app.stop();
      }
    });
  }
});

describe("the footer counts what the feed does", () => {
  test("a clean feed at 200 records/s: the rate within 10 %, no gaps or drops after 10 s", async () => {
    const sim = await startMarketSim(200);
    const app = await openViewer(sim);
    try {
      const first = await waitView(app, (v) => flowing(v) && footerFigures(v.footer) !== null, "the live footer", 30000);
      shot(app, "healthy");
      const started = Date.now();
      const rates = [];
      let last = first;
      while (Date.now() - started < 10000) {
        await sleep(1000);
        last = await view(app);
        const f = footerFigures(last.footer);
        assert.ok(f, `footer "${last.footer}"`);
        rates.push(f.rate);
      }
      rates.sort((a, b) => a - b);
      const median = rates[Math.floor(rates.length / 2)];
      assert.ok(median >= 180 && median <= 220, `records per second ${rates}`);
      const f = footerFigures(last.footer);
      assert.deepEqual({ gaps: f.gaps, drops: f.drops, reconnects: f.reconnects }, { gaps: 0, drops: 0, reconnects: 0 }, last.footer);
      assert.notEqual(f.rtt, "--", "the round trip is measured");
      assert.ok(flowing(last), JSON.stringify(last));
      assert.equal(first.text, "QUIC", "a live link names its protocol");
      assert.equal(first.title, "QUIC");
    } finally {
      await app.stop();
      sim.stop();
    }
  });

  describe("a feed that skips a sequence number every 50", () => {
    let sim;
    before(async () => {
      sim = await startMarketSim(200, ["--skip-seq-every", "50"]);
    });
    after(() => sim?.stop());

    for (const protocol of ["quic", "ws"]) {
      test(`over ${protocol}, the footer counts gaps`, async () => {
        const app = await openViewer(sim, { protocol });
        try {
          const shown = await waitView(app, (v) => (footerFigures(v.footer)?.gaps ?? 0) > 0, "gaps counted", 20000);
          assert.equal(footerFigures(shown.footer).drops, 0);
        } finally {
          await app.stop();
        }
      });
    }
  });
});

describe("readable in the real window", () => {
  let sim;
  let app;
  before(async () => {
    sim = await startMarketSim(200, ["--base-price", "125000"]);
    app = await openViewer(sim);
    await waitView(app, (v) => flowing(v) && v.tape > 20 && v.company !== "" && footerFigures(v.footer) !== null,
                   "a full window", 30000);
  });
  after(async () => {
    await app?.stop();
    sim?.stop();
  });

  test("every visible text reads at 4.5:1 over what is painted behind it", async () => {
    await app.cmd("POST", "/window/rect", { width: 760, height: 450 });
    // The simulator's book holds four to six levels: measured again until one measurement has
    // rows of all six colours and tape rows that ticked up and down. Every measurement counts.
    const wanted = [
      ...[0, 1, 2, 3, 4, 5].map((i) => `tr.price-color-${i}`), "tr.tas-up", "tr.tas-down",
      "#status-text", "#connect-btn", "#company-info", "#stat-pressure", "#stat-vwap", "span.stat-label",
      "#tob-bid", "#tob-ask", "#tob-spread", "th.bid-side", "#tas-header", "#spread-display", "#update-count",
      "#feed-health", "#version-badge",
    ];
    const faults = new Set();
    let missing;
    let failure = "";
    await app.waitFor(async () => {
      const results = await measure(app, measureContrast, "body").catch((e) => {
        failure = e.message;
        throw e;
      });
      for (const f of contrastFaults(results)) faults.add(f);
      const seen = results.map((r) => r.what).join("\n");
      missing = wanted.filter((part) => !seen.includes(part));
      return missing.length === 0;
    }, "a measurement of every kind of text", 30000).catch((e) => {
      throw new Error(`${e.message}: never measured ${missing} ${failure}`);
    });
    assert.deepEqual([...faults], []);
  });

  const parts = ["#book-fixed", "#book-container", "#stats-bar", "#volume-bar", "#tas-panel", "#footer"];

  for (const width of [500, 760, 1280]) {
    test(`at ${width} px a six-figure market neither overprints nor is cut`, async () => {
      await app.cmd("POST", "/window/rect", { width, height: 450 });
      await app.waitFor(async () => (await app.exec("return window.innerWidth;")) === width, `width ${width}`);
      // Two frames at the new width, so the book and the tape have been drawn into it.
      await app.execAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
      const measured = await measure(app, measureLayout, parts);
      shot(app, `width-${width}`);
      const faults = layoutFaults(measured, width, 0.5);
      assert.deepEqual(faults, []);
      // What was measured is the six-figure market itself.
      const all = measured.flatMap((m) => m.texts.map((t) => t.text));
      assert.ok(all.some((t) => /^12\d{4}\.\d{2}$/.test(t)), `no six-figure price on screen: ${all.slice(0, 40)}`);
      assert.ok(all.some((t) => footerFigures(t) !== null), "the feed-health line is on screen");
    });
  }
});
