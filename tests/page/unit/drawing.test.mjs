// Number formats, the book, the statistics strip, the tape and the status lines, drawn by the
// real main.js in jsdom from events fired through the fake bridge.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { depthPayload, openPage } from "../support/jsdom-page.mjs";

let page;
before(async () => {
  page = await openPage();
});
after(() => page.close());

describe("number formats", () => {
  test("price, volume and signed statistic", () => {
    const { formatPrice, formatVolume, formatSigned } = page.window.__tesselPage;
    const cases = [
      [formatPrice, [12.3], "12.30"],
      [formatPrice, [1], "1.00"],
      [formatPrice, [0.5], "0.5000"],
      [formatPrice, [0.01], "0.0100"],
      [formatPrice, [0], "0.0000"],
      [formatPrice, [-2.5], "-2.5000"],
      [formatPrice, [0.99999], "1.0000"],
      [formatVolume, [999], "999"],
      [formatVolume, [999.6], "1000"],
      [formatVolume, [0.4], "0"],
      [formatVolume, [1000], "1K"],
      [formatVolume, [1500], "2K"],
      [formatVolume, [999700], "1000K"],
      [formatVolume, [1000000], "1.0M"],
      [formatVolume, [2345678], "2.3M"],
      [formatSigned, [0, 2], "+0.00"],
      [formatSigned, [1.234, 2], "+1.23"],
      [formatSigned, [-1.5, 2], "-1.50"],
      [formatSigned, [-0.3, 1], "-0.3"],
      [formatSigned, [12.34, 1], "+12.3"],
    ];
    for (const [fn, args, want] of cases) assert.equal(fn(...args), want, `${fn.name}(${args})`);
  });

  test("top of book, footer and spread", () => {
    page.fire("depth-update", depthPayload({ bids: 1, asks: 1, extra: { best_bid: 12.3, best_ask: 0.5, spread: 0.01, update_count: 42 } }));
    assert.equal(page.text("tob-bid"), "12.30");
    assert.equal(page.text("tob-ask"), "0.5000");
    assert.equal(page.text("tob-spread"), "0.0100");
    assert.equal(page.text("spread-display"), "Spread: $0.0100");
    assert.equal(page.text("update-count"), "Updates: 42");

    page.fire("depth-update", depthPayload({ extra: { best_bid: null, best_ask: null, spread: null, update_count: 43 } }));
    assert.equal(page.text("tob-bid"), "--");
    assert.equal(page.text("tob-ask"), "--");
    assert.equal(page.text("tob-spread"), "--");
    assert.equal(page.text("spread-display"), "Spread: --");

    page.fire("depth-update", depthPayload({ extra: { spread: 1.5 } }));
    assert.equal(page.text("tob-spread"), "1.5000");
    assert.equal(page.text("spread-display"), "Spread: $1.50");
  });
});

describe("statistics strip", () => {
  const stat = (id) => ({ text: page.text(id), cls: page.$(id).className });
  const cases = [
    ["pressure bull", { pressure: 1.06 }, "stat-pressure", "1.06", "stat-value stat-bull"],
    ["pressure neutral at 1.05", { pressure: 1.05 }, "stat-pressure", "1.05", "stat-value"],
    ["pressure bear", { pressure: 0.9 }, "stat-pressure", "0.90", "stat-value stat-bear"],
    ["z of 0", { pressure_z: 0 }, "stat-zscore", "+0.00", "stat-value"],
    ["z bull", { pressure_z: 1.2 }, "stat-zscore", "+1.20", "stat-value stat-bull"],
    ["z bear", { pressure_z: -1.01 }, "stat-zscore", "-1.01", "stat-value stat-bear"],
    ["z absent", { pressure_z: null }, "stat-zscore", "--", "stat-value"],
    ["cum100 bull", { cum100: 12.34 }, "stat-cum100", "+12.3", "stat-value stat-bull"],
    ["cum20 small negative", { cum20: -0.3 }, "stat-cum20", "-0.3", "stat-value"],
    ["cum5 bear", { cum5: -0.6 }, "stat-cum5", "-0.6", "stat-value stat-bear"],
    ["ticks bull", { upticks: 8, downticks: 5 }, "stat-ticks", "\u21918 \u21935", "stat-value stat-bull"],
    ["ticks within two", { upticks: 7, downticks: 5 }, "stat-ticks", "\u21917 \u21935", "stat-value"],
    ["ticks bear", { upticks: 1, downticks: 4 }, "stat-ticks", "\u21911 \u21934", "stat-value stat-bear"],
  ];
  for (const [name, extra, id, text, cls] of cases) {
    test(name, () => {
      page.fire("depth-update", depthPayload({ extra }));
      assert.deepEqual(stat(id), { text, cls });
    });
  }

  test("Vol and VWAP are written only when above zero", () => {
    page.fire("depth-update", depthPayload({ extra: { total_volume: 2345678, vwap: 12.3 } }));
    assert.equal(page.text("stat-vol"), "2.3M");
    assert.equal(page.text("stat-vwap"), "12.30");
    page.fire("depth-update", depthPayload({ extra: { total_volume: 0, vwap: 0 } }));
    assert.equal(page.text("stat-vol"), "2.3M");
    assert.equal(page.text("stat-vwap"), "12.30");
    page.fire("depth-update", depthPayload({ extra: { total_volume: 999700, vwap: 0.5 } }));
    assert.equal(page.text("stat-vol"), "1000K");
    assert.equal(page.text("stat-vwap"), "0.5000");
  });
});

