// What the toolbar, the dimming and the footer say about the link: connection-status,
// link-status and feed-health driven through the real main.js in jsdom.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { defaultState, depthPayload, flush, openPage } from "../support/jsdom-page.mjs";

let page;
afterEach(() => page?.close());

const on = { connected: true, symbol: "ABAT", ibkr_rows: 10, protocol: "quic" };
const off = { connected: false, symbol: "ABAT", ibkr_rows: 10, protocol: null };
const linkOf = (state, attempt = 1, error = null, refused = false) => ({ state, attempt, error, refused });
const health = (extra = {}) => ({ records_per_s: 412, rtt_ms: 0.2, gaps: 0, decode_failures: 0, reconnects: 0, quiet_s: 0, ...extra });

const toolbar = (p) => ({
  dot: p.$("status-dot").className,
  text: p.text("status-text"),
  dimmed: p.$("main-content").classList.contains("stale"),
  button: p.text("connect-btn"),
});

describe("link states", () => {
  // [name, events after the page opened, toolbar afterwards]
  const C = "Connect";
  const D = "Disconnect";
  const cases = [
    ["connection-status true alone", [["connection-status", on]], ["waiting", "Connecting\u2026", true, D]],
    ["first attempt", [["connection-status", on], ["link-status", linkOf("connecting")]], ["waiting", "Connecting\u2026", true, D]],
    ["a later attempt without an error", [["connection-status", on], ["link-status", linkOf("connecting", 3)]],
      ["waiting", "Reconnecting\u2026 (attempt 3)", true, D]],
    ["a later attempt after an error",
      [["connection-status", on], ["link-status", linkOf("connecting", 3, "nothing listening at 127.0.0.1:4433")]],
      ["waiting", "Reconnecting\u2026 (attempt 3): nothing listening at 127.0.0.1:4433", true, D]],
    ["a later attempt after a refusal",
      [["connection-status", on], ["link-status", linkOf("connecting", 2, "API key refused by the relay", true)]],
      ["disconnected", "Reconnecting\u2026 (attempt 2): API key refused by the relay", true, D]],
    ["live over QUIC", [["connection-status", on], ["link-status", linkOf("live")]], ["connected", "QUIC", false, D]],
    ["live through the tunnel", [["connection-status", { ...on, protocol: "quic-tunnel" }], ["link-status", linkOf("live")]],
      ["connected", "Tunnel", false, D]],
    ["live over WebSocket", [["connection-status", { ...on, protocol: "ws" }], ["link-status", linkOf("live")]],
      ["connected", "WebSocket", false, D]],
    ["retrying", [["connection-status", on], ["link-status", linkOf("live")], ["link-status", linkOf("retrying", 2, "host not found: relay.test")]],
      ["waiting", "Reconnecting\u2026 (attempt 2): host not found: relay.test", true, D]],
    ["retrying after a refusal",
      [["connection-status", on], ["link-status", linkOf("retrying", 4, "certificate not trusted: self-signed", true)]],
      ["disconnected", "Reconnecting\u2026 (attempt 4): certificate not trusted: self-signed", true, D]],
    ["live again after retrying",
      [["connection-status", on], ["link-status", linkOf("retrying", 2, "x")], ["link-status", linkOf("connecting", 2, "x")], ["link-status", linkOf("live", 2)]],
      ["connected", "QUIC", false, D]],
    ["stopped with a reason", [["connection-status", on], ["link-status", linkOf("stopped", 1, "Replay ended")]],
      ["disconnected", "Replay ended", true, D]],
    ["stopped without a reason", [["connection-status", on], ["link-status", linkOf("stopped")]], ["disconnected", "Stopped", true, D]],
    ["the reason outlives connection-status false",
      [["connection-status", on], ["link-status", linkOf("live")], ["link-status", linkOf("stopped", 1, "Replay ended")], ["connection-status", off]],
      ["disconnected", "Replay ended", true, C]],
    ["a reason that comes after connection-status false",
      [["connection-status", on], ["link-status", linkOf("live")], ["connection-status", off], ["link-status", linkOf("stopped", 1, "Replay ended")]],
      ["disconnected", "Replay ended", true, C]],
    ["a stop without a reason ends as Disconnected",
      [["connection-status", on], ["link-status", linkOf("stopped")], ["connection-status", off]],
      ["disconnected", "Disconnected", true, C]],
    ["a later connection forgets the reason",
      [["connection-status", on], ["link-status", linkOf("stopped", 1, "Replay ended")], ["connection-status", off], ["connection-status", on],
        ["link-status", linkOf("live")], ["connection-status", off]],
      ["disconnected", "Disconnected", true, C]],
    ["link-status while disconnected is not news",
      [["link-status", linkOf("retrying", 2, "x")], ["link-status", linkOf("live")]], ["disconnected", "Disconnected", true, C]],
    ["quiet for 4 s is still live",
      [["connection-status", on], ["link-status", linkOf("live")], ["feed-health", health({ quiet_s: 4 })]], ["connected", "QUIC", false, D]],
    ["quiet for 5 s is stale",
      [["connection-status", on], ["link-status", linkOf("live")], ["feed-health", health({ quiet_s: 5 })]],
      ["waiting", "No market data for 5 s", true, D]],
    ["the stale count goes up with every report",
      [["connection-status", on], ["link-status", linkOf("live")], ["feed-health", health({ quiet_s: 5 })], ["feed-health", health({ quiet_s: 6 })],
        ["feed-health", health({ quiet_s: 7 })]],
      ["waiting", "No market data for 7 s", true, D]],
    ["a record ends the staleness",
      [["connection-status", on], ["link-status", linkOf("live")], ["feed-health", health({ quiet_s: 9 })], ["feed-health", health({ quiet_s: 0 })]],
      ["connected", "QUIC", false, D]],
    ["a quiet connecting link reads as connecting",
      [["connection-status", on], ["link-status", linkOf("connecting", 2)], ["feed-health", health({ quiet_s: 30 })]],
      ["waiting", "Reconnecting\u2026 (attempt 2)", true, D]],
    ["retrying is not stale once live again",
      [["connection-status", on], ["link-status", linkOf("live")], ["feed-health", health({ quiet_s: 8 })], ["link-status", linkOf("retrying", 2, "x")],
        ["link-status", linkOf("live", 2)]],
      ["connected", "QUIC", false, D]],
  ];
  for (const [name, events, [dot, text, dimmed, button]] of cases) {
    test(name, async () => {
      page = await openPage();
      for (const [event, payload] of events) page.fire(event, payload);
      assert.deepEqual(toolbar(page), { dot, text, dimmed, button });
      assert.equal(page.$("status-text").title, text, "the full text is the tooltip");
      assert.equal(page.$("connect-btn").disabled, false);
    });
  }

  // A page loaded after the events went out learns from get_state alone.
  const loaded = [
    ["connected and live over QUIC names the protocol",
      { connected: true, symbol: "AAPL", protocol: "quic", link: { state: "live", attempt: 1, error: null, refused: false } },
      ["connected", "QUIC", false, D]],
    ["a source that stopped before the page listened tells why",
      { connected: false, symbol: "AAPL", protocol: "quic", link: { state: "stopped", attempt: 1, error: "URL has no port", refused: false } },
      ["disconnected", "URL has no port", true, "Connect"]],
    ["idle reads Disconnected", { connected: false, link: null, protocol: null }, ["disconnected", "Disconnected", true, "Connect"]],
  ];
  for (const [name, state, [dot, text, dimmed, button]] of loaded) {
    test(`at load: ${name}`, async () => {
      page = await openPage({ results: { get_state: { ...defaultState, ...state } } });
      await flush();
      assert.deepEqual(toolbar(page), { dot, text, dimmed, button });
    });
  }

  test("a disconnect of the trader ends as Disconnected whatever the source said while stopping", async () => {
    page = await openPage();
    page.fire("connection-status", on);
    page.fire("link-status", linkOf("live"));
    page.click("connect-btn");
    await flush();
    page.fire("link-status", linkOf("stopped", 1, "connection closed"));
    page.fire("connection-status", off);
    assert.deepEqual(toolbar(page), { dot: "disconnected", text: "Disconnected", dimmed: true, button: "Connect" });
  });

  test("the old connection's end during a connect of the page keeps it connecting", async () => {
    page = await openPage({ hold: ["connect"] });
    page.fire("connection-status", on);
    page.fire("link-status", linkOf("live"));
    page.$("symbol-input").value = "msft";
    page.key("Enter", { target: page.$("symbol-input") });
    page.fire("link-status", linkOf("stopped", 1, "connection closed"));
    page.fire("connection-status", off);
    assert.deepEqual(toolbar(page), { dot: "waiting", text: "Connecting\u2026", dimmed: true, button: "Connect" });
    assert.equal(page.$("connect-btn").disabled, true);
    page.fire("connection-status", { ...on, symbol: "MSFT" });
    page.fake.release("connect");
    await flush();
    page.fire("link-status", linkOf("live"));
    assert.deepEqual(toolbar(page), { dot: "connected", text: "QUIC", dimmed: false, button: "Disconnect" });
    assert.equal(page.$("connect-btn").disabled, false);
  });
});

