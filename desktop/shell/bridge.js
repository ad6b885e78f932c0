// Installed by the shell before the page's scripts run: the page's only way to the backend.
(() => {
  "use strict";
  const handler = window.webkit.messageHandlers.tessel;
  const listeners = new Map();
  const batchListeners = new Set();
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
    // Calls fn({ events, oldest }) once the events of a batch have all been handled: `oldest` is
    // the arrival of its oldest event (ms since the Unix epoch) in the program.
    onBatch(fn) {
      batchListeners.add(fn);
      return () => batchListeners.delete(fn);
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
  // The shell sends at most one batch a frame: [[name, payload], ...] in the order they came.
  const dispatchBatch = (events, oldest) => {
    for (const [name, payload] of events) dispatch(name, payload);
    for (const fn of batchListeners) {
      try {
        fn({ events: events.length, oldest });
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__TESSEL__", { value: bridge });
  // One event on its own is a batch of one.
  Object.defineProperty(window, "__tesselDispatch", {
    value: (name, payload) => dispatchBatch([[name, payload]], Date.now()),
  });
  Object.defineProperty(window, "__tesselDispatchBatch", { value: dispatchBatch });
})();
