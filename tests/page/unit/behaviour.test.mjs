// Start-up, connect and disconnect, depth changes, keys, check boxes and the settings dialog,
// driven through the real main.js in jsdom with the fake bridge recording every command.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { defaultState, depthPayload, flush, openPage } from "../support/jsdom-page.mjs";

let page;
afterEach(() => page?.close());

const connection = (p) => ({
  dot: p.$("status-dot").className,
  text: p.text("status-text"),
  button: p.text("connect-btn"),
  buttonClass: p.$("connect-btn").className,
  disabled: p.$("connect-btn").disabled,
});

describe("start-up", () => {
  test("listens to all eleven events before asking for the state", async () => {
    page = await openPage();
    const log = [...page.fake.log];
    assert.deepEqual(log.slice(0, 11).sort(), [
      "company-info", "connection-status", "depth-status", "depth-update", "feed-health",
      "link-status", "luld-connection-status", "luld-update", "settings-notice", "tape-skip",
      "trade-update",
    ].map((e) => "listen " + e));
    assert.deepEqual(log.slice(11), ["invoke get_state", "invoke get_version"]);
    assert.equal(page.document.activeElement, page.$("symbol-input"));
    assert.equal(page.text("version-badge"), "v1.2.3");
    assert.deepEqual(connection(page), { dot: "disconnected", text: "Disconnected", button: "Connect", buttonClass: "", disabled: false });
  });

  test("restores a connected state", async () => {
    page = await openPage({
      results: {
        get_state: {
          ...defaultState, symbol: "ABAT", connected: true, depth: 64, stats_visible: false, always_on_top: true, luld_enabled: true,
          company_info: { long_name: "Abat Corp", industry: "Energy", category: "Batteries" },
          link: { state: "live", attempt: 1, error: null, refused: false },
        },
      },
    });
    assert.equal(page.$("symbol-input").value, "ABAT");
    assert.equal(page.$("depth-slider").value, "50", "the slider stops at its end");
    assert.equal(page.text("depth-value"), "50", "the text shows the depth a connect would send");
    assert.deepEqual(connection(page), { dot: "connected", text: "ABAT", button: "Disconnect", buttonClass: "connected", disabled: false });
    assert.equal(page.text("company-info"), "Abat Corp | Energy / Batteries");
    assert.equal(page.$("stats-checkbox").checked, false);
    assert.equal(page.$("stats-bar").style.display, "none");
    assert.equal(page.$("volume-bar").style.display, "none");
    assert.equal(page.$("aot-checkbox").checked, true);
    assert.equal(page.$("luld-checkbox").checked, true);
    assert.notEqual(page.document.activeElement, page.$("symbol-input"));
  });

  test("the link of get_state sets the toolbar; a live link without a symbol reads Connected", async () => {
    const live = { state: "live", attempt: 1, error: null, refused: false };
    const cases = [
      [{ connected: true, link: live }, "connected", "Connected"],
      [{ connected: true, link: null }, "waiting", "Connecting\u2026"],
      [{ connected: true }, "waiting", "Connecting\u2026"],
      [{ connected: true, link: { state: "retrying", attempt: 3, error: "host not found: relay.test", refused: false } },
        "waiting", "Reconnecting\u2026 (attempt 3): host not found: relay.test"],
      [{ connected: false, link: live }, "disconnected", "Disconnected"],
    ];
    for (const [state, dot, text] of cases) {
      page = await openPage({ results: { get_state: { ...defaultState, ...state } } });
      assert.deepEqual([page.$("status-dot").className, page.text("status-text")], [dot, text], JSON.stringify(state));
      page.close();
    }
    page = null;
  });

  test("a failed get_state changes nothing and is logged", async () => {
    page = await openPage({ errors: { get_state: "backend gone" } });
    assert.deepEqual(connection(page), { dot: "disconnected", text: "Disconnected", button: "Connect", buttonClass: "", disabled: false });
    assert.equal(page.text("depth-value"), "10");
    assert.ok(page.consoleErrors.some((l) => l.includes("init failed:") && l.includes("backend gone")), page.consoleErrors.join("\n"));
    assert.equal(page.document.activeElement, page.$("symbol-input"));
  });
});

