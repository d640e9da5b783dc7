// window.pxlBridge for the browser tests: commands and events go to the test bridge program over
// loopback (the page is served by it, so same origin); window operations are only recorded.
// Injected with Playwright's addInitScript before the page's own scripts run.
(function () {
  if (window.pxlBridge) return;
  const handlers = new Map();
  const windowOps = [];
  const backgrounds = [];

  function deliver(name, payload) {
    const list = handlers.get(name) || [];
    for (const h of list.slice()) h(payload);
  }

  let markConnected;
  const connected = new Promise((resolve) => {
    markConnected = resolve;
  });
  const source = new EventSource('/events');
  source.onopen = () => markConnected(true);
  source.onmessage = (m) => {
    let payload;
    try {
      payload = JSON.parse(m.data);
    } catch (e) {
      return;
    }
    deliver('pxl', payload);
  };

  window.pxlBridge = {
    invoke(name, args) {
      return fetch('/invoke/' + encodeURIComponent(name), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args || {}),
      })
        .then((r) => r.json())
        .then((reply) => {
          if (reply && reply.ok) return reply.value;
          throw reply && typeof reply.error === 'string' ? reply.error : 'The command failed.';
        });
    },
    listen(name, handler) {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
    },
    minimize() {
      windowOps.push('minimize');
    },
    toggleMaximize() {
      windowOps.push('toggleMaximize');
    },
    close() {
      windowOps.push('close');
    },
    quit() {
      windowOps.push('quit');
    },
    startDragging() {
      windowOps.push('startDragging');
    },
    setBackground(colour) {
      backgrounds.push(colour);
    },
  };

  // What a test may do in the page: fire the shell's own events, push a synthetic channel event,
  // read the recorded window operations.
  // Every toast the page shows, in order, so a test can see one after it has left.
  const toasts = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n instanceof Element && n.classList.contains('toast')) toasts.push(n.textContent.trim());
      }
    }
  }).observe(document, { childList: true, subtree: true });

  window.__pxlHarness = {
    toasts,
    connected,
    windowOps,
    backgrounds,
    fire: deliver,
    listening: (name) => (handlers.get(name) || []).length > 0,
  };
})();
