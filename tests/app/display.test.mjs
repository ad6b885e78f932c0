// What the real window shows in the program's own engine, with the fonts that scripts/setup
// installs: the start-up values the program was given, the settings placeholders, and the
// statistics strips and the tape at the default width and at the minimum width.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { App } from "./webdriver.mjs";

const artifacts = process.env.TESSEL_ARTIFACTS ?? "artifacts";
let app;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  app = await App.start({ args: ["--luld-enabled", "--depth", "60"] });
  await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v0.9.1"), "the page");
});

after(async () => {
  await app?.stop();
});

const invoke = (name, args = {}) =>
  app.execAsync(
    `const [name, args, done] = arguments;
     window.__TESSEL__.invoke(name, args).then(done, (e) => done({ error: String(e.message ?? e) }));`,
    name, args);

test("the page shows the depth and the LULD switch the program started with", async () => {
  const shown = await app.exec(`return {
    slider: document.getElementById("depth-slider").value,
    text: document.getElementById("depth-value").textContent,
    luld: document.getElementById("luld-checkbox").checked,
  };`);
  assert.deepEqual(shown, { slider: "50", text: "50", luld: true });
  const state = await invoke("get_state");
  assert.equal(state.depth, 50, "the backend means the depth the page shows");
  assert.equal(state.luld_enabled, true);
});

test("the QUIC URL placeholders name the relay host of the default URLs", async () => {
  // No setting and no option given: get_settings holds the build's default QUIC URL.
  const settings = await invoke("get_settings");
  assert.match(settings.quic_url, /^quic:\/\/[A-Za-z0-9.-]+:4433$/);
  const placeholders = await app.exec(`return ["settings-quic-url", "settings-tunnel-quic-url"]
    .map((id) => document.getElementById(id).placeholder);`);
  assert.deepEqual(placeholders, [settings.quic_url, settings.quic_url]);
  assert.equal(new URL(settings.remote).host, new URL(settings.quic_url).hostname);
});

// The widest figures a session shows: a price of a six-figure stock, a block print, the extreme
// statistics (Cum100 runs from -100 to +100, the tick counts add up to at most 20).
const wideDepth = {
  bids: [{ price: 712345.12, total_size: 1250000, exchanges: [["NSDQ", 1250000]] }],
  asks: [{ price: 712345.13, total_size: 900, exchanges: [["ARCA", 900]] }],
  best_bid: 712345.12, best_ask: 712345.13, spread: 0.01, update_count: 123456,
  pressure: 12.34, pressure_z: -12.34, cum100: -100, cum20: -20, cum5: -5, upticks: 10, downticks: 10,
  total_volume: 123456789, vwap: 712345.12,
};
// A busy tape first, so that its scroll area is full as in a session.
const trades = [
  ...Array.from({ length: 40 }, (_, i) => ({ time: "09:29:59", price: 712345 + i / 100, size: 100 + i, exchange: "BATS" })),
  { time: "09:30:00", price: 712345.12, size: 1250000, exchange: "NSDQ" },
  { time: "15:59:59", price: 0.0123, size: 999999, exchange: "EDGX" },
  { time: "12:00:00", price: 712345.13, size: 100, exchange: "ARCA" },
];

for (const width of [760, 500]) {
  test(`every statistic and every tape figure is whole at ${width} px`, async () => {
    await app.cmd("POST", "/window/rect", { width, height: 450 });
    await app.waitFor(async () => (await app.exec("return window.innerWidth;")) === width, `width ${width}`);
    await app.exec(
      `const [depth, trades] = arguments;
       window.__tesselDispatch("depth-update", depth);
       for (const t of trades) window.__tesselDispatch("trade-update", t);
       return null;`, wideDepth, trades);
    const seen = await app.execAsync(
      `const done = arguments[0];
       // Measured once the figures have been laid out with the page's fonts.
       document.fonts.ready.then(() => requestAnimationFrame(() => {
         const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 &&
           inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
         const clipped = (e) => e.scrollWidth > e.clientWidth;
         const strips = ["stats-bar", "volume-bar"].map((id) => {
           const strip = document.getElementById(id);
           const box = strip.getBoundingClientRect();
           const parts = [...strip.querySelectorAll(".stat-label, .stat-value, .stat-sep, .stat-sep-inline")];
           return {
             id,
             outside: parts.filter((e) => !within(e.getBoundingClientRect(), box)).map((e) => e.id || e.textContent),
             clipped: parts.filter(clipped).map((e) => e.id || e.textContent),
             // One line when every part starts above the end of every other.
             oneLine: (() => {
               const rects = [...strip.children].map((e) => e.getBoundingClientRect());
               const bottom = Math.min(...rects.map((r) => r.bottom));
               return rects.every((r) => r.top < bottom);
             })(),
           };
         });
         const tape = [...document.querySelectorAll("#tas-body td")].filter(clipped).map((td) => td.textContent);
         done({
           strips, tape,
           values: [...document.querySelectorAll("#stats-bar .stat-value")].map((e) => e.textContent),
           font: getComputedStyle(document.body).fontFamily,
         });
       }));`);
    app.screenshot(join(artifacts, `window-figures-${width}.png`));
    assert.deepEqual(seen.values, ["12.34", "-12.34", "-100.0", "-20.0", "-5.0", "\u219110 \u219310"]);
    for (const s of seen.strips) {
      assert.deepEqual(s.outside, [], `${s.id}: every part lies inside the strip (${seen.font})`);
      assert.deepEqual(s.clipped, [], `${s.id}: no text is cut (${seen.font})`);
    }
    if (width === 760) {
      assert.ok(seen.strips[0].oneLine, `at the default width the statistics share one line (${seen.font})`);
    }
    assert.deepEqual(seen.tape, [], "the tape shows whole figures");
  });
}
