// A small WebDriver client for driving the real program through WebKitWebDriver.

import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// The live (not yet exited) processes of a process group: the driver and the viewer it starts.
function liveMembers(pgid) {
  const live = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
      const [state, , pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(pgrp) === pgid && state !== "Z" && state !== "X") live.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return live;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

export class App {
  // Starts WebKitWebDriver and, through it, the viewer with `args` in a fresh HOME. An `env`
  // entry whose value is undefined removes that variable. `wrap` is a command that runs the
  // driver (and so the viewer), given as its first words: it ends with exec "$@" or the like.
  static async start({ binary = process.env.TESSEL_GUI, args = [], env = {}, wrap = [] } = {}) {
    if (!binary) throw new Error("TESSEL_GUI must name the viewer binary");
    const port = await freePort();
    const home = env.HOME ?? mkdtempSync(join(tmpdir(), "tessel-app-"));
    const output = [];
    const driverEnv = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS ?? "disabled:",
      NO_COLOR: "1",
      TESSEL_AUTOMATION: "1",
      ...env,
    };
    for (const [k, v] of Object.entries(driverEnv)) if (v === undefined) delete driverEnv[k];
    const command = [...wrap, "WebKitWebDriver", `--port=${port}`];
    const driver = spawn(command[0], command.slice(1), {
      env: driverEnv,
      stdio: ["ignore", "pipe", "pipe"],
      // Its own process group, so that the viewer it starts can be found and never outlives us.
      detached: true,
    });
    driver.stdout.on("data", (d) => output.push(d.toString()));
    driver.stderr.on("data", (d) => output.push(d.toString()));
    const app = new App(`http://127.0.0.1:${port}`, driver, home, output);
    const started = Date.now();
    const caps = {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary, args } },
      },
    };
    for (;;) {
      try {
        const r = await app.#raw("POST", "/session", caps);
        app.session = r.value.sessionId;
        break;
      } catch (e) {
        if (Date.now() - started > 30000) {
          await app.stop();
          throw new Error(`no WebDriver session: ${e.message}\n${output.join("")}`);
        }
        await sleep(200);
      }
    }
    return app;
  }

  constructor(base, driver, home, output) {
    this.base = base;
    this.driver = driver;
    this.home = home;
    this.output = output;
  }

  async #raw(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json;
  }

  async cmd(method, path, body) {
    return (await this.#raw(method, `/session/${this.session}${path}`, body)).value;
  }

  async find(css) {
    return (await this.cmd("POST", "/element", { using: "css selector", value: css }))[ELEMENT];
  }

  // The element's text content (WebDriver's rendered-text rule drops text it deems hidden,
  // which ellipsis-clipped status texts can trip).
  async text(css) {
    return this.exec(
      `const el = document.querySelector(arguments[0]);
       if (!el) throw new Error("no element " + arguments[0]);
       return el.textContent;`, css);
  }

  async exec(script, ...args) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }

  // Runs an async function body in the page; `done(value)` is its last argument.
  async execAsync(script, ...args) {
    return this.cmd("POST", "/execute/async", { script, args });
  }

  // Writes what the screen shows of the viewer's window to `file` (PNG). Taken from the X
  // server rather than through the engine: an engine snapshot waits for the page's next
  // rendering update, which a page drawn on the CPU that has nothing to change never makes.
  screenshot(file) {
    const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
    const window = tree.split("\n").map((line) =>
      /^\s*(0x[0-9a-f]+) "[^"]*": \("com\.orvane\.tessel" [^)]*\)\s+(\d+)x(\d+)/.exec(line))
      .find((m) => m && Number(m[2]) > 1 && Number(m[3]) > 1);
    if (!window) throw new Error(`no viewer window on the screen:\n${tree}`);
    writeFileSync(file, execFileSync("import", ["-window", window[1], "png:-"]));
  }

  async waitFor(predicate, what, timeoutMs = 15000) {
    const started = Date.now();
    for (;;) {
      try {
        const v = await predicate();
        if (v) return v;
      } catch {
        // not there yet
      }
      if (Date.now() - started > timeoutMs) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }

  // Ends the session (which closes the window and so ends the viewer) and the driver. Throws if
  // the viewer is still running 20 s later; it is then killed so nothing is left behind.
  async stop() {
    if (this.session) {
      try {
        await this.#raw("DELETE", `/session/${this.session}`);
      } catch {
        // the program may have closed its window already
      }
      this.session = undefined;
    }
    const pgid = this.driver.pid;
    const started = Date.now();
    while (liveMembers(pgid).some((pid) => pid !== pgid) && Date.now() - started < 20000) {
      await sleep(100);
    }
    const left = liveMembers(pgid).filter((pid) => pid !== pgid);
    try {
      process.kill(-pgid, left.length > 0 ? "SIGKILL" : "SIGTERM");
    } catch {
      // already gone
    }
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      await new Promise((r) => this.driver.on("exit", r));
    }
    if (left.length > 0) {
      throw new Error(`the viewer did not exit after its session ended\n${this.output.join("")}`);
    }
  }
}
