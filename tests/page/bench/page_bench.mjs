// Cost of the page's two hot handlers in Chromium: one depth-update at depth 50 with three
// exchanges a level, and one trade-update against a full 200-row tape. Each sample is the
// handler plus the layout it forces, over 1,000 updates. Prints figures; asserts nothing.
//   node tests/page/bench/page_bench.mjs
import { launchBrowser, openPage, startServer } from "../support/browser.mjs";

const FRAME_MS = 16;
const server = await startServer();
const browser = await launchBrowser();
try {
  const { page, context, fire } = await openPage(browser, server.url);
  await fire("connection-status", { connected: true, symbol: "ABAT", ibkr_rows: 50, protocol: "quic" });
  await page.evaluate(() => {
    const s = document.getElementById("depth-slider");
    s.value = "50";
    s.dispatchEvent(new Event("input"));
  });

  const results = await page.evaluate(async () => {
    const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
    const stats = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      return { median: s[Math.floor(s.length / 2)], p99: s[Math.ceil(s.length * 0.99) - 1], n: s.length };
    };
    const names = ["NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"];
    const level = (price, k, i) => ({
      price,
      total_size: 0,
      exchanges: [0, 1, 2].map((e) => [names[(i + e + k) % names.length], 100 + ((i * 37 + k * 11 + e * 7) % 900)]),
    });
    const depthUpdate = (k) => ({
      bids: Array.from({ length: 50 }, (_, i) => level(3.45 - i / 100 + (k % 3) / 100, k, i)),
      asks: Array.from({ length: 50 }, (_, i) => level(3.46 + i / 100 + (k % 3) / 100, k, i)),
      spread: 0.01, best_bid: 3.45, best_ask: 3.46, update_count: k,
      pressure: 1 + (k % 10) / 50, pressure_z: (k % 7) - 3, cum100: (k % 9) - 4, cum20: 0.3, cum5: -0.7,
      upticks: k % 11, downticks: k % 5, total_volume: 1234567 + k, vwap: 3.4512,
    });
    const bookBody = document.getElementById("book-body");
    const [onDepth] = window.__fakeBridge.handlers("depth-update");
    const [onTrade] = window.__fakeBridge.handlers("trade-update");

    const depth = [];
    for (let k = 0; k < 1000; k++) {
      const payload = depthUpdate(k);
      const t0 = performance.now();
      onDepth({ event: "depth-update", payload });
      void document.body.offsetHeight; // force the layout the update causes
      depth.push(performance.now() - t0);
      await tick();
    }
    const rows = bookBody.rows.length;

    for (let i = 0; i < 200; i++) onTrade({ event: "trade-update", payload: { time: "09:30:00.000", price: 3.45, size: i, exchange: "EDGX" } });
    const trade = [];
    for (let k = 0; k < 1000; k++) {
      const payload = { time: "09:30:01.000", price: 3.44 + (k % 3) / 100, size: 100 + k, exchange: names[k % 6] };
      const t0 = performance.now();
      onTrade({ event: "trade-update", payload });
      void document.body.offsetHeight;
      trade.push(performance.now() - t0);
      await tick();
    }
    return { depth: stats(depth), trade: stats(trade), rows, tape: document.getElementById("tas-body").rows.length };
  });
  await context.close();

  // Baseline, same browser and run: the same 150 rows of seven text cells built and swapped the
  // same way into an unstyled table in a blank page of the same size.
  const blank = await browser.newContext({ viewport: { width: 760, height: 450 } });
  const plainPage = await blank.newPage();
  await plainPage.setContent('<div style="height:300px;overflow-y:auto"><table><tbody id="b"></tbody></table></div>');
  const plain = await plainPage.evaluate(async () => {
    const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
    const names = ["NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"];
    const body = document.getElementById("b");
    const times = [];
    for (let k = 0; k < 1000; k++) {
      const t0 = performance.now();
      const fragment = document.createDocumentFragment();
      for (let r = 0; r < 150; r++) {
        const tr = document.createElement("tr");
        const first = r % 3 === 0;
        const texts = [String(100 + ((r * 37 + k) % 900)), names[(r + k) % 6], first ? (3.45 - r / 300).toFixed(2) : "",
          "\u2502", first ? (3.46 + r / 300).toFixed(2) : "", names[(r + k + 1) % 6], String(100 + ((r * 11 + k) % 900))];
        for (const t of texts) {
          const td = document.createElement("td");
          if (t) td.textContent = t;
          tr.appendChild(td);
        }
        fragment.appendChild(tr);
      }
      body.replaceChildren(fragment);
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
      await tick();
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  });
  await blank.close();

  const line = (name, s) =>
    `${name}: median ${s.median.toFixed(3)} ms (${((100 * s.median) / FRAME_MS).toFixed(1)}% of a ${FRAME_MS} ms frame), ` +
    `p99 ${s.p99.toFixed(3)} ms (${((100 * s.p99) / FRAME_MS).toFixed(1)}%), n=${s.n}`;
  console.log(line(`depth-update, depth 50 x 3 exchanges (${results.rows} rows)`, results.depth));
  console.log(line(`trade-update, full tape (${results.tape} rows)`, results.trade));
  console.log(`baseline: the same 150 rows into an unstyled table: median ${plain.toFixed(3)} ms; ` +
    `depth-update = ${(results.depth.median / plain).toFixed(2)}x the baseline`);
} finally {
  await browser.close();
  server.close();
}