describe("connect and disconnect", () => {
  test("connect walks through connecting to connected, and disconnect back", async () => {
    page = await openPage({ hold: ["connect", "disconnect"] });
    page.fire("trade-update", { time: "t", price: 1, size: 1, exchange: "X" });
    page.fire("depth-update", depthPayload({ bids: 2, asks: 2, extra: { pressure: 2, total_volume: 5000, vwap: 3 } }));
    page.$("symbol-input").value = "  abat ";
    page.key("Enter");
    assert.equal(page.$("symbol-input").value, "ABAT");
    assert.deepEqual(page.calls("connect").map((c) => c.args), [{ symbol: "ABAT", depth: 10 }]);
    assert.deepEqual(connection(page), { dot: "waiting", text: "Connecting\u2026", button: "Connect", buttonClass: "", disabled: true });
    // The tape, the statistics and the book are reset.
    assert.equal(page.$("tas-body").rows.length, 0);
    for (const id of ["stat-pressure", "stat-zscore", "stat-cum100", "stat-cum20", "stat-cum5", "stat-ticks", "stat-vol", "stat-vwap"]) {
      assert.deepEqual([page.text(id), page.$(id).className], ["--", "stat-value"], id);
    }
    assert.equal(page.bookRows().length, 0);

    page.fake.release("connect");
    await flush();
    assert.equal(page.$("connect-btn").disabled, true, "stays disabled until connection-status");

    for (const [protocol, label] of [["quic-tunnel", "Tunnel"], ["direct", "Direct"], ["ws", "WebSocket"], ["anything", "WebSocket"], ["quic", "QUIC"]]) {
      page.fire("connection-status", { connected: true, symbol: "ABAT", ibkr_rows: 10, protocol });
      assert.deepEqual(connection(page), { dot: "waiting", text: "Connecting\u2026", button: "Disconnect", buttonClass: "connected", disabled: false });
      page.fire("link-status", { state: "live", attempt: 1, error: null, refused: false });
      assert.deepEqual(connection(page), { dot: "connected", text: label, button: "Disconnect", buttonClass: "connected", disabled: false });
    }
    page.fire("depth-update", depthPayload({ bids: 2, asks: 2 }));

    page.clearCalls();
    page.click("connect-btn");
    assert.deepEqual(page.calls().map((c) => c.name), ["disconnect"]);
    assert.deepEqual(connection(page), { dot: "connected", text: "QUIC", button: "Disconnect", buttonClass: "connected", disabled: true });
    page.fake.release("disconnect");
    await flush();
    assert.deepEqual(connection(page), { dot: "connected", text: "QUIC", button: "Disconnect", buttonClass: "connected", disabled: false });

    page.fire("connection-status", { connected: false, symbol: "ABAT", ibkr_rows: 10, protocol: null });
    assert.deepEqual(connection(page), { dot: "disconnected", text: "Disconnected", button: "Connect", buttonClass: "", disabled: false });
    assert.equal(page.bookRows().length, 2, "the book stays as it was");
  });

  test("the button connects while disconnected, Enter connects again while connected", async () => {
    page = await openPage();
    page.$("symbol-input").value = "msft";
    page.setSlider(23);
    page.click("connect-btn");
    await flush();
    page.fire("connection-status", { connected: true, symbol: "MSFT", ibkr_rows: 10, protocol: "quic" });
    page.$("symbol-input").value = "aapl";
    page.key("Enter", { target: page.$("symbol-input") });
    await flush();
    assert.deepEqual(page.calls("connect").map((c) => c.args), [{ symbol: "MSFT", depth: 23 }, { symbol: "AAPL", depth: 23 }]);
    assert.equal(page.calls("disconnect").length, 0);
  });

  test("a blank symbol does nothing", async () => {
    page = await openPage();
    page.$("symbol-input").value = "   ";
    page.key("Enter");
    page.click("connect-btn");
    await flush();
    assert.equal(page.calls("connect").length, 0);
    assert.deepEqual(connection(page), { dot: "disconnected", text: "Disconnected", button: "Connect", buttonClass: "", disabled: false });
  });

  test("failures show Error: and the text", async () => {
    page = await openPage({ errors: { connect: "Symbol cannot be empty", disconnect: "stop failed" } });
    page.$("symbol-input").value = "x";
    page.key("Enter");
    await flush();
    assert.deepEqual(connection(page), { dot: "disconnected", text: "Error: Symbol cannot be empty", button: "Connect", buttonClass: "", disabled: false });

    page.fire("connection-status", { connected: true, symbol: "X", ibkr_rows: 10, protocol: "ws" });
    page.fire("link-status", { state: "live", attempt: 1, error: null, refused: false });
    page.click("connect-btn");
    await flush();
    assert.deepEqual(connection(page), { dot: "connected", text: "Error: stop failed", button: "Disconnect", buttonClass: "connected", disabled: false });
  });

  test("a connect that fails while connected leaves the page disconnected", async () => {
    page = await openPage({ errors: { connect: "Tunnel IBKR Host is required for quic-tunnel mode" } });
    page.fire("connection-status", { connected: true, symbol: "ABAT", ibkr_rows: 10, protocol: "quic" });
    page.$("symbol-input").value = "abat";
    page.key("Enter", { target: page.$("symbol-input") });
    await flush();
    assert.deepEqual(connection(page), {
      dot: "disconnected", text: "Error: Tunnel IBKR Host is required for quic-tunnel mode",
      button: "Connect", buttonClass: "", disabled: false,
    });
    page.clearCalls();
    page.click("connect-btn");
    await flush();
    assert.deepEqual(page.calls().map((c) => c.name), ["connect"], "the button connects again");
  });
});

