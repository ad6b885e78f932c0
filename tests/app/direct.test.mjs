// The viewer straight to a broker gateway (TWS / IB Gateway) over TCP, in the real program against
// the simulator's own gateway: the book, the tape and the company line fill, a taken client id is
// stepped over, a gateway that restarts is reconnected to and subscribed anew, and every failure a
// user meets shows its reason in the status line or the depth-status bar. Screenshots go to
// $TESSEL_ARTIFACTS.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { startMarketSim } from "./market-sim.mjs";
import { flowing, markRows, tail, view, waitView } from "./view.mjs";
import { App } from "./webdriver.mjs";

const artifacts = process.env.TESSEL_ARTIFACTS ?? "artifacts";
const ELLIPSIS = "\u2026";

before(() => mkdirSync(artifacts, { recursive: true }));

const shot = (app, name) => app.screenshot(join(artifacts, `direct-${name}.png`));

// Exactly what a user types: no relay, no key.
async function openDirect(port, symbol = "aapl") {
  const app = await App.start({ args: [symbol, "--protocol", "direct", "--host", "127.0.0.1", "--port", String(port)] });
  await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v"), "the page");
  return app;
}

const log = (app) => app.output.join("");

describe("direct to the gateway", () => {
  let sim;
  before(async () => {
    sim = await startMarketSim(200, ["--tws-port", "0"]);
  });
  after(() => sim?.stop());

  test("the book, the tape and the company line fill from the gateway", async () => {
    const app = await openDirect(sim.tws);
    try {
      const live = await waitView(app, (v) => flowing(v) && v.tape > 0 && v.company !== "", "the live book", 30000);
      shot(app, "live");
      assert.match(live.text, /Direct/);
      assert.ok(live.rows > 0 && live.bid !== "--" && live.ask !== "--");
      assert.match(log(app), /Connected to IBKR at 127\.0\.0\.1:\d+/);
      const state = await app.execAsync(
        `const done = arguments[0]; window.__TESSEL__.invoke("get_state").then(done, (e) => done(String(e)));`);
      assert.equal(state.protocol, "direct");
      assert.equal(state.link.state, "live");
    } finally {
      await app.stop();
    }
  });
});

test("a client id in use is stepped over", async () => {
  const sim = await startMarketSim(200, ["--tws-port", "0", "--tws-busy-client-ids", "2"]);
  const app = await openDirect(sim.tws);
  try {
    await waitView(app, (v) => flowing(v), "the live book", 30000);
    assert.match(log(app), /Connected with alternate client_id=1102 \(original 1100 was in use\)/);
  } finally {
    await app.stop();
    sim.stop();
  }
});

test("a gateway that restarts is reconnected to and its book comes fresh", async () => {
  let sim = await startMarketSim(200, ["--tws-port", "0"]);
  const port = sim.tws;
  const app = await openDirect(port, "msft");
  try {
    await waitView(app, (v) => flowing(v) && v.tape > 0, "the live book", 30000);
    await markRows(app);
    await sim.kill();
    const lost = await waitView(app, (v) => v.text.startsWith(`Reconnecting${ELLIPSIS} (attempt `), "Reconnecting", 20000);
    shot(app, "reconnecting");
    assert.equal(lost.dot, "waiting");
    assert.match(lost.text, /connection to the gateway lost|nothing listening|Connection refused/);
    // Attempts go on every few seconds while the gateway is down, and the old book is gone.
    await waitView(app, (v) => /\(attempt [3-9]\)/.test(v.text) && v.rows === 0 && v.tape === 0, "another attempt", 20000);

    sim = await startMarketSim(200, ["--tws-port", port]);
    const back = await waitView(app, (v) => flowing(v) && v.tape > 0, "the book again", 30000);
    assert.equal(back.marked, 0, "a row of the lost connection is on screen");
    assert.match(log(app), /IBKR connection lost for MSFT/);
  } finally {
    await app.stop();
    sim.stop();
  }
});

// What each fault shows: the status line (or the depth-status bar) says why, the dot is never
// green while nothing flows, and nothing hangs.
describe("every failure a direct user meets shows its reason", () => {
  const retrying = (reason) => new RegExp(`^Reconnecting${ELLIPSIS} \\(attempt \\d+\\): ${reason}`);
  const cases = [
    { name: "nothing-listening", title: "nothing listening at the address",
      port: 1, text: retrying("Connection refused by 127\\.0\\.0\\.1:1$") },
    { name: "silent", title: "a gateway that accepts TCP and never completes the handshake",
      simArgs: ["--tws-silent"], text: retrying("no API handshake within 10s$"), timeout: 60000 },
    { name: "refused", title: "a gateway that turns the API connection down",
      simArgs: ["--tws-refuse"], text: retrying("the gateway refused the API connection$") },
    { name: "ids-in-use", title: "every client id in use",
      simArgs: ["--tws-busy-client-ids", "10"], text: retrying("all client ids 1100-1109 are in use$") },
    { name: "unknown-symbol", title: "a symbol the gateway does not know", symbol: "zzzq",
      simArgs: ["--tws-unknown", "ZZZQ"], text: /^unknown symbol ZZZQ: No security definition has been found for the request/, dot: "disconnected" },
  ];
  for (const c of cases) {
    test(c.title, async () => {
      const sim = c.port ? null : await startMarketSim(200, ["--tws-port", "0", ...c.simArgs]);
      const app = await openDirect(c.port ?? sim.tws, c.symbol);
      try {
        const seen = [];
        const shown = await waitView(app, (v) => c.text.test(v.text), `the reason ${c.text}`, c.timeout ?? 30000, seen)
          .finally(() => shot(app, `failure-${c.name}`));
        if (c.dot) assert.equal(shown.dot, c.dot);
        assert.equal(shown.title, shown.text, "the full text is the status tooltip");
        assert.ok(shown.whole, `"${shown.text}" is cut at the window's default width`);
        assert.deepEqual(seen.filter((v) => v.dot === "connected" || v.rows > 0).map((v) => v.text), [], "a green dot or a book");
      } finally {
        await app.stop();
        sim?.stop();
      }
    });
  }

  test("no market data subscription for depth: the bar says so and the tape goes on", async () => {
    const sim = await startMarketSim(200, ["--tws-port", "0", "--tws-no-depth"]);
    const app = await openDirect(sim.tws);
    try {
      const shown = await waitView(app, (v) => /IBKR error \d+: /.test(v.depthStatus) && v.tape > 0, "the depth error and trades", 30000);
      shot(app, "no-depth-subscription");
      assert.equal(shown.rows, 0, "a book without depth data");
      // The link stays up: trades go on beside the warning.
      await sleep(1500);
      const later = await view(app);
      assert.ok(later.tape > 0 && later.depthStatus === shown.depthStatus && later.dot !== "disconnected",
        `${JSON.stringify(later)}\n${tail(app)}`);
    } finally {
      await app.stop();
      sim.stop();
    }
  });
});