describe("clearing", () => {
  const shown = (p) => ({
    book: p.bookRows().length,
    tob: [p.text("tob-bid"), p.text("tob-spread"), p.text("tob-ask")],
    spread: p.text("spread-display"),
    updates: p.text("update-count"),
    tape: p.$("tas-body").rows.length,
    stats: ["stat-pressure", "stat-zscore", "stat-cum100", "stat-cum20", "stat-cum5", "stat-ticks", "stat-vol", "stat-vwap"].map((id) => p.text(id)),
    company: p.text("company-info"),
    luld: [p.$("luld-bar").style.display, p.text("luld-up"), p.text("luld-down")],
    depthStatus: p.text("depth-status-bar"),
  });
  const cleared = {
    book: 0, tob: ["--", "--", "--"], spread: "Spread: --", updates: "Updates: 0", tape: 0, stats: Array(8).fill("--"),
    company: "", luld: ["none", "--", "--"],
  };
  function fill(p) {
    p.fire("link-status", linkOf("live"));
    p.fire("depth-update", depthPayload({
      bids: 3, asks: 3,
      extra: { spread: 0.01, pressure: 1.2, pressure_z: 1.5, cum100: 2, cum20: 1, cum5: 1, upticks: 3, downticks: 1, total_volume: 5000, vwap: 10 },
    }));
    p.fire("trade-update", { time: "09:30:00", price: 10, size: 100, exchange: "ARCA" });
    p.fire("company-info", { long_name: "Abat Corp", industry: "Energy", category: "Batteries" });
    p.fire("luld-connection-status", { connected: true });
    p.fire("luld-update", { symbol: "ABAT", limit_up: 11, limit_down: 9, indicator: null });
    p.fire("depth-status", "Depth feed gap: 3 messages missed");
    p.fire("feed-health", health());
    assert.equal(p.bookRows().length, 3);
    assert.equal(p.text("tob-bid"), "10.00");
    assert.equal(p.text("luld-up"), "11.00");
  }
  const triggers = [
    ["a connect of the page", async (p) => {
      p.$("symbol-input").value = "msft";
      p.key("Enter", { target: p.$("symbol-input") });
      await flush();
    }, { depthStatus: "", feedHealth: "" }],
    ["connection-status true", (p) => p.fire("connection-status", on), { depthStatus: "", feedHealth: "" }],
    ["a later attempt", (p) => p.fire("link-status", linkOf("connecting", 2, "connection lost")),
      { depthStatus: "Depth feed gap: 3 messages missed", feedHealth: "412/s \u00b7 0.2 ms \u00b7 gaps 0 \u00b7 drops 0" }],
  ];
  for (const [name, trigger, rest] of triggers) {
    test(`${name} clears every figure of the last connection`, async () => {
      page = await openPage({ hold: ["connect"] });
      page.fire("connection-status", on);
      fill(page);
      await trigger(page);
      assert.deepEqual(shown(page), { ...cleared, depthStatus: rest.depthStatus });
      assert.equal(page.text("feed-health"), rest.feedHealth);
      assert.equal(page.$("main-content").classList.contains("stale"), true);
      // The new connection's own data shows as it comes.
      page.fire("link-status", linkOf("live", 2));
      page.fire("depth-update", depthPayload({ bids: 1, asks: 1 }));
      assert.equal(page.bookRows().length, 1);
      assert.equal(page.$("main-content").classList.contains("stale"), false);
    });
  }

  test("retrying, a first attempt again and a stop keep the figures, dimmed", async () => {
    page = await openPage();
    page.fire("connection-status", on);
    fill(page);
    const before = shown(page);
    for (const link of [linkOf("retrying", 2, "connection lost"), linkOf("connecting", 1), linkOf("stopped", 1, "Replay ended")]) {
      page.fire("link-status", link);
      assert.deepEqual(shown(page), before, link.state);
      assert.equal(page.$("main-content").classList.contains("stale"), true, link.state);
    }
    page.fire("connection-status", off);
    assert.deepEqual(shown(page), before, "the book stays as it was after the end");
  });

  test("the same later attempt reported twice clears once", async () => {
    page = await openPage();
    page.fire("connection-status", on);
    page.fire("link-status", linkOf("connecting", 2));
    page.fire("company-info", { long_name: "Abat Corp", industry: "", category: "" });
    page.fire("link-status", linkOf("connecting", 2));
    assert.equal(page.text("company-info"), "Abat Corp");
    page.fire("link-status", linkOf("connecting", 3));
    assert.equal(page.text("company-info"), "");
  });
});

