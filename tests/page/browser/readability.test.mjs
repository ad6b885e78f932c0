// The page is readable in Chromium: every text against what is painted behind it, live and
// dimmed, and no figure of a six-figure market overprinted or cut at 500, 760 and 1280 px.
// Screenshots of each width go to $TESSEL_ARTIFACTS for a person to look at.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, openPage, startServer } from "../support/browser.mjs";
import { pixelAt } from "../support/pixel.mjs";
import { layoutFaults, measureContrast, measureLayout } from "../support/readability.js";

const artifacts = process.env.TESSEL_ARTIFACTS || "./artifacts";
mkdirSync(artifacts, { recursive: true });
const shot = (page, name) => page.screenshot({ path: join(artifacts, `page-${name}.png`) });

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser({ scrollBars: true });
});
after(async () => {
  await browser?.close();
  server?.close();
});

const names = ["NSDQ", "ARCA", "EDGX", "BATS", "MEMX", "IEX"];
const level = (price, i, top, shift = 0) => ({
  price,
  total_size: 0,
  exchanges: Array.from({ length: 1 + (i % 2) }, (_, k) => [names[(i + k + shift) % 6], top - i * 1111 - k]),
});

// A market at 125000 with six-digit sizes: the widest figures each column holds.
async function fillMarket(fire) {
  await fire("connection-status", { connected: true, symbol: "BRK", ibkr_rows: 10, protocol: "quic" });
  await fire("link-status", { state: "live", attempt: 1, error: null, refused: false });
  await fire("company-info", { long_name: "Berkshire Hathaway Inc", industry: "Financial", category: "Insurance" });
  await fire("luld-connection-status", { connected: true });
  await fire("luld-update", { symbol: "BRK", limit_up: 131250, limit_down: 118750, indicator: null });
  await fire("depth-update", {
    bids: Array.from({ length: 14 }, (_, i) => level(125000 - i * 0.01, i, 999999)),
    asks: Array.from({ length: 14 }, (_, i) => level(125000.01 + i * 0.01, i, 988888, 3)),
    best_bid: 125000, best_ask: 125000.01, spread: 0.01, update_count: 123456,
    pressure: 1.32, pressure_z: -1.45, cum100: 123.4, cum20: -99.9, cum5: 0.1, upticks: 1234, downticks: 987,
    total_volume: 2345678, vwap: 124999.87,
  });
  // Flat, up and down rows.
  for (let i = 0; i < 30; i++) {
    const price = 125000 + [0, 0, 3, 1, 4, 2][i % 6] / 100;
    await fire("trade-update", { time: `14:32:${String(i).padStart(2, "0")}`, price, size: 999999 - i, exchange: names[i % 6] });
  }
  await fire("depth-status", "Depth feed gap: 3 messages missed");
  await fire("feed-health", { records_per_s: 4123, rtt_ms: 0.23, gaps: 12345, decode_failures: 3, reconnects: 2, quiet_s: 0 });
}

const failing = (results, min) =>
  results.filter((r) => r.ratio < min).map((r) => `${r.what} "${r.text}" ${r.ratio.toFixed(2)}:1 (rgb ${r.fg} on rgb ${r.bg})`);