describe("depth", () => {
  test("dragging the slider sends one set_depth 300 ms after it stops, redrawing at once", async () => {
    page = await openPage();
    page.fire("depth-update", depthPayload({ bids: 40, asks: 35 }));
    assert.equal(page.bookRows().length, 40);
    page.clearCalls();
    for (let v = 10; v <= 30; v++) {
      page.setSlider(v);
      page.clock.tick(45); // 21 steps within a second
    }
    assert.equal(page.text("depth-value"), "30");
    assert.equal(page.bookRows().length, 30, "redrawn from the last lists, cut to the depth");
    page.clock.tick(300 - 45 - 1);
    assert.equal(page.calls("set_depth").length, 0);
    page.clock.tick(1);
    assert.deepEqual(page.calls(), [{ name: "set_depth", args: { depth: 30 } }]);
    page.clock.tick(5000);
    assert.equal(page.calls().length, 1);
  });

  test("keys step the depth, clamp at 10 and 50, and share the timer", async () => {
    page = await openPage();
    page.fire("depth-update", depthPayload({ bids: 60, asks: 60 }));
    page.$("depth-slider").focus();
    page.clearCalls();

    page.key("-");
    page.clock.tick(1000);
    assert.equal(page.text("depth-value"), "10");
    assert.equal(page.calls().length, 0, "at 10, - does nothing");
    assert.equal(page.bookRows().length, 60, "and draws nothing");

    page.key("+");
    page.key("=");
    page.clock.tick(200);
    page.setSlider(20);
    page.clock.tick(200);
    page.key("-");
    assert.equal(page.text("depth-value"), "19");
    assert.equal(page.bookRows().length, 19);
    page.clock.tick(300);
    assert.deepEqual(page.calls(), [{ name: "set_depth", args: { depth: 19 } }]);

    page.setSlider(50);
    page.clock.tick(300);
    page.clearCalls();
    page.key("+");
    page.key("=");
    page.clock.tick(1000);
    assert.equal(page.$("depth-slider").value, "50");
    assert.equal(page.calls().length, 0, "at 50, + and = do nothing");
  });

  test("depth keys are ignored while typing in the symbol input", async () => {
    page = await openPage();
    page.$("symbol-input").focus();
    page.clearCalls();
    for (const k of ["+", "=", "-"]) page.key(k);
    page.clock.tick(1000);
    assert.equal(page.text("depth-value"), "10");
    assert.equal(page.$("depth-slider").value, "10");
    assert.deepEqual(page.calls(), []);
    page.$("symbol-input").blur();
    page.key("+", { target: page.document.body });
    page.clock.tick(300);
    assert.deepEqual(page.calls(), [{ name: "set_depth", args: { depth: 11 } }]);
  });
});

