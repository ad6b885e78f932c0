// The page in Chromium under the program's content security policy, driven with real key presses
// and clicks; screenshots go to $TESSEL_ARTIFACTS for a person to look at.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, openPage, startServer } from "../support/browser.mjs";
import { depthPayload } from "../support/jsdom-page.mjs";

const artifacts = process.env.TESSEL_ARTIFACTS || "./artifacts";
mkdirSync(artifacts, { recursive: true });
const shot = (page, name) => page.screenshot({ path: join(artifacts, `page-${name}.png`) });

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.close();
});

const settings = {
  remote: "wss://relay.example.com/api/ws/l2",
  api_key: "secret-key",
  protocol: "quic",
  quic_url: "quic://relay.example.com:4433",
  tunnel_quic_url: "",
  tunnel_ibkr_host: "",
};

function book(levels, per, shift = 0) {
  const p = depthPayload({ bids: levels, asks: levels, per });
  for (const [i, l] of p.bids.entries()) l.price = 3.45 - i / 100 + shift;
  for (const [i, l] of p.asks.entries()) l.price = 3.46 + i / 100 + shift;
  return p;
}

test("a scripted session: connect, book, tape, LULD, depth status, depth keys, settings, close", async () => {
  const { page, context, problems, fire, calls } = await openPage(browser, server.url, {
    results: { get_settings: settings },
    errors: { save_settings: "Permission denied: settings.json" },
  });
  try {
    assert.equal(await page.textContent("#version-badge"), "v0.9.1", "the inline script ran under its hash");
    assert.equal(await page.evaluate(() => document.activeElement.id), "symbol-input");

    await page.keyboard.type(" abat ");
    await page.keyboard.press("Enter");
    assert.deepEqual((await calls("connect")).map((c) => c.args), [{ symbol: "ABAT", depth: 10 }]);
    assert.equal(await page.inputValue("#symbol-input"), "ABAT");
    assert.equal(await page.textContent("#status-text"), "Connecting\u2026");

    await fire("connection-status", { connected: true, symbol: "ABAT", ibkr_rows: 10, protocol: "quic" });
    await fire("link-status", { state: "live", attempt: 1, error: null, refused: false });
    await fire("company-info", { long_name: "Abat Battery Technologies", industry: "Energy", category: "Batteries" });
    await fire("luld-connection-status", { connected: true });
    await fire("luld-update", { symbol: "ABAT", limit_up: 3.8, limit_down: 3.1, indicator: null });
    for (let k = 0; k < 4; k++) {
      const p = book(12, 1 + (k % 3), k / 100);
      Object.assign(p, {
        best_bid: p.bids[0].price, best_ask: p.asks[0].price, spread: 0.01, update_count: 100 + k,
        pressure: 1.32, pressure_z: -1.45, cum100: 12.34, cum20: -0.3, cum5: 0.1, upticks: 8, downticks: 5,
        total_volume: 2345678, vwap: 3.4512,
      });
      await fire("depth-update", p);
    }
    for (let i = 0; i < 30; i++) {
      await fire("trade-update", { time: `14:32:${String(i).padStart(2, "0")}`, price: 3.45 + ((i * 7) % 5) / 100, size: 100 + i, exchange: "EDGX" });
    }
    await fire("depth-status", "Depth feed gap: 3 messages missed");

    assert.equal(await page.textContent("#status-text"), "QUIC");
    assert.equal(await page.textContent("#tob-bid"), "3.48");
    assert.equal(await page.textContent("#spread-display"), "Spread: $0.0100");
    assert.equal(await page.textContent("#stat-ticks"), "\u21918 \u21935");
    assert.ok(await page.isVisible("#luld-bar"));
    assert.ok(await page.isVisible("#depth-status-bar"));
    assert.equal(await page.locator("#tas-body tr").count(), 30);
    // The palette and the tape colours come from the style sheet, not from the script.
    const colours = await page.evaluate(() => {
      const bg = (sel) => getComputedStyle(document.querySelector(sel)).backgroundColor;
      return { row0: bg("#book-body tr.price-color-0 td"), row1: bg("#book-body tr.price-color-1 td"), bull: getComputedStyle(document.getElementById("stat-ticks")).color };
    });
    assert.deepEqual(colours, { row0: "rgb(47, 151, 85)", row1: "rgb(56, 94, 199)", bull: "rgb(0, 200, 80)" });
    await shot(page, "session");

    // Depth keys act once the symbol input has lost the focus; one set_depth after the pause.
    await page.click("#book-container");
    await page.keyboard.press("+");
    await page.keyboard.press("=");
    await page.keyboard.press("-");
    assert.equal(await page.textContent("#depth-value"), "11");
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.name === "set_depth"));
    await page.waitForTimeout(400);
    assert.deepEqual((await calls("set_depth")).map((c) => c.args), [{ depth: 11 }]);

    // Settings: Escape opens, the protocol switch shows the tunnel fields, a failed save alerts.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#settings-overlay:not(.hidden)");
    assert.equal(await page.inputValue("#settings-remote"), settings.remote);
    assert.equal(await page.evaluate(() => document.activeElement.id), "settings-apikey");
    await page.selectOption("#settings-protocol", "quic-tunnel");
    assert.ok(await page.isVisible("#settings-tunnel-host"));
    await page.fill("#settings-tunnel-host", " 10.0.0.2:4001 ");
    await page.click("#apikey-toggle");
    await shot(page, "settings");
    const alert = new Promise((resolve) => page.once("dialog", async (d) => { resolve(d.message()); await d.accept(); }));
    await page.click("#settings-save");
    assert.equal(await alert, "Failed to save settings: Permission denied: settings.json");
    assert.ok(await page.isVisible("#settings-overlay"));
    assert.equal(await page.inputValue("#settings-tunnel-host"), " 10.0.0.2:4001 ");
    await page.evaluate(() => delete window.__fakeBridge.errors.save_settings);
    await page.click("#settings-save");
    await page.waitForSelector("#settings-overlay.hidden", { state: "attached" });
    assert.equal((await calls("save_settings")).at(-1).args.tunnelIbkrHost, "10.0.0.2:4001");

    await page.keyboard.press("Control+w");
    assert.deepEqual((await calls("close_window")).length, 1);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("typing in the dialog's fields leaves the depth alone; a selection dragged onto the overlay keeps the dialog", async () => {
  const { page, context, problems, calls } = await openPage(browser, server.url, {
    results: { get_settings: { ...settings, protocol: "quic-tunnel", api_key: "" } },
  });
  try {
    await page.click("#settings-btn");
    await page.waitForSelector("#settings-overlay:not(.hidden)");
    assert.equal(await page.evaluate(() => document.activeElement.id), "settings-apikey");
    // A base64 key, a hyphenated host, a query string.
    await page.keyboard.type("ab+==");
    await page.fill("#settings-tunnel-host", "");
    await page.click("#settings-tunnel-host");
    await page.keyboard.type("gw-1.lan:4001");
    await page.fill("#settings-remote", "");
    await page.click("#settings-remote");
    await page.keyboard.type("wss://relay-2.example/l2?a=b+c");
    await page.focus("#settings-protocol");
    await page.keyboard.press("+");
    await page.keyboard.press("-");
    await page.focus("#settings-save");
    await page.keyboard.press("=");
    await page.waitForTimeout(400);
    assert.equal(await page.textContent("#depth-value"), "10");
    assert.deepEqual(await calls("set_depth"), []);
    assert.equal(await page.inputValue("#settings-apikey"), "ab+==");
    assert.equal(await page.inputValue("#settings-tunnel-host"), "gw-1.lan:4001");

    // Select the URL by dragging from inside the field out past the dialog's edge.
    const field = await page.locator("#settings-remote").boundingBox();
    const dialog = await page.locator(".modal-dialog").boundingBox();
    await page.mouse.move(field.x + field.width - 10, field.y + field.height / 2);
    await page.mouse.down();
    await page.mouse.move(dialog.x - 30, field.y + field.height / 2, { steps: 5 });
    await page.mouse.up();
    assert.ok(await page.isVisible("#settings-overlay"), "the dialog stays open");
    assert.equal(await page.inputValue("#settings-remote"), "wss://relay-2.example/l2?a=b+c");
    assert.ok(await page.evaluate(() => {
      const f = document.getElementById("settings-remote");
      return f.selectionEnd - f.selectionStart > 0;
    }), "the drag selected text");
    await shot(page, "settings-selection");

    // A click on the overlay itself still closes it; afterwards the depth keys act again.
    await page.mouse.click(dialog.x - 30, dialog.y + 10);
    await page.waitForSelector("#settings-overlay.hidden", { state: "attached" });
    await page.click("#book-container");
    await page.keyboard.press("+");
    assert.equal(await page.textContent("#depth-value"), "11");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("hostile texts are shown literally and never run", async () => {
  const hostile = "<img src=x onerror=window.__pwned=1>";
  const { page, context, problems, fire } = await openPage(browser, server.url, { errors: { connect: hostile } });
  try {
    await page.fill("#symbol-input", "abat");
    await page.press("#symbol-input", "Enter");
    await page.waitForFunction(() => document.getElementById("status-text").textContent.startsWith("Error:"));
    const level = (price) => ({ price, total_size: 1, exchanges: [[hostile, 1]] });
    await fire("depth-update", { ...book(0, 1), bids: [level(3.45)], asks: [level(3.46)] });
    await fire("company-info", { long_name: hostile, industry: hostile, category: "" });
    await fire("depth-status", hostile);
    await fire("trade-update", { time: hostile, price: 1, size: 1, exchange: hostile });
    await page.waitForTimeout(200);
    await shot(page, "hostile");
    const seen = await page.evaluate(() => ({
      pwned: window.__pwned,
      images: document.querySelectorAll("img").length,
      status: document.getElementById("status-text").innerText,
      company: document.getElementById("company-info").textContent,
      bar: document.getElementById("depth-status-bar").innerText,
      exch: document.querySelector("#book-body td:nth-child(2)").innerText,
      tape: document.querySelector("#tas-body td:last-child").innerText,
    }));
    assert.deepEqual(seen, {
      pwned: undefined,
      images: 0,
      status: "Error: " + hostile,
      company: `${hostile} | ${hostile} / `,
      bar: hostile,
      exch: hostile,
      tape: hostile,
    });
    assert.ok(await page.getByText(hostile).first().isVisible());
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("headers stay in place while the book and the tape scroll", async () => {
  const { page, context, fire } = await openPage(browser, server.url);
  try {
    await fire("depth-update", book(50, 2));
    for (let i = 0; i < 200; i++) await fire("trade-update", { time: `t${i}`, price: 3 + (i % 3) / 100, size: i, exchange: "X" });
    const measure = () => page.evaluate(() => {
      const top = (sel) => document.querySelector(sel).getBoundingClientRect().top;
      return {
        bookHeader: top("#book-fixed-table th"), tob: top("#tob-area"), tasHeader: top("#tas-table th"),
        tasScroll: top("#tas-scroll"), firstBookRow: top("#book-body tr"), firstTrade: top("#tas-body tr"),
        page: document.scrollingElement.scrollTop,
      };
    });
    const before = await measure();
    const scrolled = await page.evaluate(() => {
      const book = document.getElementById("book-container");
      const tas = document.getElementById("tas-scroll");
      book.scrollTop = book.scrollHeight;
      tas.scrollTop = tas.scrollHeight;
      return book.scrollTop > 500 && tas.scrollTop > 500;
    });
    assert.ok(scrolled, "both bodies are longer than the window");
    const afterScroll = await measure();
    await shot(page, "scrolled");
    assert.equal(afterScroll.bookHeader, before.bookHeader);
    assert.equal(afterScroll.tob, before.tob);
    assert.equal(afterScroll.tasHeader, before.tasHeader);
    assert.equal(afterScroll.tasHeader, afterScroll.tasScroll, "the tape header sticks to the top");
    assert.equal(afterScroll.page, 0);
    assert.ok(afterScroll.firstBookRow < before.firstBookRow - 500);
    assert.ok(afterScroll.firstTrade < before.firstTrade - 500);
    // The header row is painted above the rows that scroll under it.
    const hit = await page.evaluate(() => {
      const r = document.querySelector("#tas-table th").getBoundingClientRect();
      return document.elementFromPoint(r.left + 5, r.top + r.height / 2).tagName;
    });
    assert.equal(hit, "TH");
  } finally {
    await context.close();
  }
});

for (const width of [760, 500]) {
  test(`long status and company texts end in an ellipsis at ${width} px`, async () => {
    const long = "Aberdeen Battery Technologies Incorporated Holdings ".repeat(6);
    const { page, context, fire } = await openPage(browser, server.url, { errors: { connect: long } }, { width, height: 450 });
    try {
      await page.fill("#symbol-input", "abat");
      await page.press("#symbol-input", "Enter");
      await page.waitForFunction(() => document.getElementById("status-text").textContent.startsWith("Error:"));
      await fire("company-info", { long_name: long, industry: "Electrical Equipment", category: "Batteries" });
      await shot(page, `ellipsis-${width}`);
      // The company line keeps to one line; the status text to two, the toolbar's own height.
      const cut = await page.evaluate(() => [["status-text", 2], ["company-info", 1]].map(([id, lines]) => {
        const e = document.getElementById(id);
        const s = getComputedStyle(e);
        // One more line than allowed would add a whole font size at least.
        const allowed = lines * (parseFloat(s.lineHeight) || 1.6 * parseFloat(s.fontSize));
        const inner = e.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
        return {
          id,
          overflows: e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight,
          textOverflow: s.textOverflow,
          withinLines: inner < allowed + parseFloat(s.fontSize) / 2,
        };
      }));
      for (const c of cut) assert.deepEqual(c, { id: c.id, overflows: true, textOverflow: "ellipsis", withinLines: true });
      const toolbar = await page.evaluate(() => document.getElementById("toolbar").getBoundingClientRect().height);
      assert.ok(toolbar <= 46, `the toolbar keeps its height (${toolbar} px)`);
      const right = await page.evaluate(() => ["depth-slider", "luld-checkbox", "luld-dot", "settings-btn"].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return r.width > 0 && r.right <= window.innerWidth;
      }));
      assert.deepEqual(right, [true, true, true, true], "the right end of the toolbar stays on screen");
    } finally {
      await context.close();
    }
  });
}
