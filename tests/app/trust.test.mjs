// The shipped trust path, with no test-only variable: the viewer trusts a relay because its CA
// is in the system's trust bundle, exactly as it trusts a relay with a publicly trusted
// certificate. The bundle is changed only inside a private mount namespace, so the machine's
// own stays untouched; that takes root (CI runs as root).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { startMarketSim } from "./market-sim.mjs";
import { App } from "./webdriver.mjs";

const systemBundle = "/etc/ssl/certs/ca-certificates.crt";
const skip = process.getuid() === 0 ? false : "a private mount namespace needs root";
const relayPeers = fileURLToPath(new URL("../relay/", import.meta.url));

let dir;
let ready;

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), "tessel-trust-"));
  ready = await startMarketSim(500, ["--cert-dir", dir]);
});

after(() => ready?.stop());

// Runs the driver, and so the viewer, with `bundle` in place of the system's trust bundle.
function withSystemBundle(bundle) {
  return ["unshare", "--mount", "--", "sh", "-c",
          `mount --bind "$0" ${systemBundle} && exec "$@"`, bundle];
}

// No test variable at all: what a user's environment holds.
const shipped = { TESSEL_EXTRA_CA_FILE: undefined };

function args(protocol, wssPort, quicPort) {
  return [
    "aapl",
    "--protocol", protocol,
    "--remote", `wss://localhost:${wssPort}/api/ws/l2`,
    "--quic-url", `quic://localhost:${quicPort}`,
    "--api-key", "sim-key",
  ];
}

for (const protocol of ["quic", "ws"]) {
  test(`over ${protocol}, a relay whose CA is in the system bundle is trusted`, { skip }, async () => {
    const bundle = join(dir, "bundle.crt");
    writeFileSync(bundle, readFileSync(systemBundle, "utf8") + "\n" + readFileSync(ready.ca, "utf8"));
    const app = await App.start({
      args: args(protocol, ready.wss, ready.quic),
      env: shipped,
      wrap: withSystemBundle(bundle),
    });
    try {
      await app.waitFor(async () => (await app.text("#version-badge")).length > 0, "the page");
      await app.exec(`window.__depth = [];
        window.__TESSEL__.listen("depth-update", (e) => window.__depth.push(e.payload));
        return null;`);
      await app.waitFor(async () => (await app.exec(
        "return window.__depth.some((p) => p.bids.length > 0 && p.asks.length > 0);")), "the book", 60000)
        .catch((e) => {
          throw new Error(`${e.message}\n${app.output.join("").split("\n").slice(-40).join("\n")}`);
        });
      assert.doesNotMatch(app.output.join(""), /CA file/);
    } finally {
      await app.stop();
    }
  });
}

