// The page driven like a trader would, in the real program against the local market simulator:
// type a symbol and press Enter, widen the book with "+", open the settings with Escape, and
// close the window with Ctrl+W.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startMarketSim } from "./market-sim.mjs";
import { App } from "./webdriver.mjs";

const artifacts = process.env.TESSEL_ARTIFACTS ?? "artifacts";
let ready;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  ready = await startMarketSim(300);
});

after(() => ready?.stop());

const keys = (...values) => [
  ...values.map((value) => ({ type: "keyDown", value })),
  ...values.reverse().map((value) => ({ type: "keyUp", value })),
];

async function press(app, ...values) {
  await app.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: keys(...values) }] });
  await app.cmd("DELETE", "/actions");
}

test("a trader connects, widens the book, opens the settings and closes the window", async () => {
  const dir = mkdtempSync(join(tmpdir(), "tessel-page-"));
  const status = join(dir, "status");
  const app = await App.start({
    binary: "/bin/sh",
    args: [
      "-c", `"$0" "$@"; echo $? > "${status}"`, process.env.TESSEL_GUI,
      "--remote", `wss://localhost:${ready.wss}/api/ws/l2`,
      "--quic-url", `quic://localhost:${ready.quic}`,
      "--api-key", "sim-key",
    ],
    env: { TESSEL_EXTRA_CA_FILE: ready.ca },
  });
  try {
    await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v0.9.1"), "the page");
    const input = await app.find("#symbol-input");
    await app.cmd("POST", `/element/${input}/value`, { text: " abat \uE007" });
    await app.waitFor(async () => (await app.exec(
      "return document.querySelectorAll('#book-body tr').length;")) > 0, "book rows");
    await app.waitFor(async () => (await app.exec(
      "return document.querySelectorAll('#tas-body tr').length;")) > 0, "tape rows");
    assert.equal(await app.exec("return document.getElementById('symbol-input').value;"), "ABAT");
    assert.match(await app.text("#status-text"), /QUIC/);
    writeFileSync(join(artifacts, "window-connected.png"),
                  Buffer.from(await app.cmd("GET", "/screenshot"), "base64"));

    // Depth keys act outside the symbol input.
    await app.exec("document.activeElement.blur(); document.body.focus(); return null;");
    assert.equal(await app.text("#depth-value"), "10");
    await press(app, "+");
    assert.equal(await app.text("#depth-value"), "11");
    await app.waitFor(async () => {
      const state = await app.execAsync(
        `const done = arguments[0]; window.__TESSEL__.invoke("get_state").then(done, () => done(null));`);
      return state?.depth === 11;
    }, "set_depth 11 to reach the backend");

    await press(app, "\uE00C");  // Escape
    assert.equal(await app.exec(
      "return document.getElementById('settings-overlay').classList.contains('hidden');"), false);
    assert.match(await app.exec("return document.getElementById('settings-remote').value;"),
                 new RegExp(`wss://localhost:${ready.wss}/`));
    writeFileSync(join(artifacts, "window-settings.png"),
                  Buffer.from(await app.cmd("GET", "/screenshot"), "base64"));
    await press(app, "\uE00C");
    assert.equal(await app.exec(
      "return document.getElementById('settings-overlay').classList.contains('hidden');"), true);

    press(app, "\uE009", "w").catch(() => {});  // Ctrl+W; the session ends with the window
    await app.waitFor(() => existsSync(status) && readFileSync(status, "utf8").trim() !== "", "exit", 15000);
    assert.equal(readFileSync(status, "utf8").trim(), "0");
  } finally {
    await app.stop();
  }
});