describe("contrast", () => {
  test("every text reads at 4.5:1 live and 3.4:1 dimmed, as the engine paints it", async () => {
    const { page, context, problems, fire } = await openPage(browser, server.url, {}, { width: 760, height: 450 });
    try {
      await fillMarket(fire);
      const live = await page.evaluate(measureContrast);
      assert.deepEqual(failing(live, 4.5), []);
      // Everything that carries text was measured: the six row colours, the three kinds of
      // tape row, the toolbar, the strips, the top of book and the footer.
      const seen = live.map((r) => r.what).join("\n");
      for (const part of [
        ...[0, 1, 2, 3, 4, 5].map((i) => `tr.price-color-${i}`), "tr.tas-up", "tr.tas-down", "tr.tas-flat",
        "#status-text", "#connect-btn", "#depth-value", "label.aot-label", "#symbol-input placeholder", "#company-info",
        "#depth-status-bar", "#stat-pressure", "#stat-vwap", "span.stat-label", "#tob-bid", "#tob-ask", "#tob-spread",
        "#luld-up", "#luld-down", "th.bid-side", "#tas-header", "#spread-display", "#update-count", "#feed-health",
        "#version-badge",
      ]) {
        assert.ok(seen.includes(part), `no text of ${part} measured`);
      }
      // Each row colour with its sizes, exchanges, prices and the separator.
      for (const i of [0, 1, 2, 3, 4, 5]) {
        const row = live.filter((r) => r.what.endsWith(` in #book-body tr.price-color-${i}`));
        const texts = new Set(row.map((r) => r.what.split(" ")[0] + (r.what.startsWith("td. ") ? ` ${r.text === "\u2502" ? "sep" : "exch"}` : "")));
        assert.deepEqual([...texts].sort(), ["td. exch", "td. sep", "td.ask-price", "td.ask-size", "td.bid-price", "td.bid-size"], `row colour ${i}`);
      }

      // The model of what is painted agrees with the engine: the ground of a cell next to
      // its right-aligned figure, live and then dimmed.
      const spot = () => page.evaluate(() => {
        const td = document.querySelector("#book-body tr.price-color-1 td.bid-size");
        const r = td.getBoundingClientRect();
        return { x: r.left + 2, y: r.top + 1 };
      });
      const groundOf = (results) => results.find((r) => r.what.startsWith("td.bid-size") && r.what.endsWith("price-color-1")).bg;
      const close = (got, want, label) =>
        assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 3), `${label}: painted rgb ${got}, modelled rgb ${want}`);
      let at = await spot();
      close(await pixelAt(page, at.x, at.y), groundOf(live), "live");

      await fire("link-status", { state: "retrying", attempt: 2, error: "connection lost", refused: false });
      assert.equal(await page.getAttribute("#main-content", "class"), "stale");
      const dimmed = await page.evaluate(measureContrast);
      assert.deepEqual(failing(dimmed, 3.4), []);
      at = await spot();
      close(await pixelAt(page, at.x, at.y), groundOf(dimmed), "dimmed");
      await shot(page, "dimmed-760");

      // The amber and red status texts.
      assert.deepEqual(failing(dimmed.filter((r) => r.what === "#status-text"), 4.5), []);
      await fire("link-status", { state: "retrying", attempt: 3, error: "API key refused by the relay", refused: true });
      assert.equal(await page.getAttribute("#status-text", "class"), "alarm");
      assert.deepEqual(failing(await page.evaluate(measureContrast, "#toolbar"), 4.5), []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the settings dialog reads at 4.5:1, placeholders included", async () => {
    const { page, context, problems } = await openPage(browser, server.url, {
      results: { get_settings: { remote: "wss://relay.example.com/l2", api_key: "", protocol: "quic-tunnel", quic_url: "", tunnel_quic_url: "", tunnel_ibkr_host: "" } },
    });
    try {
      await page.click("#settings-btn");
      await page.waitForSelector("#settings-overlay:not(.hidden)");
      const results = await page.evaluate(measureContrast, "#settings-overlay");
      const seen = results.map((r) => r.what);
      for (const part of ["div.modal-header in #settings-overlay", "#settings-remote value", "#settings-quic-url placeholder",
                          "#settings-tunnel-host placeholder", "#settings-protocol value", "#settings-save", "#settings-cancel"]) {
        assert.ok(seen.includes(part), `${part} not among ${seen.join(", ")}`);
      }
      assert.ok(seen.some((w) => w.startsWith("label.modal-label")));
      assert.deepEqual(failing(results, 4.5), []);
      await shot(page, "dialog");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("layout", () => {
  const parts = ["#book-fixed", "#book-container", "#stats-bar", "#volume-bar", "#tas-panel", "#footer"];

  for (const width of [500, 760, 1280]) {
    test(`six-figure prices and six-digit sizes fit at ${width} px`, async () => {
      const { page, context, problems, fire } = await openPage(browser, server.url, {}, { width, height: 450 });
      try {
        await fillMarket(fire);
        await shot(page, `width-${width}`);
        const measured = await page.evaluate(measureLayout, parts);
        const faults = layoutFaults(measured, width);
        assert.deepEqual(faults, []);
        // What was measured is the market itself, not an empty screen.
        const all = measured.flatMap((m) => m.texts.map((t) => t.text));
        for (const figure of ["125000.00", "125000.01", "124999.87", "999999", "988888", "131250.00", "Updates: 123456"]) {
          assert.ok(all.includes(figure), `${figure} not on screen at ${width} px`);
        }
        assert.ok(all.some((t) => t.startsWith("4123/s")), "the feed-health line is on screen");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }
});