// The broker gateway through the tunnel: the simulator's tunnel endpoint serves its built-in
// gateway with the synthetic market, and the viewer trusts the endpoint through the system
// bundle.
test("through the tunnel, an endpoint whose CA is in the system bundle is trusted", { skip }, async () => {
  const tunnelDir = mkdtempSync(join(tmpdir(), "tessel-trust-tunnel-"));
  const simErrors = [];
  const sim = await startMarketSim(200, ["--cert-dir", tunnelDir, "--verbose"], simErrors);
  const bundle = join(tunnelDir, "bundle.crt");
  writeFileSync(bundle, readFileSync(systemBundle, "utf8") + "\n" + readFileSync(sim.ca, "utf8"));
  // The gateway host counts only as a stored setting.
  const home = mkdtempSync(join(tmpdir(), "tessel-app-"));
  const config = join(home, ".config", "orvane", "tessel-gui", "config");
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, "settings.json"), JSON.stringify({
    remote: null, api_key: null, protocol: "quic-tunnel", quic_url: null, depth: 10,
    tunnel_quic_url: `quic://localhost:${sim.quic}`, tunnel_ibkr_host: "gw.example:4001",
  }, null, 2));
  const app = await App.start({
    args: ["aapl", "--api-key", "sim-key"],
    env: { ...shipped, HOME: home },
    wrap: withSystemBundle(bundle),
  });
  const tail = () => app.output.join("").split("\n").slice(-40).join("\n");
  try {
    await app.waitFor(async () => (await app.text("#version-badge")).length > 0, "the page");
    // Book, tape, volume and company line all come from the TWS path.
    await app.waitFor(async () => (await app.text("#tob-bid")) !== "--" &&
                                  (await app.text("#tob-ask")) !== "--" &&
                                  (await app.exec("return document.querySelectorAll('#tas-body tr').length;")) > 2 &&
                                  (await app.text("#company-info")).length > 0 &&
                                  (await app.text("#stat-vol")) !== "--",
                      "the book, the tape, the volume and the company line", 60000)
      .catch((e) => { throw new Error(`${e.message}\n${tail()}`); });
    assert.match(await app.text("#company-info"), /AAPL/);
    assert.match(app.output.join(""), /L2 GUI: tunnel started on 127\.0\.0\.1:\d+ -> quic:\/\/localhost:\d+ -> gw\.example:4001/);

    // A disconnect closes the tunnel's QUIC connection with "shutdown".
    await app.cmd("POST", `/element/${await app.find("#connect-btn")}/click`, {});
    await app.waitFor(async () => simErrors.some((l) => /tunnel connection closed by the client: application code 0 "shutdown"/.test(l)),
                      "the tunnel closed with shutdown", 30000)
      .catch((e) => { throw new Error(`${e.message}\n${simErrors.join("\n")}\n${tail()}`); });
    assert.doesNotMatch(app.output.join(""), /sim-key/);
  } finally {
    await app.stop();
    sim.stop();
  }
});

// A relay that reports everything it receives: the QUIC peer prints each control line, the
// WebSocket peer each connection with its URL (which carries the key).
async function startPeer(protocol) {
  const cert = join(dir, "server.pem");
  const key = join(dir, "server-key.pem");
  let argv;
  if (protocol === "quic") {
    const scenario = join(dir, "scenario.json");
    writeFileSync(scenario, JSON.stringify({ cert, key, api_key: "sim-key" }));
    argv = [join(relayPeers, "quic-peer/server.mjs"), scenario];
  } else {
    argv = [join(relayPeers, "ws-peer/peer.mjs"), "--tls", cert, key];
  }
  const peer = spawn(process.execPath, argv, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const rl = createInterface({ input: peer.stdout });
  const first = await new Promise((resolve, reject) => {
    rl.once("line", resolve);
    peer.once("exit", (code) => reject(new Error(`the ${protocol} peer exited (${code})`)));
  });
  rl.on("line", (l) => lines.push(l));
  const port = protocol === "quic" ? Number(first.split(" ")[1]) : JSON.parse(first).port;
  return { port, lines, stop: () => peer.kill("SIGTERM") };
}

for (const protocol of ["quic", "ws"]) {
  test(`over ${protocol}, a relay the system does not trust never sees the key`, { skip }, async () => {
    const peer = await startPeer(protocol);
    const app = await App.start({ args: args(protocol, peer.port, peer.port), env: shipped });
    try {
      const failure = protocol === "quic"
        ? /L2 QUIC connection error for AAPL: (.*)/
        : /L2 WS connect failed \(wss:\/\/localhost:\d+\/api\/ws\/l2\): (.*)/;
      const line = await app.waitFor(() => failure.exec(app.output.join("")), "the connect failure", 30000);
      assert.match(line[1], /certificate/i);
      assert.doesNotMatch(line[1], /CA file/);
      // The relay heard nothing: no control line, no WebSocket connection.
      const heard = peer.lines.filter((l) => l.startsWith("line ") || l.includes('"connection"'));
      assert.deepEqual(heard, []);
      assert.doesNotMatch(app.output.join(""), /sim-key/);
    } finally {
      await app.stop();
      peer.stop();
    }
  });
}
