"use strict";

// The page's behaviour. The backend owns the connection, the depth, the settings and the book; the
// page shows the last thing it was told. Everything that comes from the network or the settings is
// written with textContent or into form values, never parsed as HTML.
(function () {
    const MAX_TAPE_ROWS = 200;
    const PRICE_COLOURS = 6;
    const DEPTH_DELAY_MS = 300;
    // A live link that has carried no market record for this long shows its data as stale.
    const STALE_AFTER_S = 5;
    const FEED_HEALTH_TITLE =
        "records per second \u00b7 round trip \u00b7 sequence gaps \u00b7 undecodable records dropped \u00b7 reconnects since Connect";

    // ---- Number formats ----

    function isNumber(v) {
        return typeof v === "number" && Number.isFinite(v);
    }

    function formatPrice(v) {
        return v >= 1 ? v.toFixed(2) : v.toFixed(4);
    }

    function formatVolume(v) {
        if (v >= 1e6) return (v / 1e6).toFixed(1) + "M";
        // 999,700 reads 1000K: the unit is chosen before rounding.
        if (v >= 1e3) return (v / 1e3).toFixed(0) + "K";
        return v.toFixed(0);
    }

    function formatSigned(v, decimals) {
        return (v >= 0 ? "+" : "") + v.toFixed(decimals);
    }

    function priceOrDash(v) {
        return isNumber(v) ? formatPrice(v) : "--";
    }

    function text(v) {
        return v === undefined || v === null ? "" : String(v);
    }

    // The bridge rejects with an Error carrying the backend's text; anything else is shown as is.
    function errorText(e) {
        return e !== null && typeof e === "object" && typeof e.message === "string"
            ? e.message
            : String(e);
    }

    // ---- Book rows ----

    function entriesOf(level) {
        return level && Array.isArray(level.exchanges) ? level.exchanges : [];
    }

    function cell(doc, content, className) {
        const td = doc.createElement("td");
        if (className) td.className = className;
        if (content) td.textContent = content;
        return td;
    }

    function exchangeName(entry) {
        const name = text(entry[0]);
        return name === "" ? "L1" : name;
    }

    // The classes of a book row's seven cells; they never change, so a row drawn for one level
    // serves any other.
    const BOOK_CELL_CLASSES = ["bid-size", "", "bid-price", "", "ask-price", "", "ask-size"];

    function newBookRow(doc) {
        const tr = doc.createElement("tr");
        for (const className of BOOK_CELL_CLASSES) tr.appendChild(cell(doc, "", className));
        return tr;
    }

    // An empty text is no text node at all, and a changed text rewrites the node's data, so a
    // patched cell is the node a fresh one would be and an unchanged cell is not touched.
    function setCellText(td, content) {
        const node = td.firstChild;
        if (content === "") {
            if (node) td.textContent = "";
        } else if (!node) {
            td.textContent = content;
        } else if (node.data !== content) {
            node.data = content;
        }
    }

    // Draws the book into `body` reusing its rows: only cells whose text differs and rows whose
    // colour differs are written, rows are added or removed at the end, and it all happens in one
    // synchronous pass, so the engine never paints a half-drawn book and the result is the DOM a
    // rebuild would give.
    function updateBookRows(body, bids, asks) {
        const doc = body.ownerDocument;
        const added = doc.createDocumentFragment();
        const levels = Math.max(bids.length, asks.length);
        // The next row of the book to reuse; null once every existing row has been used.
        let tr = body.firstElementChild;
        for (let i = 0; i < levels; i++) {
            const bid = bids[i];
            const ask = asks[i];
            const bidEntries = entriesOf(bid);
            const askEntries = entriesOf(ask);
            const count = Math.max(bidEntries.length, askEntries.length, 1);
            const colour = "price-color-" + (i % PRICE_COLOURS);
            for (let s = 0; s < count; s++) {
                const b = bidEntries[s];
                const a = askEntries[s];
                const first = s === 0;
                let row = tr;
                if (row) {
                    tr = row.nextElementSibling;
                } else {
                    row = newBookRow(doc);
                    added.appendChild(row);
                }
                if (row.className !== colour) row.className = colour;
                let td = row.firstElementChild;
                setCellText(td, b ? text(b[1]) : "");
                setCellText((td = td.nextElementSibling), b ? exchangeName(b) : "");
                setCellText((td = td.nextElementSibling), first && bid ? priceOrDash(bid.price) : "");
                setCellText((td = td.nextElementSibling), "\u2502");
                setCellText((td = td.nextElementSibling), first && ask ? priceOrDash(ask.price) : "");
                setCellText((td = td.nextElementSibling), a ? exchangeName(a) : "");
                setCellText(td.nextElementSibling, a ? text(a[1]) : "");
            }
        }
        if (added.firstChild) body.appendChild(added);
        // Fewer rows than before: the rest go.
        while (tr) {
            const next = tr.nextElementSibling;
            tr.remove();
            tr = next;
        }
    }

    // A tenth of a millisecond below 10 ms, whole ones above; 9.96 reads 10, not 10.0.
    function formatRtt(ms) {
        if (!isNumber(ms)) return "--";
        return Math.round(ms * 10) < 100 ? ms.toFixed(1) : Math.round(ms).toString();
    }

    function count(v) {
        return isNumber(v) ? String(v) : "0";
    }

    function feedHealthLine(p) {
        let line =
            count(p.records_per_s) + "/s \u00b7 " + formatRtt(p.rtt_ms) + " ms \u00b7 gaps " + count(p.gaps) +
            " \u00b7 drops " + count(p.decode_failures);
        if (isNumber(p.reconnects) && p.reconnects > 0) line += " \u00b7 reconnects " + p.reconnects;
        return line;
    }

    function protocolLabel(protocol) {
        if (protocol === "quic") return "QUIC";
        if (protocol === "quic-tunnel") return "Tunnel";
        if (protocol === "direct") return "Direct";
        return "WebSocket";
    }

    // What the toolbar says about the connection: the dot's class, the text and its tone, and
    // whether the figures on screen are live. `s` is the page's view of the connection.
    function linkView(s) {
        const waiting = (content) => ({ dot: "waiting", text: content, tone: "warn", live: false });
        const down = (content, tone) => ({ dot: "disconnected", text: content, tone, live: false });
        if (!s.connected) {
            if (s.connecting) return waiting("Connecting\u2026");
            return s.stopText !== "" ? down(s.stopText, "alarm") : down("Disconnected", "");
        }
        const link = s.link;
        if (!link) return waiting("Connecting\u2026");
        const error = text(link.error);
        const attempt = isNumber(link.attempt) ? link.attempt : 1;
        // A refusal is not mended by trying again: red even while the source keeps trying.
        const trying = (content) => (link.refused === true ? down(content, "alarm") : waiting(content));
        const again = "Reconnecting\u2026 (attempt " + attempt + ")" + (error !== "" ? ": " + error : "");
        switch (link.state) {
            case "live":
                if (isNumber(s.quietS) && s.quietS >= STALE_AFTER_S) {
                    return waiting("No market data for " + s.quietS + " s");
                }
                return { dot: "connected", text: s.label, tone: "", live: true };
            case "retrying":
                return trying(again);
            case "stopped":
                return down(error !== "" ? error : "Stopped", "alarm");
            default:
                return trying(attempt <= 1 ? "Connecting\u2026" : again);
        }
    }

    function companyLine(info) {
        const industry = text(info.industry);
        const category = text(info.category);
        let line = text(info.long_name);
        if (industry !== "" || category !== "") line += " | " + industry + " / " + category;
        return line;
    }

    // Pure helpers, for the page's tests.
    window.__tesselPage = Object.freeze({
        formatPrice,
        formatVolume,
        formatSigned,
        updateBookRows,
        companyLine,
    });

    const bridge = window.__TESSEL__;
    if (!bridge || typeof bridge.invoke !== "function" || typeof bridge.listen !== "function") {
        console.error("page bridge missing: the backend cannot be reached");
        return;
    }
    const batched = typeof bridge.onBatch === "function";

    // ---- Elements ----

    const $ = (id) => document.getElementById(id);
    const symbolInput = $("symbol-input");
    const connectBtn = $("connect-btn");
    const statusDot = $("status-dot");
    const statusText = $("status-text");
    const depthSlider = $("depth-slider");
    const depthValue = $("depth-value");
    const statsCheckbox = $("stats-checkbox");
    const aotCheckbox = $("aot-checkbox");
    const luldCheckbox = $("luld-checkbox");
    const luldDot = $("luld-dot");
    const settingsBtn = $("settings-btn");
    const overlay = $("settings-overlay");
    const settingsRemote = $("settings-remote");
    const settingsApiKey = $("settings-apikey");
    const apiKeyToggle = $("apikey-toggle");
    const settingsProtocol = $("settings-protocol");
    const settingsQuicUrl = $("settings-quic-url");
    const tunnelFields = $("tunnel-fields");
    const settingsTunnelQuicUrl = $("settings-tunnel-quic-url");
    const settingsTunnelHost = $("settings-tunnel-host");
    const directFields = $("direct-fields");
    const settingsDirectHost = $("settings-direct-host");
    const settingsSave = $("settings-save");
    const settingsCancel = $("settings-cancel");
    const depthStatusBar = $("depth-status-bar");
    const settingsNotice = $("settings-notice");
    const settingsNoticeLead = $("settings-notice-lead");
    const settingsNoticePath = $("settings-notice-path");
    const settingsNoticeClose = $("settings-notice-close");
    const companyInfo = $("company-info");
    const statsBar = $("stats-bar");
    const volumeBar = $("volume-bar");
    const statElements = {
        pressure: $("stat-pressure"),
        zscore: $("stat-zscore"),
        cum100: $("stat-cum100"),
        cum20: $("stat-cum20"),
        cum5: $("stat-cum5"),
        ticks: $("stat-ticks"),
        vol: $("stat-vol"),
        vwap: $("stat-vwap"),
    };
    const tobBid = $("tob-bid");
    const tobSpread = $("tob-spread");
    const tobAsk = $("tob-ask");
    const luldBar = $("luld-bar");
    const luldUp = $("luld-up");
    const luldDown = $("luld-down");
    const bookBody = $("book-body");
    const tasBody = $("tas-body");
    const spreadDisplay = $("spread-display");
    const updateCount = $("update-count");
    const feedHealth = $("feed-health");
    const mainContent = $("main-content");

    // ---- Page state ----

    // The connection as the page knows it; linkView() turns it into the toolbar.
    const conn = {
        connected: false,
        // A connect the page asked for has not been answered yet.
        connecting: false,
        // The last link-status of this connection, or null before the first.
        link: null,
        // Whole seconds since the last market record, from the last feed-health.
        quietS: null,
        // The text of the live link: the protocol of the last connection-status.
        label: "Connected",
        // Why the source stopped for good; it outlives the connection-status that follows.
        stopText: "",
        // The trader asked to disconnect: what the source says while it stops is not news.
        leaving: false,
    };
    let lastTradePrice = null;
    // The tape rows of the batch being handled, newest first; they go in at the batch's end.
    let pendingTape = document.createDocumentFragment();
    // What the frames show of the feed: frames drawn after a batch, trades of a burst that the
    // tape never had room for, and how long after its arrival in the program each batch reached
    // the screen (the newest LAG_SAMPLES).
    const LAG_SAMPLES = 4096;
    const frameStats = { frames: 0, skippedTrades: 0, lags: [] };
    let frameOldest = null;
    let lastBids = [];
    let lastAsks = [];
    let depthTimer = null;

    function invoke(name, args) {
        return bridge.invoke(name, args === undefined ? {} : args);
    }

    // Commands whose answer the page does not use; a rejection is only logged.
    function send(name, args) {
        invoke(name, args).catch((e) => console.error(name + " failed:", errorText(e)));
    }

    // ---- Drawing ----

    function drawBook(bids, asks) {
        updateBookRows(bookBody, bids, asks);
    }

    // The depth-update handler writes a line only when it changes: an unchanged write still
    // costs the engine a style and layout pass over that line.
    function setText(el, content) {
        if (el.textContent !== content) el.textContent = content;
    }

    function setStat(el, content, tone) {
        setText(el, content);
        const className = tone ? "stat-value " + tone : "stat-value";
        if (el.className !== className) el.className = className;
    }

    function tone(value, bullAbove, bearBelow) {
        if (value > bullAbove) return "stat-bull";
        if (value < bearBelow) return "stat-bear";
        return "";
    }

    function resetStats() {
        for (const el of Object.values(statElements)) setStat(el, "--", "");
    }

    function setStripsVisible(visible) {
        const display = visible ? "flex" : "none";
        statsBar.style.display = display;
        volumeBar.style.display = display;
    }

    function setStatusText(content, tone) {
        statusText.textContent = content;
        statusText.title = content;
        statusText.className = tone;
    }

    function showLink() {
        const connected = conn.connected;
        const view = linkView(conn);
        statusDot.className = view.dot;
        setStatusText(view.text, view.tone);
        connectBtn.textContent = connected ? "Disconnect" : "Connect";
        connectBtn.className = connected ? "connected" : "";
        mainContent.classList.toggle("stale", !view.live);
    }

    // An answer to the trader's own command, shown until the connection next changes.
    function showCommandError(message) {
        if (!conn.connected) statusDot.className = "disconnected";
        setStatusText("Error: " + message, "alarm");
    }

    function clearFeedHealth() {
        feedHealth.textContent = "";
        feedHealth.removeAttribute("title");
    }

    function hideLuld() {
        luldBar.style.display = "none";
        luldUp.textContent = "--";
        luldDown.textContent = "--";
    }

    // Everything a connection drew, so dashes show until the next connection's own data
    // arrives and no figure of an earlier symbol or connection is left on screen.
    function clearMarket() {
        lastBids = [];
        lastAsks = [];
        drawBook(lastBids, lastAsks);
        setText(tobBid, "--");
        setText(tobSpread, "--");
        setText(tobAsk, "--");
        setText(spreadDisplay, "Spread: --");
        setText(updateCount, "Updates: 0");
        lastTradePrice = null;
        pendingTape = document.createDocumentFragment();
        tasBody.replaceChildren();
        resetStats();
        companyInfo.textContent = "";
        hideLuld();
    }

    // A new connection: nothing of the last one, its end included, stays on screen.
    function startConnection() {
        clearMarket();
        clearFeedHealth();
        onDepthStatus("");
        conn.link = null;
        conn.quietS = null;
        conn.stopText = "";
        conn.leaving = false;
    }

    // ---- Event handlers ----

    function onDepthUpdate(p) {
        lastBids = Array.isArray(p.bids) ? p.bids : [];
        lastAsks = Array.isArray(p.asks) ? p.asks : [];
        drawBook(lastBids, lastAsks);

        setText(tobBid, priceOrDash(p.best_bid));
        setText(tobAsk, priceOrDash(p.best_ask));
        const hasSpread = isNumber(p.spread);
        setText(tobSpread, hasSpread ? p.spread.toFixed(4) : "--");
        setText(spreadDisplay, hasSpread ? "Spread: $" + formatPrice(p.spread) : "Spread: --");
        setText(updateCount, "Updates: " + text(p.update_count));

        const s = statElements;
        if (lastBids.length === 0 && lastAsks.length === 0) {
            // Figures of an empty book (a lost connection's, or one not yet filled) are no
            // market's: dashes until rows arrive.
            for (const key of ["pressure", "zscore", "cum100", "cum20", "cum5", "ticks"]) {
                setStat(s[key], "--", "");
            }
        } else {
            drawStats(p);
        }
        // A zero volume or VWAP means none has been reported yet: the previous figure stays.
        if (p.total_volume > 0) setText(s.vol, formatVolume(p.total_volume));
        if (p.vwap > 0) setText(s.vwap, formatPrice(p.vwap));
    }

    function drawStats(p) {
        const s = statElements;
        if (isNumber(p.pressure)) {
            setStat(s.pressure, p.pressure.toFixed(2), tone(p.pressure, 1.05, 0.95));
        }
        if (isNumber(p.pressure_z)) {
            setStat(s.zscore, formatSigned(p.pressure_z, 2), tone(p.pressure_z, 1, -1));
        } else {
            setStat(s.zscore, "--", "");
        }
        for (const key of ["cum100", "cum20", "cum5"]) {
            if (isNumber(p[key])) setStat(s[key], formatSigned(p[key], 1), tone(p[key], 0.5, -0.5));
        }
        const up = Number(p.upticks) || 0;
        const down = Number(p.downticks) || 0;
        const ticksTone = up > down + 2 ? "stat-bull" : down > up + 2 ? "stat-bear" : "";
        setStat(s.ticks, "\u2191" + up + " \u2193" + down, ticksTone);
    }

    function onTradeUpdate(p) {
        const price = p.price;
        let kind = "tas-flat";
        if (lastTradePrice !== null && price > lastTradePrice) kind = "tas-up";
        else if (lastTradePrice !== null && price < lastTradePrice) kind = "tas-down";
        lastTradePrice = price;

        const tr = document.createElement("tr");
        tr.className = kind;
        tr.append(
            cell(document, text(p.time)),
            cell(document, priceOrDash(price), kind),
            cell(document, text(p.size), kind),
            cell(document, text(p.exchange)),
        );
        pendingTape.insertBefore(tr, pendingTape.firstChild);
        if (pendingTape.childNodes.length > MAX_TAPE_ROWS) pendingTape.lastChild.remove();
        if (!batched) onBatchEnd({});
    }

    // Older trades of a burst than the tape can hold: only the last one's price matters, for
    // the colour of the next row.
    function onTapeSkip(p) {
        if (isNumber(p.last_price)) lastTradePrice = p.last_price;
        frameStats.skippedTrades += Number(p.count) || 0;
    }

    function onBatchEnd(batch) {
        if (pendingTape.firstChild) {
            tasBody.insertBefore(pendingTape, tasBody.firstChild);
            while (tasBody.rows.length > MAX_TAPE_ROWS) tasBody.lastElementChild.remove();
        }
        if (!isNumber(batch.oldest)) return;
        if (frameOldest === null) {
            frameOldest = batch.oldest;
            requestAnimationFrame(onFrame);
        } else {
            frameOldest = Math.min(frameOldest, batch.oldest);
        }
    }

    function onFrame() {
        frameStats.frames += 1;
        frameStats.lags.push(Date.now() - frameOldest);
        if (frameStats.lags.length > LAG_SAMPLES) frameStats.lags.shift();
        frameOldest = null;
    }

    function onConnectionStatus(p) {
        const isConnected = p.connected === true;
        if (isConnected) {
            startConnection();
            conn.connecting = false;
            conn.label = protocolLabel(p.protocol);
        } else {
            conn.link = null;
            conn.quietS = null;
            clearFeedHealth();
        }
        conn.connected = isConnected;
        showLink();
        // The old connection's end, while a connect of the page is still under way, keeps the
        // button waiting for that connect.
        connectBtn.disabled = conn.connecting;
    }

    function onLinkStatus(p) {
        // The source's last word may come after the connection-status its end caused, the two
        // travelling apart; it is still this connection's unless a new one or a disconnect
        // of the trader began since.
        const lateStop = p.state === "stopped" && !conn.connecting && !conn.leaving;
        if (!conn.connected) {
            if (lateStop && conn.stopText === "") {
                conn.stopText = text(p.error);
                showLink();
            }
            return;
        }
        const previous = conn.link;
        const attempt = isNumber(p.attempt) ? p.attempt : 1;
        if (
            p.state === "connecting" &&
            attempt > 1 &&
            !(previous && previous.state === "connecting" && previous.attempt === attempt)
        ) {
            clearMarket();
        }
        conn.link = { state: text(p.state), attempt, error: p.error ?? null, refused: p.refused === true };
        if (p.state !== "live") conn.quietS = null;
        if (p.state === "stopped" && !conn.leaving) conn.stopText = text(p.error);
        showLink();
    }

    function onFeedHealth(p) {
        if (!conn.connected) return;
        setText(feedHealth, feedHealthLine(p));
        if (feedHealth.title !== FEED_HEALTH_TITLE) feedHealth.title = FEED_HEALTH_TITLE;
        const quiet = isNumber(p.quiet_s) ? p.quiet_s : null;
        if (quiet !== conn.quietS) {
            conn.quietS = quiet;
            showLink();
        }
    }

    function onLuldConnectionStatus(p) {
        const isConnected = p.connected === true;
        luldDot.className = isConnected ? "luld-dot connected" : "luld-dot disconnected";
        if (!isConnected) hideLuld();
    }

    function onLuldUpdate(p) {
        luldUp.textContent = priceOrDash(p.limit_up);
        luldDown.textContent = priceOrDash(p.limit_down);
        luldBar.style.display = "flex";
    }

    function onDepthStatus(message) {
        if (typeof message === "string" && message !== "") {
            depthStatusBar.textContent = message;
            depthStatusBar.classList.remove("hidden");
        } else {
            depthStatusBar.textContent = "";
            depthStatusBar.classList.add("hidden");
        }
    }

    // "Settings file could not be read; kept as /path": the path in its own span, whose start
    // gives way on a narrow window. The marks keep the path's slashes in their places inside
    // that right-to-left span.
    function onSettingsNotice(message) {
        if (typeof message !== "string" || message === "") return;
        const at = message.indexOf(" as /");
        settingsNoticeLead.textContent = at < 0 ? message : message.slice(0, at + 3);
        settingsNoticePath.textContent = at < 0 ? "" : "\u200e" + message.slice(at + 4) + "\u200e";
        settingsNotice.title = message;
        settingsNotice.classList.remove("hidden");
    }

    // ---- Connect and disconnect ----

    async function connect() {
        const symbol = symbolInput.value.trim().toUpperCase();
        if (symbol === "") return;
        symbolInput.value = symbol;
        startConnection();
        conn.connecting = true;
        showLink();
        connectBtn.disabled = true;
        try {
            await invoke("connect", { symbol, depth: parseInt(depthSlider.value, 10) });
            // The toolbar and the disabled button wait for the connection-status that tells
            // how the connect ended; from now on a "disconnected" is that answer.
            conn.connecting = false;
        } catch (e) {
            // A connect stops the running connection before it can fail, so nothing is
            // connected any more whatever the page showed before.
            conn.connecting = false;
            conn.connected = false;
            showLink();
            showCommandError(errorText(e));
            connectBtn.disabled = false;
        }
    }

    async function disconnect() {
        connectBtn.disabled = true;
        conn.leaving = true;
        try {
            await invoke("disconnect");
        } catch (e) {
            conn.leaving = false;
            showCommandError(errorText(e));
        } finally {
            connectBtn.disabled = false;
        }
    }

    // ---- Depth ----

    // One timer for the slider and the keys: the backend resubscribes only once the user settles.
    function applyDepth(depth) {
        depthValue.textContent = String(depth);
        drawBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
        clearTimeout(depthTimer);
        depthTimer = setTimeout(() => {
            depthTimer = null;
            send("set_depth", { depth });
        }, DEPTH_DELAY_MS);
    }

    function stepDepth(step) {
        const current = parseInt(depthSlider.value, 10);
        const min = parseInt(depthSlider.min, 10);
        const max = parseInt(depthSlider.max, 10);
        const next = Math.min(max, Math.max(min, current + step));
        if (next === current) return;
        depthSlider.value = String(next);
        applyDepth(next);
    }

    // ---- Settings dialog ----

    function settingsShown() {
        return !overlay.classList.contains("hidden");
    }

    function showTunnelFields(protocol) {
        tunnelFields.style.display = protocol === "quic-tunnel" ? "block" : "none";
        directFields.style.display = protocol === "direct" ? "block" : "none";
    }

    async function openSettings() {
        try {
            const s = (await invoke("get_settings")) || {};
            settingsRemote.value = text(s.remote);
            settingsApiKey.value = text(s.api_key);
            settingsProtocol.value = text(s.protocol) || "quic";
            settingsQuicUrl.value = text(s.quic_url);
            settingsTunnelQuicUrl.value = text(s.tunnel_quic_url);
            settingsTunnelHost.value = text(s.tunnel_ibkr_host);
            settingsDirectHost.value = text(s.direct_ibkr_host);
            showTunnelFields(settingsProtocol.value);
        } catch (e) {
            console.error("get_settings failed:", errorText(e));
        }
        overlay.classList.remove("hidden");
        settingsApiKey.focus();
    }

    function closeSettings() {
        overlay.classList.add("hidden");
    }

    // A key typed into one of these is text for the field, never a command of the page.
    const NON_TEXT_INPUTS = new Set(["button", "checkbox", "color", "file", "image", "radio", "range", "reset", "submit"]);
    function takesText(el) {
        if (!el) return false;
        if (el.isContentEditable || el.tagName === "TEXTAREA" || el.tagName === "SELECT") return true;
        return el.tagName === "INPUT" && !NON_TEXT_INPUTS.has(el.type);
    }

    async function saveSettings() {
        settingsSave.disabled = true;
        try {
            await invoke("save_settings", {
                remote: settingsRemote.value.trim(),
                // A key may legitimately hold spaces at either end: it goes exactly as typed.
                apiKey: settingsApiKey.value,
                protocol: settingsProtocol.value,
                quicUrl: settingsQuicUrl.value.trim(),
                tunnelQuicUrl: settingsTunnelQuicUrl.value.trim(),
                tunnelIbkrHost: settingsTunnelHost.value.trim(),
                directIbkrHost: settingsDirectHost.value.trim(),
            });
            closeSettings();
        } catch (e) {
            window.alert("Failed to save settings: " + errorText(e));
        } finally {
            settingsSave.disabled = false;
        }
    }

    // ---- Start-up ----

    function applyState(state) {
        if (text(state.symbol) !== "") symbolInput.value = state.symbol;
        if (state.depth !== undefined && state.depth !== null) {
            // The text shows what the slider holds: that is the depth the next connect sends.
            depthSlider.value = String(state.depth);
            depthValue.textContent = depthSlider.value;
        }
        const link = state.link && typeof state.link === "object" ? state.link : null;
        if (state.connected === true) {
            // A connection-status that came first already named the protocol.
            if (!conn.connected) {
                conn.label = text(state.protocol) !== ""
                    ? protocolLabel(state.protocol)
                    : text(state.symbol) || "Connected";
            }
            conn.connected = true;
            if (link) onLinkStatus(link);
            showLink();
        } else if (link && link.state === "stopped" && !conn.connected && !conn.connecting) {
            // A source that ended before the page listened (a URL it cannot use, a feed that
            // ended) still tells why.
            conn.stopText = text(link.error);
            showLink();
        }
        if (state.company_info) companyInfo.textContent = companyLine(state.company_info);
        // A warning of the depth feed that came before the page listened.
        if (state.connected === true && text(state.depth_status) !== "") onDepthStatus(state.depth_status);
        onSettingsNotice(state.settings_notice);
        statsCheckbox.checked = state.stats_visible === true;
        setStripsVisible(statsCheckbox.checked);
        aotCheckbox.checked = state.always_on_top === true;
        luldCheckbox.checked = state.luld_enabled === true;
    }

    // ---- Wiring ----

    symbolInput.addEventListener("keydown", (e) => {
        if (e.ctrlKey && e.key === "w") {
            e.preventDefault();
            send("close_window");
        } else if (e.key === "Enter") {
            connect();
        }
    });

    connectBtn.addEventListener("click", () => (conn.connected ? disconnect() : connect()));

    depthSlider.addEventListener("input", () => applyDepth(parseInt(depthSlider.value, 10)));

    statsCheckbox.addEventListener("change", () => {
        setStripsVisible(statsCheckbox.checked);
        send("set_stats_visible", { visible: statsCheckbox.checked });
    });
    aotCheckbox.addEventListener("change", () => {
        send("set_always_on_top", { enabled: aotCheckbox.checked });
    });
    luldCheckbox.addEventListener("change", () => {
        send("set_luld_enabled", { enabled: luldCheckbox.checked });
        if (!luldCheckbox.checked) hideLuld();
    });

    settingsNoticeClose.addEventListener("click", () => settingsNotice.classList.add("hidden"));
    settingsBtn.addEventListener("click", openSettings);
    settingsCancel.addEventListener("click", closeSettings);
    settingsSave.addEventListener("click", saveSettings);
    // Only a press and a release both on the darkened overlay close the dialog: a selection
    // dragged out of a field ends with a click on the overlay too, and must keep the edits.
    let pressedOnOverlay = false;
    let releasedOnOverlay = false;
    overlay.addEventListener("mousedown", (e) => {
        pressedOnOverlay = e.target === overlay;
    });
    overlay.addEventListener("mouseup", (e) => {
        releasedOnOverlay = e.target === overlay;
    });
    overlay.addEventListener("click", (e) => {
        const outside = e.target === overlay && pressedOnOverlay && releasedOnOverlay;
        pressedOnOverlay = false;
        releasedOnOverlay = false;
        if (outside) closeSettings();
    });
    settingsProtocol.addEventListener("change", () => showTunnelFields(settingsProtocol.value));
    apiKeyToggle.addEventListener("click", () => {
        const hidden = settingsApiKey.type === "password";
        settingsApiKey.type = hidden ? "text" : "password";
        apiKeyToggle.title = hidden ? "Hide key" : "Show key";
    });

    // The order matters: the dialog keys and Ctrl+W act even while typing; the depth keys never
    // while a field takes text ("+", "=" and "-" are common in keys, hosts and URLs) nor while
    // the dialog is open.
    document.addEventListener("keydown", (e) => {
        if (e.ctrlKey && e.key === ",") {
            e.preventDefault();
            openSettings();
            return;
        }
        if (e.key === "Escape") {
            if (settingsShown()) closeSettings();
            else openSettings();
            return;
        }
        // The symbol input closes the window by its own handler.
        if (document.activeElement === symbolInput) return;
        if (e.ctrlKey && e.key === "w") {
            e.preventDefault();
            send("close_window");
            return;
        }
        if (settingsShown() || takesText(document.activeElement)) return;
        if (e.key === "+" || e.key === "=") {
            stepDepth(1);
        } else if (e.key === "-") {
            stepDepth(-1);
        }
    });

    // Every handler is requested before the start-up request, so no event after it is missed.
    const handlers = {
        "depth-update": onDepthUpdate,
        "trade-update": onTradeUpdate,
        "tape-skip": onTapeSkip,
        "connection-status": onConnectionStatus,
        "company-info": (p) => {
            companyInfo.textContent = companyLine(p);
        },
        "luld-connection-status": onLuldConnectionStatus,
        "luld-update": onLuldUpdate,
        "depth-status": onDepthStatus,
        "link-status": onLinkStatus,
        "feed-health": onFeedHealth,
        "settings-notice": (p) => onSettingsNotice(p.text),
    };
    for (const [name, handle] of Object.entries(handlers)) {
        bridge.listen(name, (event) => handle(event.payload === null ? {} : event.payload));
    }
    if (batched) bridge.onBatch(onBatchEnd);
    // For the load checks: a copy, so nothing outside can change the figures.
    Object.defineProperty(window, "__tesselFrameStats", {
        value: () => ({
            frames: frameStats.frames,
            skippedTrades: frameStats.skippedTrades,
            lags: frameStats.lags.slice(),
        }),
    });

    invoke("get_state")
        .then(applyState, (e) => console.error("init failed:", errorText(e)))
        .catch((e) => console.error("init failed:", errorText(e)))
        .finally(() => {
            if (!conn.connected) symbolInput.focus();
        });
})();