describe("keys", () => {
  test("depth keys never act in a field that takes text nor while the dialog is open", async () => {
    page = await openPage({ results: { get_settings: { protocol: "quic-tunnel" } } });
    page.click("settings-btn");
    await flush();
    page.clearCalls();
    const typed = ["a", "b", "+", "=", "=", "-", "+"];
    for (const id of ["settings-remote", "settings-apikey", "settings-protocol", "settings-quic-url",
                      "settings-tunnel-quic-url", "settings-tunnel-host", "settings-save", "apikey-toggle"]) {
      page.$(id).focus();
      assert.equal(page.document.activeElement.id, id);
      for (const k of typed) page.key(k);
    }
    page.$("settings-apikey").blur();
    for (const k of typed) page.key(k, { target: page.document.body });
    page.clock.tick(1000);
    assert.equal(page.text("depth-value"), "10");
    assert.deepEqual(page.calls(), []);

    // Ctrl+W still closes the window from a field of the dialog.
    assert.equal(page.key("w", { ctrl: true, target: page.$("settings-remote") }), true);
    assert.deepEqual(page.calls().map((c) => c.name), ["close_window"]);

    // A text field outside the dialog holds its keys too; once it is left they act again.
    page.click("settings-cancel");
    const extra = page.document.createElement("input");
    page.document.body.append(extra);
    extra.focus();
    page.key("+");
    page.clock.tick(1000);
    assert.equal(page.text("depth-value"), "10");
    extra.blur();
    page.key("+", { target: page.document.body });
    page.clock.tick(300);
    assert.equal(page.text("depth-value"), "11");
    assert.deepEqual(page.calls("set_depth").map((c) => c.args), [{ depth: 11 }]);
  });

  test("Ctrl+W closes once from the symbol input and from elsewhere", async () => {
    page = await openPage();
    page.clearCalls();
    assert.equal(page.key("w", { ctrl: true, target: page.$("symbol-input") }), true);
    assert.deepEqual(page.calls().map((c) => c.name), ["close_window"]);
    page.clearCalls();
    page.$("symbol-input").blur();
    assert.equal(page.key("w", { ctrl: true, target: page.document.body }), true);
    assert.deepEqual(page.calls().map((c) => c.name), ["close_window"]);
    page.clearCalls();
    assert.equal(page.key("w", { target: page.document.body }), false);
    assert.deepEqual(page.calls(), []);
  });

  test("Escape toggles the settings while typing; Ctrl+, opens them", async () => {
    page = await openPage();
    const overlay = page.$("settings-overlay");
    page.$("symbol-input").focus();
    page.key("Escape");
    await flush();
    assert.equal(overlay.classList.contains("hidden"), false);
    assert.equal(page.document.activeElement, page.$("settings-apikey"));
    page.key("Escape"); // now typing in the key field
    assert.equal(overlay.classList.contains("hidden"), true);

    page.$("symbol-input").focus();
    assert.equal(page.key(",", { ctrl: true }), true);
    await flush();
    assert.equal(overlay.classList.contains("hidden"), false);
    assert.equal(page.key(",", { ctrl: true }), true, "opening an open dialog reads again");
    await flush();
    assert.equal(overlay.classList.contains("hidden"), false);
    assert.equal(page.calls("get_settings").length, 3);
  });
});