describe("book drawing", () => {
  const level = (price, exchanges) => ({ price, total_size: 0, exchanges });

  test("three bid exchanges against one ask make three rows, prices on the first only", () => {
    page.fire("depth-update", depthPayload({
      extra: {
        bids: [level(12.3, [["NSDQ", 300], ["", 200], ["ARCA", 100]])],
        asks: [level(0.5, [["EDGX", 50]])],
      },
    }));
    assert.deepEqual(page.bookRows(), [
      { className: "price-color-0", cells: ["300", "NSDQ", "12.30", "\u2502", "0.5000", "EDGX", "50"] },
      { className: "price-color-0", cells: ["200", "L1", "", "\u2502", "", "", ""] },
      { className: "price-color-0", cells: ["100", "ARCA", "", "\u2502", "", "", ""] },
    ]);
    const first = page.document.querySelector("#book-body tr").cells;
    assert.deepEqual(
      [first[0].className, first[2].className, first[4].className, first[6].className],
      ["bid-size", "bid-price", "ask-price", "ask-size"],
    );
  });

  test("an empty exchange list is one row with its price; a missing side leaves its cells empty", () => {
    page.fire("depth-update", depthPayload({
      extra: { bids: [level(10, []), level(9.99, [["", 5]])], asks: [level(10.01, [])] },
    }));
    assert.deepEqual(page.bookRows(), [
      { className: "price-color-0", cells: ["", "", "10.00", "\u2502", "10.01", "", ""] },
      { className: "price-color-1", cells: ["5", "L1", "9.99", "\u2502", "", "", ""] },
    ]);
  });

  test("colours cycle every six levels", () => {
    page.fire("depth-update", depthPayload({ bids: 8, asks: 3 }));
    assert.deepEqual(
      page.bookRows().map((r) => r.className),
      [0, 1, 2, 3, 4, 5, 0, 1].map((i) => "price-color-" + i),
    );
  });

  test("an empty book empties the body", () => {
    page.fire("depth-update", depthPayload({ bids: 3, asks: 3 }));
    page.fire("depth-update", depthPayload());
    assert.equal(page.bookRows().length, 0);
  });

  test("rows are built off the document and swapped in with one replacement", async () => {
    page.fire("depth-update", depthPayload({ bids: 2, asks: 2 }));
    const body = page.$("book-body");
    const records = [];
    const observer = new page.window.MutationObserver((m) => records.push(...m));
    observer.observe(body, { childList: true, subtree: true, attributes: true, characterData: true });
    page.fire("depth-update", depthPayload({ bids: 20, asks: 20, per: 3 }));
    await new Promise((resolve) => setImmediate(resolve));
    observer.disconnect();
    assert.equal(records.length, 1, "one mutation of the live book");
    assert.equal(records[0].target, body);
    assert.equal(records[0].removedNodes.length, 2);
    assert.equal(records[0].addedNodes.length, 60);
  });

  test("hostile names are text", () => {
    const hostile = "<img src=x onerror=window.__pwned=1>";
    page.fire("depth-update", depthPayload({ extra: { bids: [level(1, [[hostile, 1]])], asks: [] } }));
    assert.equal(page.bookRows()[0].cells[1], hostile);
    assert.equal(page.document.querySelector("#book-body img"), null);
  });
});

