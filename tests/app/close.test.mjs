// Closing the window ends the program with status 0.

import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { App } from "./webdriver.mjs";

test("close_window ends the program with status 0", async () => {
  const dir = mkdtempSync(join(tmpdir(), "tessel-close-"));
  const status = join(dir, "status");
  // A wrapper records the program's exit status, which WebDriver does not report.
  const app = await App.start({
    binary: "/bin/sh",
    args: ["-c", `"$0"; echo $? > "${status}"`, process.env.TESSEL_GUI],
  });
  try {
    await app.waitFor(async () => (await app.text("#version-badge")).startsWith("v0.9.1"), "the page");
    app.execAsync(`const done = arguments[0]; window.__TESSEL__.invoke("close_window").then(done, done);`)
      .catch(() => {});
    await app.waitFor(() => existsSync(status) && readFileSync(status, "utf8").trim() !== "", "exit", 15000);
    assert.equal(readFileSync(status, "utf8").trim(), "0");
  } finally {
    await app.stop();
  }
});
