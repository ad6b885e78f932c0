// Cost of the page's book redraw, before (the old rebuild, kept in support/book-rebuild.js) and
// after (the page's row-reusing update), measured in the same run on two depth-update streams:
// the simulator's stream at depth 50 recorded in fixtures/depth50.json, and the worst case where
// every cell changes. Then one trade-update against a full 200-row tape. Prints figures; asserts
// nothing.
//   node tests/page/bench/page_bench.mjs                     Chromium, the page under its CSP
//   TESSEL_GUI=<tessel-gui> xvfb-run -a node tests/page/bench/page_bench.mjs --webkit
//                                                            WebKitGTK: the real program, idle,
//                                                            driven through WebKitWebDriver
import { rebuildBook } from "../support/book-rebuild.js";
import { everyCellChanges, recordedStream, report } from "./streams.mjs";
import { runRedrawBench } from "./redraw-in-page.js";

const webkit = process.argv.includes("--webkit");
const rounds = Number(process.env.TESSEL_BENCH_ROUNDS || 3);
const args = {
  streams: { "recorded simulator stream, depth 50": recordedStream(), "worst case, every cell changes": everyCellChanges() },
  rounds,
};

// One trade-update against a full tape, 1,000 times.
async function tapeBench() {
  const names = ["NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"];
  const dispatch = window.__tesselDispatch
    ? (payload) => window.__tesselDispatch("trade-update", payload)
    : (payload) => window.__fakeBridge.handlers("trade-update")[0]({ event: "trade-update", payload });
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  for (let i = 0; i < 200; i++) dispatch({ time: "09:30:00.000", price: 3.45, size: i, exchange: "EDGX" });
  const times = [];
  for (let k = 0; k < 1000; k++) {
    const payload = { time: "09:30:01.000", price: 3.44 + (k % 3) / 100, size: 100 + k, exchange: names[k % 6] };
    const t0 = performance.now();
    dispatch(payload);
    void document.body.offsetHeight;
    times.push(performance.now() - t0);
    await tick();
  }
  times.sort((a, b) => a - b);
  return { median: times[500], p99: times[989], rows: document.getElementById("tas-body").rows.length };
}

const tapeLine = (t) =>
  `  trade-update, full tape (${t.rows} rows): median ${t.median.toFixed(3)} ms, p99 ${t.p99.toFixed(3)} ms`;

if (webkit) {
  const { App } = await import("../../app/webdriver.mjs");
  const app = await App.start({ args: ["--depth", "50"] });
  try {
    await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v"), "the page");
    // The runs take far longer than WebDriver's default 30 s for a script.
    await app.cmd("POST", "/timeouts", { script: 1800000 });
    const run = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       (${runRedrawBench})(arguments[0], ${rebuildBook}).then(done, (e) => done({ error: String(e) }));`, args);
    if (run.error) throw new Error(run.error);
    const ua = await app.exec("return navigator.userAgent;");
    console.log(report(`WebKitGTK, the real program (${ua})`, run));
    const tape = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       (${tapeBench})().then(done, (e) => done({ error: String(e) }));`);
    console.log(tapeLine(tape));
  } finally {
    await app.stop();
  }
} else {
  const { launchBrowser, openPage, startServer } = await import("../support/browser.mjs");
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const { page, context } = await openPage(browser, server.url);
    const run = await page.evaluate(`(${runRedrawBench})(${JSON.stringify(args)}, ${rebuildBook})`);
    console.log(report(`Chromium ${browser.version()}`, run));
    console.log(tapeLine(await page.evaluate(`(${tapeBench})()`)));
    await context.close();
  } finally {
    await browser.close();
    server.close();
  }
}
