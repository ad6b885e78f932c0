// A relay API key in settings.json (put there by hand or by an older version) while no Secret
// Service can take it: the real program leaves the key in the file and connects with it.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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
