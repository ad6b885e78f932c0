// Records the redraw benchmark's fixture: consecutive depth-update payloads as the real program
// hands them to its page, connected to the local market simulator at depth 50.
//   TESSEL_GUI=<tessel-gui> MARKET_SIM=<market-sim> xvfb-run -a node tests/page/bench/record_depth50.mjs [COUNT]
import { writeFileSync } from "node:fs";

import { startMarketSim } from "../../app/market-sim.mjs";
import { App } from "../../app/webdriver.mjs";
import { fixturePath } from "./streams.mjs";

const count = Number(process.argv[2] || 200);
const sim = await startMarketSim(400, ["--seed", "14"]);
try {
  const app = await App.start({
    args: [
      "ABAT", "--depth", "50", "--protocol", "quic",
      "--quic-url", `quic://localhost:${sim.quic}`, "--api-key", "sim-key",
    ],
    env: { TESSEL_EXTRA_CA_FILE: sim.ca },
  });
  try {
    await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v"), "the page");
    await app.exec(`window.__recorded = [];
      window.__TESSEL__.listen("depth-update", (e) => window.__recorded.push(e.payload));
      return null;`);
    // The simulator quotes within a few ticks of the mid, so its book is shallower than 50 levels
    // and fills up over the first seconds: the first 50 updates are left out.
    const warmUp = 50;
    const ready = await app.waitFor(
      () => app.exec("return window.__recorded.length >= arguments[0] ? { start: arguments[1] } : null;", warmUp + count, warmUp),
      `${count} depth-updates`, 120000 + count * 500);
    const payloads = await app.exec("return window.__recorded.slice(arguments[0], arguments[1]);", ready.start, ready.start + count);
    writeFileSync(fixturePath, JSON.stringify(payloads) + "\n");
    console.log(`${payloads.length} depth-updates written to ${fixturePath.pathname}`);
  } finally {
    await app.stop();
  }
} finally {
  sim.stop();
}
