"use strict";

// The shell injects its bridge (`invoke` and `listen`) as this one global before any page script
// runs; the page reaches nothing else of the shell. Whatever comes back through it is written into
// the page with textContent, never as HTML.
(function () {
    const bridge = window.__TESSEL__;
    if (!bridge || typeof bridge.invoke !== "function" || typeof bridge.listen !== "function") {
        console.error("page bridge missing: the backend cannot be reached");
    }
})();
