// The page in Chromium: a local server that sends the three page files under the program's
// content security policy, and a page opened on it with the fake bridge installed first.
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { chromium } from "playwright-core";

import { installFakeBridge } from "./fake-bridge.js";
import { defaultState, pageFile } from "./jsdom-page.mjs";

// The hash of the one attribute-less inline script, taken the way the program's build takes it.
export function contentSecurityPolicy(html) {
  const openings = html.split("<script>").length - 1;
  if (openings !== 1) throw new Error(`index.html must hold exactly one inline script, found ${openings}`);
  const start = html.indexOf("<script>") + "<script>".length;
  const script = html.slice(start, html.indexOf("</script>", start));
  const digest = createHash("sha256").update(script, "utf8").digest("base64");
  return `default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-${digest}';`;
}

const types = { "/index.html": "text/html", "/main.js": "text/javascript", "/styles.css": "text/css" };

export async function startServer() {
  const server = createServer((req, res) => {
    const path = req.url === "/" ? "/index.html" : req.url.split("?")[0];
    if (path === "/favicon.ico") {
      res.writeHead(204).end(); // the program has none either; keeps the console clean
      return;
    }
    if (!types[path]) {
      res.writeHead(404).end();
      return;
    }
    const body = pageFile(path.slice(1));
    const csp = contentSecurityPolicy(pageFile("index.html"));
    res.writeHead(200, { "Content-Type": `${types[path]}; charset=utf-8`, "Content-Security-Policy": csp });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() };
}

// Headless Chromium hides scroll bars unless asked; `scrollBars` shows classic 15 px ones, the
// narrowest case for a layout, as WebKitGTK draws them with overlay scrolling off.
export function launchBrowser({ scrollBars = false } = {}) {
  return chromium.launch({
    executablePath: process.env.TESSEL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    ignoreDefaultArgs: scrollBars ? ["--hide-scrollbars"] : [],
    args: [
      "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
}

// Opens the page at the window's default size; CSP reports and page errors are collected.
export async function openPage(browser, url, bridge = {}, viewport = { width: 760, height: 450 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" || /Content Security Policy/i.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  const config = {
    ...bridge,
    results: { get_state: defaultState, get_version: "0.9.1", ...(bridge.results || {}) },
  };
  await page.addInitScript(installFakeBridge, config);
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("version-badge").textContent !== "");
  const fire = (name, payload) => page.evaluate(([n, p]) => window.__fakeBridge.fire(n, p), [name, payload]);
  const calls = (name) =>
    page.evaluate((n) => window.__fakeBridge.calls.filter((c) => !n || c.name === n), name ?? null);
  return { page, context, problems, fire, calls };
}
