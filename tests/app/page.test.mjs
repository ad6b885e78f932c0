// The page driven like a trader would, in the real program against the local market simulator:
// type a symbol and press Enter, widen the book with "+", open the settings with Escape, and
// close the window with Ctrl+W.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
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
    app.screenshot(join(artifacts, "window-connected.png"));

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
    app.screenshot(join(artifacts, "window-settings.png"));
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

// Switching to the tunnel while connected makes the restart fail (no tunnel host is set), and so
// does the next connect: each time the running connection is gone, and the window must say so.
test("a connect that fails while connected leaves the window disconnected with the error", async () => {
  const app = await App.start({
    args: [
      "--protocol", "ws",
      "--remote", `wss://localhost:${ready.wss}/api/ws/l2`,
      "--api-key", "sim-key",
    ],
    env: { TESSEL_EXTRA_CA_FILE: ready.ca },
  });
  const display = () => app.exec(`return {
    dot: document.getElementById("status-dot").className,
    text: document.getElementById("status-text").textContent,
    button: document.getElementById("connect-btn").textContent,
  };`);
  const disconnected = (text) => ({ dot: "disconnected", text, button: "Connect" });
  const tunnelError = "Tunnel IBKR Host is required for quic-tunnel mode";
  try {
    await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v0.9.1"), "the page");
    const input = await app.find("#symbol-input");
    await app.cmd("POST", `/element/${input}/value`, { text: "abat\uE007" });
    await app.waitFor(async () => (await display()).dot === "connected", "connected");
    assert.deepEqual(await display(), { dot: "connected", text: "WebSocket", button: "Disconnect" });

    await press(app, "\uE00C"); // Escape opens the settings
    await app.waitFor(async () => (await app.exec(
      "return document.getElementById('settings-remote').value;")) !== "", "the settings");
    await app.exec(`const select = document.getElementById("settings-protocol");
      select.value = "quic-tunnel";
      select.dispatchEvent(new Event("change"));
      return null;`);
    await app.cmd("POST", `/element/${await app.find("#settings-save")}/click`, {});
    const alert = await app.waitFor(() => app.cmd("GET", "/alert/text"), "the alert");
    assert.equal(alert, `Failed to save settings: ${tunnelError}`);
    await app.cmd("POST", "/alert/accept", {});
    await app.waitFor(async () => (await display()).dot === "disconnected", "the restart reported gone");
    assert.deepEqual(await display(), disconnected("Disconnected"));
    app.screenshot(join(artifacts, "window-failed-restart.png"));

    await press(app, "\uE00C"); // closes the settings
    await app.cmd("POST", `/element/${input}/value`, { text: "\uE007" });
    await app.waitFor(async () => (await display()).text.startsWith("Error:"), "the connect to fail");
    assert.deepEqual(await display(), disconnected(`Error: ${tunnelError}`));
    const state = await app.execAsync(
      `const done = arguments[0]; window.__TESSEL__.invoke("get_state").then(done, () => done(null));`);
    assert.equal(state.connected, false);
    // The window's own title, which no longer names the symbol.
    const windows = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
    assert.match(windows, /"ovL2 v0\.9\.1 \([^"]*\)": \("com\.orvane\.tessel"/);
    app.screenshot(join(artifacts, "window-failed-connect.png"));
  } finally {
    await app.stop();
  }
});
