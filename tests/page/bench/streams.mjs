// The two depth-update streams the redraw benchmark draws: the recorded simulator stream and the
// worst case, where every cell of a 150-row book changes on every update.
import { readFileSync } from "node:fs";

export const fixturePath = new URL("./fixtures/depth50.json", import.meta.url);

export function recordedStream() {
  return JSON.parse(readFileSync(fixturePath, "utf8"));
}

// Depth 50 with three exchanges a level; each update moves every price, name and size.
export function everyCellChanges(count = 300) {
  const names = ["NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"];
  const level = (price, k, i) => ({
    price,
    total_size: 0,
    exchanges: [0, 1, 2].map((e) => [names[(i + e + k) % names.length], 100 + ((i * 37 + k * 11 + e * 7) % 900)]),
  });
  return Array.from({ length: count }, (_, k) => ({
    bids: Array.from({ length: 50 }, (_, i) => level(3.45 - i / 100 + (k % 3) / 100, k, i)),
    asks: Array.from({ length: 50 }, (_, i) => level(3.46 + i / 100 + (k % 3) / 100, k, i)),
    spread: 0.01, best_bid: 3.45, best_ask: 3.46, update_count: k,
    pressure: 1 + (k % 10) / 50, pressure_z: (k % 7) - 3, cum100: (k % 9) - 4, cum20: 0.3, cum5: -0.7,
    upticks: k % 11, downticks: k % 5, total_volume: 1234567 + k, vwap: 3.4512,
  }));
}

const FRAME_MS = 16;
const share = (ms) => `${ms.toFixed(3)} ms (${((100 * ms) / FRAME_MS).toFixed(1)}% of a ${FRAME_MS} ms frame)`;

// The report lines of one engine's run.
export function report(engine, { resolution, results }) {
  const lines = [`${engine}: performance.now() resolution ${resolution.toFixed(4)} ms`];
  const labels = { rebuild: "before (rebuild)", update: "after (update)  ", handler: "after, whole depth-update handler" };
  for (const [stream, r] of Object.entries(results)) {
    lines.push(`  ${stream} (${r.rows} rows):`);
    for (const way of ["rebuild", "update", "handler"]) {
      const s = r[way];
      lines.push(`    ${labels[way]}: median ${share(s.median)}, p99 ${share(s.p99)}, n=${s.n}`);
      lines.push(`      mean of 10 in a row: median ${share(s.batched.median)}, p99 ${share(s.batched.p99)}, n=${s.batched.n}`);
    }
    lines.push(`    update / rebuild at the median: ${(r.update.median / r.rebuild.median).toFixed(2)}x`);
  }
  return lines.join("\n");
}
