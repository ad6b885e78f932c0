// The real program in a real window under Xvfb, driven through WebKitWebDriver.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { App } from "./webdriver.mjs";

const artifacts = process.env.TESSEL_ARTIFACTS ?? "artifacts";
let app;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  app = await App.start();
  await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v0.9.1 ("), "the page");
});

after(async () => {
  await app?.stop();
});

test("the page shows its initial state", async () => {
  assert.equal(await app.text("#status-text"), "Disconnected");
  assert.equal(await app.text("#connect-btn"), "Connect");
  for (const id of ["pressure", "zscore", "cum100", "cum20", "cum5", "ticks", "vol", "vwap"]) {
    assert.equal(await app.text(`#stat-${id}`), "--", id);
  }
  const hidden = await app.exec(`return [
    document.getElementById("settings-overlay").classList.contains("hidden"),
    document.getElementById("depth-status-bar").classList.contains("hidden"),
    getComputedStyle(document.getElementById("settings-overlay")).display,
  ];`);
  assert.deepEqual(hidden.slice(0, 2), [true, true]);
  assert.equal(hidden[2], "none");
  assert.match(await app.text("#version-badge"), /^v0\.9\.1 \(.+\)$/);
  assert.equal(await app.cmd("GET", "/title"), "ovL2");
});

test("the window is 760 x 450 and titled ovL2", async () => {
  const rect = await app.cmd("GET", "/window/rect");
  assert.equal(rect.width, 760);
  assert.equal(rect.height, 450);
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  assert.match(tree, /"ovL2": \("com\.orvane\.tessel" [^)]*\)\s+760x450/);
  app.screenshot(join(artifacts, "window-initial.png"));
});

test("the backend answers the page through the bridge", async () => {
  const state = await app.execAsync(
    `const done = arguments[0];
     window.__TESSEL__.invoke("get_state").then((v) => done(v), (e) => done({ error: String(e) }));`);
  assert.deepEqual(state, {
    symbol: null, connected: false, depth: 10, ibkr_rows: 10, company_info: null,
    stats_visible: true, always_on_top: false, luld_enabled: false, link: null, protocol: null,
    depth_status: null, settings_notice: null,
  });
});

test("unknown commands and malformed arguments are refused", async () => {
  const call = (name, args) =>
    app.execAsync(
      `const [name, args, done] = arguments;
       window.__TESSEL__.invoke(name, args).then((v) => done({ ok: v }), (e) => done({ error: String(e.message ?? e) }));`,
      name, args);
  assert.match((await call("drop_tables", {})).error, /unknown command `drop_tables`/);
  assert.match((await call("set_depth", { depth: "50; rm -rf" })).error, /invalid args `depth`/);
  assert.match((await call("set_depth", { Depth: 20 })).error, /invalid args `depth`/);
  assert.match((await call("set_stats_visible", null)).error, /invalid args `visible`/);
  // The bridge refusing them means nothing changed.
  const state = await call("get_state", {});
  assert.equal(state.ok.depth, 10);
  assert.equal(state.ok.stats_visible, true);
});

test("the page cannot navigate away or open windows", async () => {
  await app.exec(`window.location.href = "https://example.com/"; return null;`);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await app.cmd("GET", "/url"), "tessel://app/index.html");
  const opened = await app.exec(`return window.open("tessel://app/index.html") === null;`);
  assert.equal(opened, true);
  const handles = await app.cmd("GET", "/window/handles");
  assert.equal(handles.length, 1);
  // Nothing from outside the app's scheme may load into the page either.
  const blocked = await app.execAsync(
    `const done = arguments[0];
     const img = new Image();
     img.onload = () => done("loaded");
     img.onerror = () => done("blocked");
     img.src = "http://127.0.0.1:9/x.png";`);
  assert.equal(blocked, "blocked");
});
