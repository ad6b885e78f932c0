// Number formats, the book, the statistics strip, the tape and the status lines, drawn by the
// real main.js in jsdom from events fired through the fake bridge.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { rebuildBook } from "../support/book-rebuild.js";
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
      page.fire("depth-update", depthPayload({ bids: 1, asks: 1, extra }));
      assert.deepEqual(stat(id), { text, cls });
    });
  }

  test("an empty book's figures read as dashes, not as a market's", () => {
    page.fire("depth-update", depthPayload({ bids: 2, asks: 2, extra: { pressure: 1.2, cum5: 3 } }));
    assert.equal(page.text("stat-pressure"), "1.20");
    page.fire("depth-update", depthPayload({ extra: { pressure: 1, cum5: 0, upticks: 0, downticks: 0 } }));
    for (const id of ["stat-pressure", "stat-zscore", "stat-cum100", "stat-cum20", "stat-cum5", "stat-ticks"]) {
      assert.deepEqual(stat(id), { text: "--", cls: "stat-value" }, id);
    }
  });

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

  // Every mutation of the live book while `act` runs, as [type, target] records.
  async function mutationsOf(act) {
    const records = [];
    const observer = new page.window.MutationObserver((m) => records.push(...m));
    observer.observe(page.$("book-body"), { childList: true, subtree: true, attributes: true, characterData: true });
    act();
    await new Promise((resolve) => setImmediate(resolve));
    observer.disconnect();
    return records;
  }

  test("an update writes only the cells and rows that differ", async () => {
    const payload = depthPayload({ bids: 20, asks: 20, per: 3 });
    page.fire("depth-update", payload);
    const body = page.$("book-body");
    const before = Array.from(body.rows);

    assert.deepEqual(await mutationsOf(() => page.fire("depth-update", payload)), [], "the same book again");

    payload.asks[4].exchanges[1][1] = 12345;
    const changed = await mutationsOf(() => page.fire("depth-update", payload));
    assert.deepEqual(changed.map((m) => m.type), ["characterData"]);
    assert.equal(changed[0].target.parentNode, before[4 * 3 + 1].cells[6]);
    assert.equal(changed[0].target.data, "12345");

    // The first level loses two exchanges: the rows below move up one level and change colour.
    payload.bids[0].exchanges.length = 1;
    payload.asks[0].exchanges.length = 1;
    const moved = await mutationsOf(() => page.fire("depth-update", payload));
    assert.ok(moved.some((m) => m.type === "attributes" && m.attributeName === "class"));
    const after = Array.from(body.rows);
    assert.equal(after.length, before.length - 2);
    assert.ok(after.every((tr, i) => tr === before[i]), "rows are reused in place");
  });

  test("the same update again leaves the top of book, footer and statistics untouched", async () => {
    const payload = depthPayload({
      bids: 3, asks: 3,
      extra: { pressure: 1.2, pressure_z: -2, cum100: 1, cum20: -1, cum5: 0, upticks: 9, downticks: 1, total_volume: 5000, vwap: 10 },
    });
    page.fire("depth-update", payload);
    const records = [];
    const observer = new page.window.MutationObserver((m) => records.push(...m));
    observer.observe(page.document.body, { childList: true, subtree: true, attributes: true, characterData: true });
    page.fire("depth-update", payload);
    await new Promise((resolve) => setImmediate(resolve));
    observer.disconnect();
    assert.deepEqual(records.map((m) => `${m.type} ${m.target.id || m.target.parentNode?.id}`), []);
    assert.equal(page.text("stat-vol"), "5K");
    assert.equal(page.$("stat-pressure").className, "stat-value stat-bull");
  });

  test("rows are added at the end in one step and removed from the end", async () => {
    page.fire("depth-update", depthPayload({ bids: 2, asks: 2 }));
    const body = page.$("book-body");
    const kept = Array.from(body.rows);

    const grown = await mutationsOf(() => page.fire("depth-update", depthPayload({ bids: 20, asks: 20, per: 3 })));
    const additions = grown.filter((m) => m.type === "childList" && m.target === body);
    assert.equal(additions.length, 1);
    assert.equal(additions[0].target, body);
    assert.equal(additions[0].previousSibling, kept[1], "appended after the rows that were there");
    assert.equal(additions[0].addedNodes.length, 58);
    assert.equal(additions[0].removedNodes.length, 0);
    assert.equal(body.rows[0], kept[0]);
    assert.equal(body.rows[1], kept[1]);

    const shrunk = await mutationsOf(() => page.setSlider(10));
    const removals = shrunk.filter((m) => m.type === "childList" && m.target === body);
    const removed = removals.flatMap((m) => Array.from(m.removedNodes));
    assert.ok(removals.every((m) => m.addedNodes.length === 0));
    assert.equal(body.rows.length, 30);
    assert.equal(body.rows[0], kept[0]);
    assert.equal(removed.length, 30);
    assert.ok(removed.every((tr) => !tr.isConnected), "the last rows go");
  });

  test("random sequences of updates give the DOM the rebuild gives", () => {
    // A small seeded generator, so a failure names the seed and step that show it.
    const generator = (seed) => () => {
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const names = ["NSDQ", "ARCA", "EDGX", "", "BATS", "MEMX"];
    const document = page.document;
    // Nodes as text, empty text nodes and attribute order included.
    const shape = (node) =>
      node.nodeType === 3
        ? JSON.stringify(node.data)
        : `<${node.nodeName}${Array.from(node.attributes, (a) => ` ${a.name}=${JSON.stringify(a.value)}`).join("")}>` +
          Array.from(node.childNodes, shape).join("") + `</${node.nodeName}>`;

    for (const seed of [1, 2]) {
      const random = generator(seed);
      const pick = (n) => Math.floor(random() * n);
      const entries = () => Array.from({ length: pick(5) }, () => [names[pick(names.length)], 1 + pick(3000)]);
      const level = (price) => ({ price, total_size: 0, exchanges: entries() });
      // Mostly short books, which show the faults as well as long ones and keep the test quick.
      const side = (top, step) => Array.from({ length: random() < 0.15 ? pick(51) : pick(13) }, (_, i) => level(top + step * i));
      // Mostly small moves of the last book, as a live feed makes; now and then a new one.
      const next = (prev) => {
        if (!prev || random() < 0.2) {
          const mid = random() < 0.2 ? 0.2 + random() : 1 + pick(2000) / 100;
          return { bids: side(mid, -0.01), asks: side(mid + 0.01, 0.01) };
        }
        const book = JSON.parse(JSON.stringify(prev));
        for (const levels of [book.bids, book.asks]) {
          for (let k = pick(6); k > 0 && levels.length > 0; k--) {
            const target = levels[pick(levels.length)];
            const move = pick(4);
            if (move === 0) target.exchanges = entries();
            else if (move === 1 && target.exchanges.length > 0) target.exchanges[pick(target.exchanges.length)][1] = 1 + pick(3000);
            else if (move === 2) levels.splice(pick(levels.length), 1);
            else target.price = random() < 0.1 ? null : target.price + 0.01;
          }
          if (random() < 0.3) levels.push(level(5));
        }
        return book;
      };

      let book = null;
      for (let step = 0; step < 200; step++) {
        let want;
        if (book && random() < 0.15) {
          const depth = 10 + pick(41);
          page.setSlider(depth);
          want = { bids: book.bids.slice(0, depth), asks: book.asks.slice(0, depth) };
        } else {
          book = next(book);
          page.fire("depth-update", depthPayload({ extra: book }));
          want = book;
        }
        const reference = document.createElement("tbody");
        rebuildBook(reference, want.bids, want.asks);
        const got = page.$("book-body");
        assert.equal(
          Array.from(got.childNodes, shape).join("\n"),
          Array.from(reference.childNodes, shape).join("\n"),
          `seed ${seed}, step ${step}`,
        );
      }
    }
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

  test("a trade on a full tape adds its row and drops the oldest; the other rows stay the same nodes", () => {
    for (let i = 0; i < 200; i++) page.fire("trade-update", trade(10, { time: `t${i}` }));
    const body = page.$("tas-body");
    const before = Array.from(body.rows);
    page.fire("trade-update", trade(10, { time: "new" }));
    const after = Array.from(body.rows);
    assert.equal(after.length, 200);
    assert.equal(after[0].cells[0].textContent, "new");
    assert.ok(!before.includes(after[0]));
    assert.ok(after.slice(1).every((tr, i) => tr === before[i]), "the 199 newest rows are kept as they were");
    assert.ok(!before[199].isConnected, "the oldest row is gone");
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
