// The local market simulator for the window tests: started on free loopback ports (or the ports
// `extraArgs` names, for a relay restarted where the viewer expects it), its error output shown
// with the test's, stopped with `stop()`; `kill()` ends it at once, as a relay that crashes.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

// `errors` (an array) also collects its error output, line by line.
export async function startMarketSim(rate, extraArgs = [], errors = undefined) {
  const ports = extraArgs.includes("--quic-port") ? [] : ["--quic-port", "0"];
  const sim = spawn(process.env.MARKET_SIM, [...ports, "--rate", String(rate), ...extraArgs], {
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
  const exited = new Promise((resolve) => {
    if (sim.exitCode !== null || sim.signalCode !== null) resolve();
    else sim.once("exit", resolve);
  });
  return {
    ws: m[1], wss: m[2], quic: m[3], ca: m[4],
    // The built-in broker gateway on plain TCP, when asked for with --tws-port.
    tws: / tws=(\d+)/.exec(line)?.[1],
    stop: () => sim.kill("SIGTERM"),
    // Resolves once the process has gone and its ports are free again.
    kill: async () => {
      sim.kill("SIGKILL");
      await exited;
    },
  };
}