describe("feed health line", () => {
  const cases = [
    [health(), "412/s \u00b7 0.2 ms \u00b7 gaps 0 \u00b7 drops 0"],
    [health({ rtt_ms: null }), "412/s \u00b7 -- ms \u00b7 gaps 0 \u00b7 drops 0"],
    [health({ rtt_ms: 9.94 }), "412/s \u00b7 9.9 ms \u00b7 gaps 0 \u00b7 drops 0"],
    [health({ rtt_ms: 9.96 }), "412/s \u00b7 10 ms \u00b7 gaps 0 \u00b7 drops 0"],
    [health({ rtt_ms: 12.6 }), "412/s \u00b7 13 ms \u00b7 gaps 0 \u00b7 drops 0"],
    [health({ records_per_s: 0, rtt_ms: 0, gaps: 12345, decode_failures: 7 }), "0/s \u00b7 0.0 ms \u00b7 gaps 12345 \u00b7 drops 7"],
    [health({ reconnects: 2 }), "412/s \u00b7 0.2 ms \u00b7 gaps 0 \u00b7 drops 0 \u00b7 reconnects 2"],
    [health({ reconnects: 0, quiet_s: null }), "412/s \u00b7 0.2 ms \u00b7 gaps 0 \u00b7 drops 0"],
  ];
  test("figures, round trip and reconnects", async () => {
    page = await openPage();
    page.fire("connection-status", on);
    for (const [payload, want] of cases) {
      page.fire("feed-health", payload);
      assert.equal(page.text("feed-health"), want, JSON.stringify(payload));
      assert.equal(page.$("feed-health").title,
        "records per second \u00b7 round trip \u00b7 sequence gaps \u00b7 undecodable records dropped \u00b7 reconnects since Connect");
    }
  });

  test("empty while not connected", async () => {
    page = await openPage();
    page.fire("feed-health", health());
    assert.equal(page.text("feed-health"), "");
    page.fire("connection-status", on);
    assert.equal(page.text("feed-health"), "", "empty until the first report");
    page.fire("feed-health", health());
    assert.notEqual(page.text("feed-health"), "");
    page.fire("connection-status", off);
    assert.deepEqual([page.text("feed-health"), page.$("feed-health").hasAttribute("title")], ["", false]);
    page.fire("feed-health", health());
    assert.equal(page.text("feed-health"), "", "a late report of the ended connection");
  });
});
