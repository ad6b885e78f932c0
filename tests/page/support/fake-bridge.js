// A stand-in for the shell's bridge, installed as window.__TESSEL__ before the page's scripts run,
// both in jsdom and in Chromium (page.addInitScript). It must stay self-contained: its source is
// shipped into the page as text.
//
// config: { results: { command: value }, errors: { command: "text" }, hold: ["command", ...] }
// Held commands stay pending until the test calls __fakeBridge.release(name).
export function installFakeBridge(config) {
  const results = Object.assign({}, config && config.results);
  const errors = Object.assign({}, config && config.errors);
  const held = new Set((config && config.hold) || []);
  const calls = [];
  const log = [];
  const listeners = new Map();
  const batchListeners = new Set();
  const waiting = [];
  const settle = (name, resolve, reject) => {
    if (Object.prototype.hasOwnProperty.call(errors, name)) reject(new Error(errors[name]));
    else resolve(Object.prototype.hasOwnProperty.call(results, name) ? results[name] : null);
  };
  window.__TESSEL__ = Object.freeze({
    invoke(name, args) {
      log.push("invoke " + name);
      calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      return new Promise((resolve, reject) => {
        if (held.has(name)) waiting.push({ name, go: () => settle(name, resolve, reject) });
        else settle(name, resolve, reject);
      });
    },
    listen(name, handler) {
      log.push("listen " + name);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
    onBatch(fn) {
      batchListeners.add(fn);
      return () => batchListeners.delete(fn);
    },
  });
  // Payloads travel as JSON, as they do from the backend; every event ends its own batch unless
  // it comes in one of fireBatch's.
  const deliver = (events) => {
    for (const [name, payload] of events) {
      const copy = payload === undefined ? null : JSON.parse(JSON.stringify(payload));
      for (const handler of listeners.get(name) || []) handler({ event: name, payload: copy });
    }
    for (const fn of batchListeners) fn({ events: events.length, oldest: Date.now() });
  };
  window.__fakeBridge = {
    calls,
    results,
    errors,
    held,
    log,
    // The page's own handlers, for timing them without the JSON copy of fire().
    handlers: (name) => Array.from(listeners.get(name) || []),
    fire(name, payload) {
      deliver([[name, payload]]);
    },
    // [[name, payload], ...] as the shell sends one frame's events.
    fireBatch(events) {
      deliver(events);
    },
    release(name) {
      held.delete(name);
      for (let i = 0; i < waiting.length; ) {
        if (waiting[i].name === name) waiting.splice(i, 1)[0].go();
        else i++;
      }
    },
  };
}
