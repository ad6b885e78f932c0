// Measures run inside the page (Chromium through page.evaluate): the contrast of every visible
// text over what is painted behind it, and the boxes of texts for overlap and clipping. Each
// function must stay self-contained: its source is sent into the page as text.

// Every visible text of the page with its colour and the colour behind it as painted: the
// backgrounds of its ancestors laid over each other, and the grayscale and opacity of any
// ancestor (the dimming) applied to both, over what lies behind that ancestor. Disabled controls
// are left out, as WCAG leaves out inactive parts of an interface.
export function measureContrast(rootSelector = "body") {
  const parse = (css) => {
    const m = css.match(/rgba?\(([^)]+)\)/);
    if (!m) throw new Error(`unreadable colour ${css}`);
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { rgb: [r, g, b], a };
  };
  const over = (top, a, under) => top.map((v, i) => a * v + (1 - a) * under[i]);
  const lin = (c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const luminance = ([r, g, b]) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The group effects of one element, in the order the engine applies them.
  const effects = (style) => {
    const list = [];
    if (style.filter && style.filter !== "none") {
      for (const [, name, arg] of style.filter.matchAll(/([a-z-]+)\(([^)]*)\)/g)) {
        const amount = arg.trim().endsWith("%") ? parseFloat(arg) / 100 : parseFloat(arg);
        if (name !== "grayscale" && name !== "opacity") throw new Error(`unmodelled filter ${name}`);
        list.push([name, amount]);
      }
    }
    if (parseFloat(style.opacity) < 1) list.push(["opacity", parseFloat(style.opacity)]);
    return list;
  };
  const apply = (list, colour, backdrop) => {
    let c = colour;
    for (const [name, amount] of list) {
      if (name === "grayscale") {
        const y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
        c = c.map((v) => v * (1 - amount) + y * amount);
      } else {
        c = over(c, amount, backdrop);
      }
    }
    return c;
  };
  // The painted colour behind `el` (its own background included) and the group effects above it.
  const paint = (el) => {
    const chain = [];
    for (let n = el; n; n = n.parentElement) chain.unshift(n);
    let bg = [255, 255, 255];
    const groups = [];
    for (const n of chain) {
      const style = getComputedStyle(n);
      const list = effects(style);
      if (list.length) groups.push({ list, backdrop: bg });
      const { rgb, a } = parse(style.backgroundColor);
      bg = over(rgb, a, bg);
    }
    return { bg, groups };
  };
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    if (r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) return false;
    return getComputedStyle(el).visibility === "visible";
  };
  // "#id", or "tag.class in #nearest-id", with the row's class for a table cell.
  const name = (el) => {
    let n = el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${el.className || ""} in #${el.closest("[id]").id}`;
    const row = el.closest("tr");
    if (row && row.className) n += ` tr.${row.className}`;
    return n;
  };
  const results = [];
  const measure = (el, what, text, fgCss) => {
    const { bg, groups } = paint(el);
    const fgc = parse(fgCss);
    let fg = over(fgc.rgb, fgc.a, bg);
    let back = bg;
    for (let i = groups.length - 1; i >= 0; i--) {
      fg = apply(groups[i].list, fg, groups[i].backdrop);
      back = apply(groups[i].list, back, groups[i].backdrop);
    }
    results.push({ what, text, ratio: ratio(fg, back), fg: fg.map(Math.round), bg: back.map(Math.round) });
  };
  for (const el of document.querySelector(rootSelector).querySelectorAll("*")) {
    if (el.tagName === "SCRIPT" || el.tagName === "OPTION" || !visible(el) || el.disabled) continue;
    const own = Array.from(el.childNodes).filter((n) => n.nodeType === 3).map((n) => n.data).join("").trim();
    if (own !== "") measure(el, name(el), own, getComputedStyle(el).color);
    if ((el.tagName === "INPUT" && !["checkbox", "range", "radio"].includes(el.type)) || el.tagName === "SELECT") {
      if (el.value !== "") {
        measure(el, name(el) + " value", el.tagName === "SELECT" ? el.selectedOptions[0].text : el.value, getComputedStyle(el).color);
      } else if (el.placeholder) {
        measure(el, name(el) + " placeholder", el.placeholder, getComputedStyle(el, "::placeholder").color);
      }
    }
  }
  return results;
}

// The boxes of every text inside the given containers: each text node's box (from a range over
// it) with the box of the element holding it, and each container's own box and scroll widths.
export function measureLayout(selectors) {
  const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
  return selectors.map((selector) => {
    const root = document.querySelector(selector);
    const texts = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.data.trim() === "") continue;
      const holder = n.parentElement;
      const style = getComputedStyle(holder);
      if (holder.getClientRects().length === 0 || style.visibility !== "visible") continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const r = range.getBoundingClientRect();
      if (r.bottom <= 0 || r.top >= innerHeight) continue; // scrolled out of the window
      texts.push({
        text: n.data,
        holder: holder.id || holder.tagName.toLowerCase(),
        box: box(r),
        holderBox: box(holder.getBoundingClientRect()),
        overflows: holder.scrollWidth > holder.clientWidth,
      });
    }
    const r = root.getBoundingClientRect();
    return { selector, box: box(r), scrollWidth: root.scrollWidth, clientWidth: root.clientWidth, texts };
  });
}

// The faults in what measureLayout found (run in the test, not in the page): a container that
// scrolls sideways or runs past a window `width` px wide (give or take `slack`), a text that
// overflows or sticks out of its holder or container, two texts that overprint each other.
export function layoutFaults(measured, width, slack = 0) {
  const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  const faults = [];
  for (const { selector, box, scrollWidth, clientWidth, texts } of measured) {
    if (scrollWidth > clientWidth) faults.push(`${selector} scrolls sideways (${scrollWidth} > ${clientWidth})`);
    if (box.right > width + slack) faults.push(`${selector} runs past the window`);
    for (const t of texts) {
      if (t.overflows) faults.push(`${selector}: "${t.text}" overflows its ${t.holder}`);
      if (!inside(t.box, t.holderBox)) faults.push(`${selector}: "${t.text}" sticks out of its ${t.holder}`);
      if (!inside(t.box, { ...box, top: -Infinity, bottom: Infinity })) faults.push(`${selector}: "${t.text}" sticks out sideways`);
    }
    for (let i = 0; i < texts.length; i++) {
      for (let j = i + 1; j < texts.length; j++) {
        if (overlap(texts[i].box, texts[j].box)) faults.push(`${selector}: "${texts[i].text}" overprints "${texts[j].text}"`);
      }
    }
  }
  return faults;
}
