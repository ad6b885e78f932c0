// The page after the shell's batches shows what it shows after the same events one by one:
// random sequences of every event the backend sends go through the real frame queue (the
// frame-queue-batch program) and into one page, and one at a time into another.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";

import { depthPayload, openPage } from "../page/support/jsdom-page.mjs";

const tool = process.env.FRAME_QUEUE_BATCH;

// A small seeded generator, so that a failure names a sequence that can be run again.
function generator(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (list) => list[int(list.length)] };
}

// `market`: only what a fast market sends between two changes of the link, trades and books.
function randomEvent(g, i, market = false) {
  const r = market ? g.next() * 0.7 : g.next();
  if (r < 0.45) {
    return ["trade-update", { time: `10:00:${String(i % 60).padStart(2, "0")}`, price: 10 + g.int(5) / 100, size: 1 + g.int(500), exchange: g.pick(["NSDQ", "ARCA", "EDGX"]) }];
  }
  if (r < 0.7) {
    const volume = g.next() < 0.3 ? 0 : 1000 + g.int(100000);
    return ["depth-update", depthPayload({
      bids: g.int(4), asks: g.int(4), per: 1 + g.int(3),
      extra: { update_count: i, total_volume: volume, vwap: volume ? 10 + g.int(100) / 100 : 0, pressure: g.next() * 2, upticks: g.int(9), downticks: g.int(9) },
    })];
  }
  if (r < 0.76) return ["feed-health", { records_per_s: g.int(5000), gaps: g.int(3), quiet_s: g.next() < 0.2 ? g.int(10) : null }];
  if (r < 0.8) return ["company-info", { long_name: g.pick(["ABAT HOLDINGS", "MSFT CORP"]), industry: "Tech", category: "Software" }];
  if (r < 0.84) return ["luld-update", { limit_up: 11 + g.int(10) / 10, limit_down: 9 - g.int(10) / 10 }];
  if (r < 0.87) return ["depth-status", g.next() < 0.5 ? "" : "IBKR error 354: Requested market data is not subscribed."];
  if (r < 0.9) return ["luld-connection-status", { connected: g.next() < 0.7 }];
  if (r < 0.95) {
    return ["link-status", { state: g.pick(["connecting", "live", "retrying", "stopped"]), attempt: 1 + g.int(3), error: g.next() < 0.5 ? null : "nothing listening at 127.0.0.1:1", refused: false }];
  }
  return ["connection-status", { connected: g.next() < 0.6, symbol: "ABAT", protocol: "quic" }];
}

// What the queue sends for these events: the arguments of its page call.
function batchOf(events) {
  const script = execFileSync(tool, { input: JSON.stringify(events), encoding: "utf8" }).trim();
  if (script === "") return [];
  let sent = null;
  new Function("window", script)({ __tesselDispatchBatch: (list) => { sent = list; } });
  return sent;
}

test("a batch shows what the same events show one by one", async () => {
  assert.ok(tool, "FRAME_QUEUE_BATCH names the frame-queue-batch program");
  const single = await openPage();
  const batched = await openPage();
  try {
    for (const p of [single, batched]) p.fire("connection-status", { connected: true, symbol: "ABAT", protocol: "quic" });
    let skipped = 0;
    for (let seed = 1; seed <= 40; ++seed) {
      const g = generator(seed);
      // Frames of every size, a burst longer than the tape among them.
      const burst = seed % 8 === 0;
      const length = burst ? 600 : 1 + g.int(120);
      const events = Array.from({ length }, (_, i) => randomEvent(g, i, burst));
      for (const [name, payload] of events) single.fire(name, payload);
      const sent = batchOf(events);
      skipped += sent.filter(([name]) => name === "tape-skip").length;
      batched.fake.fireBatch(sent);
      assert.equal(batched.document.body.innerHTML, single.document.body.innerHTML, `seed ${seed}`);
    }
    // The long bursts did go through the tape's shortening.
    assert.ok(skipped > 0);
  } finally {
    single.close();
    batched.close();
  }
});
