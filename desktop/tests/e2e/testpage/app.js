// The stand-in page's script: subscribes like the real page, asks for the state, records events.
(function () {
  const log = (text) => {
    const li = document.createElement('li');
    li.textContent = text;
    document.getElementById('log').appendChild(li);
  };
  window.pxlBridge.listen('pxl', (p) => { window.seen.pxl.push(p); log('event ' + p.type); });
  for (const name of ['drag-enter', 'drag-leave', 'drag-drop']) {
    window.pxlBridge.listen(name, (p) => { window.seen.drops.push({ name, payload: p }); log(name); });
  }
  document.getElementById('bar').addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.target.id !== 'close') window.pxlBridge.startDragging();
  });
  document.getElementById('close').addEventListener('click', () => window.pxlBridge.close());
  window.pxlBridge.invoke('get_state').then((s) => {
    window.seen.state = s;
    document.getElementById('state').textContent = s.app + ' ' + s.version + ' by ' + s.developer;
  }, (e) => { window.seen.stateError = e; });
})();