describe("time and sales", () => {
  const trade = (price, extra = {}) => ({ time: "09:30:00", price, size: 100, exchange: "ARCA", ...extra });
  const tape = () =>
    Array.from(page.document.querySelectorAll("#tas-body tr")).map((tr) => [
      tr.className,
      ...Array.from(tr.cells).map((td) => td.textContent),
    ]);

  test("flat, up and down against the last trade, newest first", async () => {
    page.fire("trade-update", trade(50));
    page.$("symbol-input").value = "ABAT";
    page.key("Enter", { target: page.$("symbol-input") }); // a connect forgets the last price
    await new Promise((resolve) => setImmediate(resolve));
    page.fire("trade-update", trade(12.3, { time: "09:30:01" }));
    page.fire("trade-update", trade(12.3, { time: "09:30:02" }));
    page.fire("trade-update", trade(12.31, { time: "09:30:03", size: 7 }));
    page.fire("trade-update", trade(0.5, { time: "09:30:04", exchange: "" }));
    assert.deepEqual(tape(), [
      ["tas-down", "09:30:04", "0.5000", "100", ""],
      ["tas-up", "09:30:03", "12.31", "7", "ARCA"],
      ["tas-flat", "09:30:02", "12.30", "100", "ARCA"],
      ["tas-flat", "09:30:01", "12.30", "100", "ARCA"],
    ]);
    const cells = page.document.querySelector("#tas-body tr").cells;
    assert.deepEqual(Array.from(cells, (c) => c.className), ["", "tas-down", "tas-down", ""]);
  });

  test("holds 200 rows: the 201st trade removes the oldest", () => {
    for (let i = 0; i < 201; i++) page.fire("trade-update", trade(10, { time: `t${i}` }));
    const rows = tape();
    assert.equal(rows.length, 200);
    assert.equal(rows[0][1], "t200");
    assert.equal(rows[199][1], "t1");
  });
});

describe("status lines", () => {
  test("company line", () => {
    const cases = [
      [{ long_name: "Abat Corp", industry: "", category: "" }, "Abat Corp"],
      [{ long_name: "Abat Corp", industry: "Energy", category: "Batteries" }, "Abat Corp | Energy / Batteries"],
      [{ long_name: "Abat Corp", industry: "Energy", category: "" }, "Abat Corp | Energy / "],
      [{ long_name: "<b>x</b>", industry: "", category: "<i>" }, "<b>x</b> |  / <i>"],
    ];
    for (const [info, want] of cases) {
      page.fire("company-info", info);
      assert.equal(page.text("company-info"), want);
    }
    assert.equal(page.document.querySelector("#company-info *"), null);
  });

  test("depth status shows a text and hides on an empty one", () => {
    const bar = page.$("depth-status-bar");
    page.fire("depth-status", "Depth feed gap <b>3</b>");
    assert.equal(bar.textContent, "Depth feed gap <b>3</b>");
    assert.equal(bar.classList.contains("hidden"), false);
    page.fire("depth-status", "");
    assert.equal(bar.textContent, "");
    assert.equal(bar.classList.contains("hidden"), true);
  });

  test("LULD band, its dot and the LULD box", () => {
    const bar = page.$("luld-bar");
    page.fire("luld-connection-status", { connected: true });
    assert.equal(page.$("luld-dot").className, "luld-dot connected");
    page.fire("luld-update", { symbol: "ABAT", limit_up: 12.3, limit_down: 0.5, indicator: null });
    assert.deepEqual([page.text("luld-up"), page.text("luld-down"), bar.style.display], ["12.30", "0.5000", "flex"]);

    page.fire("luld-connection-status", { connected: false });
    assert.equal(page.$("luld-dot").className, "luld-dot disconnected");
    assert.deepEqual([page.text("luld-up"), page.text("luld-down"), bar.style.display], ["--", "--", "none"]);

    // Unchecking hides the line; a late band shows it again.
    page.fire("luld-update", { symbol: "ABAT", limit_up: 11, limit_down: 9, indicator: null });
    const box = page.$("luld-checkbox");
    box.click(); // on
    box.click(); // off
    assert.deepEqual(page.calls("set_luld_enabled").map((c) => c.args), [{ enabled: true }, { enabled: false }]);
    assert.deepEqual([page.text("luld-up"), bar.style.display], ["--", "none"]);
    page.fire("luld-update", { symbol: "ABAT", limit_up: 11, limit_down: 9, indicator: null });
    assert.deepEqual([page.text("luld-up"), bar.style.display], ["11.00", "flex"]);
  });
});
