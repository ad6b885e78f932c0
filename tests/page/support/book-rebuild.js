// The book as the page first drew it: every row built apart from the document, then swapped in
// for the whole content of the body with one replacement. The unit tests hold the page's
// row-reusing update to the DOM this gives; the redraw benchmark times it as the baseline. It must
// stay self-contained: the benchmark ships its source into the page as text.
export function rebuildBook(body, bids, asks) {
  const doc = body.ownerDocument;
  const text = (v) => (v === undefined || v === null ? "" : String(v));
  const priceOrDash = (v) =>
    typeof v === "number" && Number.isFinite(v) ? (v >= 1 ? v.toFixed(2) : v.toFixed(4)) : "--";
  const entriesOf = (level) => (level && Array.isArray(level.exchanges) ? level.exchanges : []);
  const exchangeName = (entry) => text(entry[0]) || "L1";
  const cell = (content, className) => {
    const td = doc.createElement("td");
    if (className) td.className = className;
    if (content) td.textContent = content;
    return td;
  };
  const fragment = doc.createDocumentFragment();
  const levels = Math.max(bids.length, asks.length);
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidEntries = entriesOf(bid);
    const askEntries = entriesOf(ask);
    const rows = Math.max(bidEntries.length, askEntries.length, 1);
    const colour = "price-color-" + (i % 6);
    for (let s = 0; s < rows; s++) {
      const b = bidEntries[s];
      const a = askEntries[s];
      const first = s === 0;
      const tr = doc.createElement("tr");
      tr.className = colour;
      tr.append(
        cell(b ? text(b[1]) : "", "bid-size"),
        cell(b ? exchangeName(b) : ""),
        cell(first && bid ? priceOrDash(bid.price) : "", "bid-price"),
        cell("\u2502"),
        cell(first && ask ? priceOrDash(ask.price) : "", "ask-price"),
        cell(a ? exchangeName(a) : ""),
        cell(a ? text(a[1]) : "", "ask-size"),
      );
      fragment.appendChild(tr);
    }
  }
  body.replaceChildren(fragment);
}
