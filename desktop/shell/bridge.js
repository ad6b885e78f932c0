// Installed by the shell before the page's scripts run: the page's only way to the backend.
(() => {
  "use strict";
  const handler = window.webkit.messageHandlers.tessel;
  const listeners = new Map();
  const bridge = Object.freeze({
    // Resolves with the command's JSON result or rejects with its error text.
    invoke(name, args) {
      return handler.postMessage({ cmd: String(name), args: args === undefined ? {} : args });
    },
    // Calls handler({ event, payload }) for every event of that name; returns an unlisten function.
    listen(name, fn) {
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key).add(fn);
      return Promise.resolve(() => listeners.get(key).delete(fn));
    },
  });
  const dispatch = (name, payload) => {
    for (const fn of listeners.get(name) || []) {
      try {
        fn({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__TESSEL__", { value: bridge });
  Object.defineProperty(window, "__tesselDispatch", { value: dispatch });
})();