describe("check boxes", () => {
  test("Stats shows and hides both strips; AOT only tells the backend", async () => {
    page = await openPage();
    page.clearCalls();
    page.click("stats-checkbox");
    assert.deepEqual([page.$("stats-bar").style.display, page.$("volume-bar").style.display], ["none", "none"]);
    page.click("stats-checkbox");
    assert.deepEqual([page.$("stats-bar").style.display, page.$("volume-bar").style.display], ["flex", "flex"]);
    page.click("aot-checkbox");
    assert.deepEqual(page.calls(), [
      { name: "set_stats_visible", args: { visible: false } },
      { name: "set_stats_visible", args: { visible: true } },
      { name: "set_always_on_top", args: { enabled: true } },
    ]);
  });
});

describe("settings dialog", () => {
  const settings = {
    remote: "wss://relay.example.com/l2",
    api_key: "k",
    protocol: "quic-tunnel",
    quic_url: "quic://relay.example.com:4433",
    tunnel_quic_url: "quic://tunnel.example.com:4433",
    tunnel_ibkr_host: "127.0.0.1:4001",
    direct_ibkr_host: "10.0.0.7:4002",
  };
  const fields = (p) => ({
    remote: p.$("settings-remote").value,
    apiKey: p.$("settings-apikey").value,
    protocol: p.$("settings-protocol").value,
    quicUrl: p.$("settings-quic-url").value,
    tunnelQuicUrl: p.$("settings-tunnel-quic-url").value,
    tunnelIbkrHost: p.$("settings-tunnel-host").value,
    directIbkrHost: p.$("settings-direct-host").value,
  });
  const shown = (p) => !p.$("settings-overlay").classList.contains("hidden");
  const open = async (p) => {
    p.click("settings-btn");
    await flush();
  };
  // A press on `down` and a release on `up`: a browser sends the click to their nearest common
  // ancestor, which for the dialog's parts and the overlay is the overlay.
  const pressAndRelease = (p, down, up) => {
    const click = down === up ? down : p.$("settings-overlay");
    for (const [type, target] of [["mousedown", down], ["mouseup", up], ["click", click]]) {
      target.dispatchEvent(new p.window.MouseEvent(type, { bubbles: true, cancelable: true }));
    }
  };

  test("opening fills the fields and shows the tunnel or gateway fields only for their protocol", async () => {
    page = await openPage({ results: { get_settings: settings } });
    await open(page);
    assert.equal(shown(page), true);
    assert.deepEqual(fields(page), {
      remote: settings.remote, apiKey: "k", protocol: "quic-tunnel", quicUrl: settings.quic_url,
      tunnelQuicUrl: settings.tunnel_quic_url, tunnelIbkrHost: settings.tunnel_ibkr_host,
      directIbkrHost: settings.direct_ibkr_host,
    });
    assert.equal(page.$("tunnel-fields").style.display, "block");
    assert.equal(page.$("direct-fields").style.display, "none");

    const select = page.$("settings-protocol");
    for (const [protocol, tunnel, direct] of [["ws", "none", "none"], ["direct", "none", "block"], ["quic", "none", "none"]]) {
      select.value = protocol;
      select.dispatchEvent(new page.window.Event("change", { bubbles: true }));
      assert.equal(select.value, protocol, `the select offers ${protocol}`);
      assert.deepEqual([page.$("tunnel-fields").style.display, page.$("direct-fields").style.display], [tunnel, direct], protocol);
    }

    // An empty protocol reads as QUIC; absent fields are empty.
    page.fake.results.get_settings = { remote: "r", api_key: "", protocol: "" };
    page.$("settings-quic-url").value = "typed";
    await open(page);
    assert.deepEqual(fields(page), { remote: "r", apiKey: "", protocol: "quic", quicUrl: "", tunnelQuicUrl: "", tunnelIbkrHost: "", directIbkrHost: "" });
    assert.equal(page.$("tunnel-fields").style.display, "none");
  });

  test("a failed get_settings keeps the fields and still shows the dialog", async () => {
    page = await openPage({ errors: { get_settings: "locked" } });
    page.$("settings-remote").value = "kept";
    await open(page);
    assert.equal(shown(page), true);
    assert.equal(page.$("settings-remote").value, "kept");
    assert.ok(page.consoleErrors.some((l) => l.includes("get_settings failed:") && l.includes("locked")));
  });

  test("cancel and a click on the overlay close without sending; a click inside does not", async () => {
    page = await openPage({ results: { get_settings: settings } });
    await open(page);
    page.clearCalls();
    page.$("settings-remote").value = "edited";
    page.click("settings-cancel");
    assert.equal(shown(page), false);
    assert.equal(page.$("settings-remote").value, "edited");
    await open(page);
    const dialog = page.document.querySelector(".modal-dialog");
    pressAndRelease(page, dialog, dialog);
    assert.equal(shown(page), true);
    pressAndRelease(page, page.$("settings-overlay"), page.$("settings-overlay"));
    assert.equal(shown(page), false);
    assert.deepEqual(page.calls().map((c) => c.name), ["get_settings"]);
  });

  test("only a press and a release both on the overlay close the dialog", async () => {
    page = await openPage({ results: { get_settings: settings } });
    await open(page);
    const overlay = page.$("settings-overlay");
    const field = page.$("settings-remote");
    field.value = "edited";
    pressAndRelease(page, field, overlay); // a selection dragged out of the field
    assert.equal(shown(page), true);
    pressAndRelease(page, overlay, page.document.querySelector(".modal-dialog"));
    assert.equal(shown(page), true);
    assert.equal(field.value, "edited");
    pressAndRelease(page, overlay, overlay);
    assert.equal(shown(page), false);
    assert.equal(field.value, "edited");
  });

  test("the eye shows and hides the key", async () => {
    page = await openPage();
    const key = page.$("settings-apikey");
    page.click("apikey-toggle");
    assert.deepEqual([key.type, page.$("apikey-toggle").title], ["text", "Hide key"]);
    page.click("apikey-toggle");
    assert.deepEqual([key.type, page.$("apikey-toggle").title], ["password", "Show key"]);
  });

  test("save trims all but the key, closes on success and touches no connection", async () => {
    page = await openPage({ results: { get_settings: settings }, hold: ["save_settings"] });
    await open(page);
    page.$("settings-remote").value = "  wss://a/b  ";
    page.$("settings-apikey").value = "  spaced key ";
    page.$("settings-quic-url").value = " quic://q:1 ";
    page.$("settings-tunnel-quic-url").value = "\tquic://t:2 ";
    page.$("settings-tunnel-host").value = " h:4001\n";
    page.$("settings-direct-host").value = " 192.168.1.20:7496 ";
    page.clearCalls();
    page.click("settings-save");
    assert.equal(page.$("settings-save").disabled, true);
    assert.deepEqual(page.calls(), [{
      name: "save_settings",
      args: { remote: "wss://a/b", apiKey: "  spaced key ", protocol: "quic-tunnel", quicUrl: "quic://q:1", tunnelQuicUrl: "quic://t:2", tunnelIbkrHost: "h:4001", directIbkrHost: "192.168.1.20:7496" },
    }]);
    page.fake.release("save_settings");
    await flush();
    assert.equal(shown(page), false);
    assert.equal(page.$("settings-save").disabled, false);
    assert.deepEqual(page.calls().map((c) => c.name), ["save_settings"]);
    assert.equal(page.text("status-text"), "Disconnected");
    assert.deepEqual(page.alerts, []);
  });

  test("a failed save keeps the dialog open with the edits and shows the alert", async () => {
    page = await openPage({ results: { get_settings: settings }, errors: { save_settings: "Permission denied: settings.json" } });
    await open(page);
    page.$("settings-remote").value = "wss://edited";
    page.$("settings-apikey").value = "new key";
    page.click("settings-save");
    await flush();
    assert.deepEqual(page.alerts, ["Failed to save settings: Permission denied: settings.json"]);
    assert.equal(shown(page), true);
    assert.equal(page.$("settings-remote").value, "wss://edited");
    assert.equal(page.$("settings-apikey").value, "new key");
    assert.equal(page.$("settings-save").disabled, false);
  });
});
