// Settings files in the real program: a relay API key in settings.json (put there by hand or by
// an older version) while no Secret Service can take it stays in the file and is used; a file
// that cannot be read is kept aside and named in one line of the window; a dialog opened after
// another viewer's save shows that save.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startMarketSim } from "./market-sim.mjs";
import { App } from "./webdriver.mjs";

let ready;

before(async () => {
  ready = await startMarketSim(500);
});

after(() => ready?.stop());

test("a key the credential store cannot take stays in the file and is used", async () => {
  const home = mkdtempSync(join(tmpdir(), "tessel-app-"));
  const dir = join(home, ".config", "orvane", "tessel-gui", "config");
  mkdirSync(dir, { recursive: true });
  const file = join(dir, "settings.json");
  const text = JSON.stringify({
    remote: `wss://localhost:${ready.wss}/api/ws/l2`,
    api_key: "sim-key",
    protocol: "ws",
  });
  writeFileSync(file, text);

  // No --api-key: the simulator only serves a client that presents the key from the file.
  const app = await App.start({
    args: ["aapl"],
    env: { HOME: home, DBUS_SESSION_BUS_ADDRESS: "disabled:", TESSEL_EXTRA_CA_FILE: ready.ca },
  });
  try {
    await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v0.9.1"), "the page");
    await app.exec(`window.__books = [];
      window.__TESSEL__.listen("depth-update", (e) => { window.__books.push(e.payload); });
      return null;`);
    await app.waitFor(
      async () => (await app.exec("return window.__books;")).some((b) => b.bids.length > 0),
      "a book from the relay", 60000,
    ).catch((e) => {
      throw new Error(`${e.message}\n${app.output.join("").split("\n").slice(-40).join("\n")}`);
    });
    assert.equal(readFileSync(file, "utf8"), text, "the file is the key's only home");
    const log = app.output.join("");
    assert.match(log, /The API key stays in the settings file: the credential store did not keep it \(/);
    assert.ok(!log.includes("sim-key"), "the key reached a log line");
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

const artifacts = process.env.TESSEL_ARTIFACTS ?? "artifacts";

function settingsHome() {
  const home = mkdtempSync(join(tmpdir(), "tessel-app-"));
  const dir = join(home, ".config", "orvane", "tessel-gui", "config");
  mkdirSync(dir, { recursive: true });
  return { home, dir, file: join(dir, "settings.json") };
}

const call = (app, name, args = {}) =>
  app.execAsync(
    `const [name, args, done] = arguments;
     window.__TESSEL__.invoke(name, args).then(done, (e) => done({ error: String(e.message ?? e) }));`,
    name, args);

test("a settings file that cannot be read is kept aside and named in one line", async () => {
  const { home, dir, file } = settingsHome();
  const broken = Buffer.from('{"remote": "wss://mine.example/l2", "depth": 25, "protocol": "caf\xe9"}', "latin1");
  writeFileSync(file, broken, { mode: 0o640 });

  const app = await App.start({ env: { HOME: home, DBUS_SESSION_BUS_ADDRESS: "disabled:" } });
  try {
    await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v0.9.1"), "the page");
    const kept = readdirSync(dir).filter((n) => n.startsWith("settings.json.unreadable-"));
    assert.equal(kept.length, 1, readdirSync(dir).join(", "));
    assert.match(kept[0], /^settings\.json\.unreadable-\d{8}T\d{6}Z$/);
    const keptPath = join(dir, kept[0]);
    assert.deepEqual(readFileSync(keptPath), broken, "kept byte for byte");
    assert.equal(statSync(keptPath).mode & 0o777, 0o640, "with its mode");
    const notice = `Settings file could not be read; kept as ${keptPath}`;
    assert.ok(app.output.join("").includes(
      `warning tessel_gui: Settings file ${file} could not be read (it is not valid JSON in UTF-8); kept as ${keptPath}`));

    for (const width of [1280, 500]) {
      await app.cmd("POST", "/window/rect", { width, height: 450 });
      await app.waitFor(async () => (await app.exec("return window.innerWidth;")) === width, `width ${width}`);
      const line = await app.exec(`
        const n = document.getElementById("settings-notice");
        const path = document.getElementById("settings-notice-path");
        const lead = document.getElementById("settings-notice-lead");
        return {
          shown: !n.classList.contains("hidden") && n.getBoundingClientRect().height > 0,
          title: n.title,
          text: lead.textContent + " " + path.textContent.replace(/\u200e/g, ""),
          oneLine: n.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(n).fontSize) + 8,
          inside: n.scrollWidth <= n.clientWidth,
          pathWhole: path.scrollWidth <= path.clientWidth,
        };`);
      app.screenshot(join(artifacts, `settings-unreadable-${width}.png`));
      assert.equal(line.shown, true);
      assert.equal(line.text, notice);
      assert.equal(line.title, notice);
      assert.equal(line.oneLine, true, `one line at ${width} px`);
      assert.equal(line.inside, true, `nothing spills out at ${width} px`);
      if (width === 1280) assert.equal(line.pathWhole, true, "the whole path at 1280 px");
    }

    // The next write puts a new file in place and leaves the kept one alone.
    assert.equal(await call(app, "set_depth", { depth: 30 }), null);
    assert.match(readFileSync(file, "utf8"), /"depth": 30,/);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.deepEqual(readFileSync(keptPath), broken);

    await app.exec(`document.getElementById("settings-notice-close").click(); return null;`);
    assert.equal(await app.exec(`return document.getElementById("settings-notice").classList.contains("hidden");`), true);
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test("the dialog shows another viewer's save, and a save changes only what was edited", async () => {
  const { home, file } = settingsHome();
  writeFileSync(file, JSON.stringify({ remote: "wss://first.example/l2", protocol: "ws", depth: 20 }));
  const app = await App.start({ env: { HOME: home, DBUS_SESSION_BUS_ADDRESS: "disabled:" } });
  try {
    await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v0.9.1"), "the page");
    const dialog = () => app.exec(`return {
        shown: !document.getElementById("settings-overlay").classList.contains("hidden"),
        remote: document.getElementById("settings-remote").value,
        protocol: document.getElementById("settings-protocol").value,
        quic: document.getElementById("settings-quic-url").value,
      };`);
    await app.exec(`document.getElementById("settings-btn").click(); return null;`);
    await app.waitFor(async () => (await dialog()).shown, "the dialog");
    assert.equal((await dialog()).remote, "wss://first.example/l2");
    await app.exec(`document.getElementById("settings-cancel").click(); return null;`);

    // Another viewer saves while this one runs.
    const other = JSON.parse(readFileSync(file, "utf8"));
    writeFileSync(file, JSON.stringify({ ...other, remote: "wss://other.example/l2", quic_url: "quic://other.example:4433" }));

    await app.exec(`document.getElementById("settings-btn").click(); return null;`);
    await app.waitFor(async () => (await dialog()).remote === "wss://other.example/l2", "the other viewer's remote");
    assert.equal((await dialog()).quic, "quic://other.example:4433");

    // This viewer edits the protocol alone; the other viewer changes the remote once more
    // before the save.
    await app.exec(`const p = document.getElementById("settings-protocol");
      p.value = "quic"; p.dispatchEvent(new Event("change")); return null;`);
    const latest = JSON.parse(readFileSync(file, "utf8"));
    writeFileSync(file, JSON.stringify({ ...latest, remote: "wss://later.example/l2" }));
    await app.exec(`document.getElementById("settings-save").click(); return null;`);
    await app.waitFor(async () => !(await dialog()).shown, "the dialog to close");
    const saved = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(saved.protocol, "quic");
    assert.equal(saved.remote, "wss://later.example/l2", "the other viewer's later remote survives");
    assert.equal(saved.quic_url, "quic://other.example:4433");
    assert.equal(saved.depth, 20);
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
