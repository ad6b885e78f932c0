// The redraw benchmark's in-page part, shared by Chromium and WebKitGTK. It must stay
// self-contained: its source is shipped into the page as text, and so is the baseline rebuild,
// given as `rebuildBook`. Each sample is one book redraw plus the layout it forces; `rebuild` is the old
// rebuild of the whole body, `update` the page's row-reusing update, `handler` the page's whole
// depth-update handler. The passes alternate so that drift on a shared machine hits both sides.
export async function runRedrawBench({ streams, rounds }, rebuildBook) {
  const body = document.getElementById("book-body");
  const { updateBookRows } = window.__tesselPage;
  const handler = window.__tesselDispatch
    ? (payload) => window.__tesselDispatch("depth-update", payload)
    : (payload) => window.__fakeBridge.handlers("depth-update")[0]({ event: "depth-update", payload });
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  const ways = {
    rebuild: (p) => rebuildBook(body, p.bids, p.asks),
    update: (p) => updateBookRows(body, p.bids, p.asks),
    handler,
  };
  // The smallest step performance.now() shows: the figures are no finer than this.
  let resolution = Infinity;
  for (let i = 0, steps = 0, last = performance.now(); i < 1000000 && steps < 200; i++) {
    const now = performance.now();
    if (now > last) {
      resolution = Math.min(resolution, now - last);
      steps++;
    }
    last = now;
  }
  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return { median: s[Math.floor(s.length / 2)], p99: s[Math.ceil(s.length * 0.99) - 1], n: s.length };
  };
  const out = {};
  for (const [name, payloads] of Object.entries(streams)) {
    const samples = { rebuild: [], update: [], handler: [] };
    for (let round = 0; round < rounds; round++) {
      for (const [way, draw] of Object.entries(ways)) {
        body.replaceChildren();
        for (const payload of payloads) {
          const t0 = performance.now();
          draw(payload);
          void document.body.offsetHeight; // the layout the redraw causes
          samples[way].push(performance.now() - t0);
          await tick();
        }
      }
    }
    // WebKit's clock steps by a whole millisecond: batches of ten redraws, each with its layout,
    // give the mean cost of one redraw finer than that.
    const batched = { rebuild: [], update: [], handler: [] };
    for (const [way, draw] of Object.entries(ways)) {
      body.replaceChildren();
      for (let i = 0; i + 10 <= payloads.length; i += 10) {
        const t0 = performance.now();
        for (let k = i; k < i + 10; k++) {
          draw(payloads[k]);
          void document.body.offsetHeight;
        }
        batched[way].push((performance.now() - t0) / 10);
        await tick();
      }
    }
    out[name] = Object.fromEntries(
      Object.keys(samples).map((way) => [way, { ...stats(samples[way]), batched: stats(batched[way]) }]),
    );
    out[name].rows = body.rows.length;
  }
  return { resolution, results: out };
}
