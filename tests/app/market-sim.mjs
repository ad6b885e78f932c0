// The local market simulator for the window tests: started on free loopback ports, its error
// output shown with the test's, stopped with `stop()`.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

// `errors` (an array) also collects its error output, line by line.
export async function startMarketSim(rate, extraArgs = [], errors = undefined) {
  const sim = spawn(process.env.MARKET_SIM, ["--quic-port", "0", "--rate", String(rate), ...extraArgs], {
    stdio: ["pipe", "pipe", errors ? "pipe" : "inherit"],
  });
  if (errors) {
    createInterface({ input: sim.stderr }).on("line", (line) => {
      errors.push(line);
      process.stderr.write(`${line}\n`);
    });
  }
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: sim.stdout }).once("line", resolve);
    sim.once("exit", (code, signal) => reject(new Error(`market-sim exited (${code ?? signal})`)));
  });
  const m = /ws=(\d+) wss=(\d+) quic=(\d+) ca=(\S+)/.exec(line);
  if (!m) {
    sim.kill("SIGTERM");
    throw new Error(`unexpected ready line from market-sim: ${line}`);
  }
  return { ws: m[1], wss: m[2], quic: m[3], ca: m[4], stop: () => sim.kill("SIGTERM") };
}
