// What the real window shows, read the way a user reads it, for the window tests.

// What the window shows, read in one go.
export function view(app) {
  return app.exec(`
    const $ = (id) => document.getElementById(id);
    const rows = [...document.querySelectorAll("#book-body tr")];
    return {
      dot: $("status-dot").className,
      text: $("status-text").textContent,
      title: $("status-text").title,
      // The status text is shown whole, not cut with an ellipsis on either of its lines.
      whole: $("status-text").scrollWidth <= $("status-text").clientWidth &&
        $("status-text").scrollHeight <= $("status-text").clientHeight,
      stale: $("main-content").classList.contains("stale"),
      footer: $("feed-health").textContent,
      rows: rows.length,
      colours: [...new Set(rows.map((r) => r.className))].sort(),
      // Rows drawn before markRows(); a fresh connection draws none of them.
      marked: [...document.querySelectorAll("#book-body tr, #tas-body tr")].filter((r) => r.__marked).length,
      tape: document.querySelectorAll("#tas-body tr").length,
      bid: $("tob-bid").textContent,
      ask: $("tob-ask").textContent,
      spread: $("tob-spread").textContent,
      company: $("company-info").textContent,
      stats: [...document.querySelectorAll("#stats-bar .stat-value, #volume-bar .stat-value")].map((e) => e.textContent),
      updates: $("update-count").textContent,
      button: $("connect-btn").textContent,
      // The depth feed's own warning, when it shows one.
      depthStatus: $("depth-status-bar").classList.contains("hidden") ? "" : $("depth-status-bar").textContent,
    };`);
}

export const markRows = (app) => app.exec(`
  for (const r of document.querySelectorAll("#book-body tr, #tas-body tr")) r.__marked = true;
  return null;`);

export const tail = (app) => app.output.join("").split("\n").slice(-30).join("\n");

// Polls the window until `predicate` holds for what it shows; every view seen on the way goes
// to `seen`. A timeout tells the last view and the program's last log lines.
export async function waitView(app, predicate, what, timeoutMs = 20000, seen = []) {
  let last;
  try {
    return await app.waitFor(async () => {
      last = await view(app);
      seen.push(last);
      return predicate(last) ? last : null;
    }, what, timeoutMs);
  } catch (e) {
    throw new Error(`${e.message}\nlast view: ${JSON.stringify(last)}\n${tail(app)}`);
  }
}

// A live book in a green, undimmed window. The status text is checked where it is the point.
export const flowing = (v) => v.dot === "connected" && !v.stale && v.rows > 0 && v.bid !== "--";

