// The real program auto-connects from its command line to the local market simulator and the
// page receives the book, the tape and the company line.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startMarketSim } from "./market-sim.mjs";
import { App } from "./webdriver.mjs";

let ready;

before(async () => {
  ready = await startMarketSim(500);
});

after(() => ready?.stop());

for (const protocol of ["quic", "ws"]) {
  test(`auto-connect over ${protocol} brings the book to the page`, async () => {
    const app = await App.start({
      args: [
        " aapl ",
        "--protocol", protocol,
        "--remote", `wss://localhost:${ready.wss}/api/ws/l2`,
        "--quic-url", `quic://localhost:${ready.quic}`,
        "--api-key", "sim-key",
      ],
      env: { TESSEL_EXTRA_CA_FILE: ready.ca },
    });
    try {
      await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v0.9.1"), "the page");
      // Collect what the backend sends through the page's own bridge.
      await app.exec(`window.__seen = {};
        for (const name of ["depth-update", "trade-update", "company-info"]) {
          window.__TESSEL__.listen(name, (e) => { (window.__seen[name] ??= []).push(e.payload); });
        }
        return null;`);
      const seen = await app.waitFor(async () => {
        const s = await app.exec("return window.__seen;");
        const depth = s["depth-update"] ?? [];
        return depth.some((p) => p.bids.length > 0 && p.asks.length > 0) && (s["trade-update"] ?? []).length > 0
          ? s : null;
      }, "book and trades", 60000).catch((e) => {
        // The program's own log lines tell why (connect failures, reconnects).
        throw new Error(`${e.message}\n${app.output.join("").split("\n").slice(-40).join("\n")}`);
      });
      const book = seen["depth-update"].at(-1);
      assert.ok(book.bids.length <= 10 && book.asks.length <= 10);
      assert.ok(book.best_bid < book.best_ask || book.spread <= 0);
      const state = await app.execAsync(
        `const done = arguments[0]; window.__TESSEL__.invoke("get_state").then(done, (e) => done(String(e)));`);
      assert.equal(state.symbol, "AAPL");
      assert.equal(state.connected, true);
    } finally {
      await app.stop();
    }
  });
}
