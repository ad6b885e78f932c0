// Loads the real page files into jsdom with the fake bridge, a fake clock and a captured alert.
import { readFileSync } from "node:fs";
import { fileURLToPath, pathToFileURL } from "node:url";
import jsdom from "jsdom";

import { installFakeBridge } from "./fake-bridge.js";

const { JSDOM, VirtualConsole } = jsdom;

export const pageDir = fileURLToPath(new URL("../../../desktop/page/", import.meta.url));

// The build puts its relay host into index.html; the tests put this one.
export const relayHost = "relay.test.example";
export function pageFile(name) {
  const body = readFileSync(pageDir + name, "utf8");
  return name === "index.html" ? body.replaceAll("@TESSEL_RELAY_HOST@", relayHost) : body;
}

export const defaultState = {
  symbol: null,
  connected: false,
  depth: 10,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
};

// Timers run only when the test moves the clock.
function installFakeClock(window) {
  const timers = new Map();
  let now = 0;
  let next = 1;
  window.setTimeout = (fn, ms = 0) => {
    const id = next++;
    timers.set(id, { at: now + Math.max(0, ms), fn });
    return id;
  };
  window.clearTimeout = (id) => timers.delete(id);
  return {
    pending: () => timers.size,
    tick(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
  };
}

export const flush = () => new Promise((resolve) => setImmediate(resolve));

// Opens the page; `bridge` is the fake bridge's config (results default to an idle backend).
export async function openPage(bridge = {}) {
  const config = {
    ...bridge,
    results: { get_state: defaultState, get_version: "1.2.3", ...(bridge.results || {}) },
  };
  const consoleErrors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("error", (...args) => consoleErrors.push(args.map(String).join(" ")));
  virtualConsole.on("jsdomError", (e) => consoleErrors.push("jsdom: " + e.message));
  let clock;
  const alerts = [];
  const dom = new JSDOM(pageFile("index.html"), {
    url: pathToFileURL(pageDir + "index.html").href,
    runScripts: "dangerously",
    resources: "usable",
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      clock = installFakeClock(window);
      window.alert = (message) => alerts.push(String(message));
      window.eval(`(${installFakeBridge})(${JSON.stringify(config)})`);
    },
  });
  const { window } = dom;
  await new Promise((resolve) => window.addEventListener("load", resolve));
  await flush();
  const document = window.document;
  const fake = window.__fakeBridge;
  const page = {
    window,
    document,
    clock,
    alerts,
    consoleErrors,
    $: (id) => document.getElementById(id),
    text: (id) => document.getElementById(id).textContent,
    // Calls as plain node objects, so deepStrictEqual compares them across realms.
    calls: (name) => JSON.parse(JSON.stringify(fake.calls)).filter((c) => !name || c.name === name),
    clearCalls: () => fake.calls.splice(0),
    fire: (name, payload) => fake.fire(name, payload),
    fake,
    key(key, { ctrl = false, target = document.activeElement || document.body } = {}) {
      const e = new window.KeyboardEvent("keydown", { key, ctrlKey: ctrl, bubbles: true, cancelable: true });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    },
    click: (id) => document.getElementById(id).click(),
    setSlider(value) {
      const slider = document.getElementById("depth-slider");
      slider.value = String(value);
      slider.dispatchEvent(new window.Event("input", { bubbles: true }));
    },
    bookRows: () =>
      Array.from(document.querySelectorAll("#book-body tr")).map((tr) => ({
        className: tr.className,
        cells: Array.from(tr.cells).map((td) => td.textContent),
      })),
    close: () => window.close(),
  };
  return page;
}

// A depth-update payload with `n` levels a side; each level has `per` exchanges.
export function depthPayload({ bids = 0, asks = 0, per = 1, extra = {} } = {}) {
  const level = (price, i) => ({
    price,
    total_size: 100 * per,
    exchanges: Array.from({ length: per }, (_, k) => [["NSDQ", "ARCA", "EDGX", "BATS"][k % 4], 100 - k]),
  });
  return {
    bids: Array.from({ length: bids }, (_, i) => level(10 - i * 0.01, i)),
    asks: Array.from({ length: asks }, (_, i) => level(10.01 + i * 0.01, i)),
    spread: 0.01,
    best_bid: bids ? 10 : null,
    best_ask: asks ? 10.01 : null,
    update_count: 7,
    pressure: 1,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...extra,
  };
}
