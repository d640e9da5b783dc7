// Pictrel's page script: the window frame, the Convert, History and Settings pages, the format
// picker, the custom size dialog, toasts and themes. It only renders and sends commands.
//
// The desktop bridge. The shell defines `window.pxlBridge` before any page script runs:
//
//   invoke(name, args)        -> Promise. `name` is a command ("get_state", "probe_files", ...),
//                                `args` a plain object of its arguments ({} when it has none).
//                                Resolves with the command's JSON value (null for no result);
//                                rejects with the command's failure text (a string), shown as is.
//   listen(eventName, handler) Registers `handler(payload)`; returns nothing the page relies on.
//                                "pxl"        the back end's event channel; payload is the event
//                                             object ({type: "done", id: 3, ...}).
//                                "drag-enter" files are dragged over the window; payload unused.
//                                "drag-leave" the drag left the window or was abandoned.
//                                "drag-drop"  files were dropped; payload {paths: ["/a.png", ...]}
//                                             with the real paths of the dropped files/folders.
//                                "window"     the window: {type: "close-request"} (quit while
//                                             converting? answer with quit()), {type: "maximized",
//                                             maximized: true|false}.
//   minimize()                 Minimise the window.
//   toggleMaximize()           Maximise, or restore when maximised.
//   close()                    Close the window (ends the program). While images convert the shell
//                                asks the page first: "window" event {type: "close-request"}.
//   quit()                     End the program now (the user agreed to stop what converts).
//   startDragging()            Start moving the window; called on a primary-button mousedown
//                                in an element marked data-drag-region.
//   setBackground(colour)      (optional) The page's background colour as CSS text; the window
//                                shows it under the page while it draws or grows.
//   rendering                  (optional) "software" when the window draws without a graphics
//                                card; the head script then keeps the decorations still.
//   theme                      (optional) The settings' theme choice when the window opened,
//                                painted by the head script when local storage has no copy.
//
// Without a bridge (a plain browser) every command rejects and nothing else happens.
'use strict';

(function () {
  // ---------- Bridge ----------
  const NO_BRIDGE = 'The desktop bridge is not available.';
  const bridge = window.pxlBridge || {
    invoke: () => Promise.reject(NO_BRIDGE),
    listen: () => {},
    minimize: () => {},
    toggleMaximize: () => {},
    close: () => {},
    quit: () => {},
    startDragging: () => {},
  };

  function call(name, args) {
    try {
      return Promise.resolve(bridge.invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function listen(name, handler) {
    try {
      bridge.listen(name, (payload) => {
        try {
          handler(payload);
        } catch (e) {
          console.warn('event handler failed', e);
        }
      });
    } catch (e) {
      console.warn('cannot listen to ' + name, e);
    }
  }

  // Windows paths compare without case; other systems' file names are case-sensitive.
  const ON_WINDOWS = /win/i.test(navigator.platform || navigator.userAgent || '');
  const pathKey = (p) => (ON_WINDOWS ? String(p).toLowerCase() : String(p));

  // ---------- Page-wide state ----------
  const state = { settings: {}, formats: [], engine_ready: false, engine: null, site: '', version: '' };
  // The last engine failure ({error, hint}) while no engine is installed; null otherwise.
  let engineFailure = null;
  // Installed by the package manager and the system's ImageMagick is missing: nothing is
  // downloaded, and every place that needs it says ENGINE_MISSING_TEXT.
  let engineMissing = false;
  const files = new Map();
  let running = false;
  // The running batch: its items and when it started (the overall progress and time left).
  const batch = { ids: new Set(), started: 0 };
  // A batch's events may overtake the answer of `convert`; these keep them from being undone.
  let convertInFlight = false;
  let batchDoneEarly = false;
  const touchedInFlight = new Set();

  const $ = (id) => document.getElementById(id);

  // ---------- Shared helpers ----------
  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(v) {
    if (v === null || v === undefined) return '';
    return String(v).replace(/[&<>"']/g, (c) => ESC[c]);
  }

  function sizeText(bytes) {
    const b = Number(bytes);
    if (!b || !isFinite(b)) return '';
    if (b < 1024) return b + (b === 1 ? ' byte' : ' bytes');
    if (b < 1048576) return (b / 1024).toFixed(0) + ' KB';
    if (b < 1073741824) return (b / 1048576).toFixed(1) + ' MB';
    return (b / 1073741824).toFixed(2) + ' GB';
  }

  // Paths arrive as the back end's wire texts: a byte of a file name that is not UTF-8 is a
  // private-use character there (so the text leads back to the very file). Shown, it reads as
  // the replacement character; the text itself is what goes back to the back end.
  const shown = (p) => String(p ?? '').replace(/[\u{10FF00}-\u{10FFFF}]/gu, '\uFFFD');

  function baseName(p) {
    const s = shown(p);
    const cut = Math.max(s.lastIndexOf('\\'), s.lastIndexOf('/'));
    return cut >= 0 ? s.slice(cut + 1) : s;
  }

  const icon = (name) => `<svg class="i" aria-hidden="true"><use href="#i-${name}"/></svg>`;

  function toast(text, kind) {
    const el = document.createElement('div');
    el.className = 'toast ' + (kind || 'info');
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    const sign = kind === 'error' ? '⚠️' : kind === 'success' ? '✅' : 'ℹ️';
    el.innerHTML = `<span class="toast-icon" aria-hidden="true">${sign}</span><span class="toast-text">${esc(text)}</span>`;
    $('toasts').appendChild(el);
    setTimeout(() => {
      el.classList.add('out');
      setTimeout(() => el.remove(), 300);
    }, 4500);
  }

  // ---------- Pages ----------
  const PAGES = ['home', 'history', 'settings'];

  function go(page) {
    if (!PAGES.includes(page)) return;
    document.querySelectorAll('.nav-btn[data-page]').forEach((b) => {
      const on = b.dataset.page === page;
      b.classList.toggle('active', on);
      if (on) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    });
    PAGES.forEach((p) => {
      $('page-' + p).hidden = p !== page;
    });
    $('main').scrollTop = 0;
    if (page === 'history') loadHistory();
  }

  // ---------- Themes ----------
  const THEME_ORDER = ['light', 'aurora', 'sunset', 'ocean', 'dark', 'system'];
  const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  // The choice on screen. The settings' copy changes only when the back end answers, and a
  // colour-scheme change or a second click may come before that.
  let themeChoice = null;

  function applyTheme(choice) {
    themeChoice = choice;
    const look = choice === 'system' ? (darkQuery && darkQuery.matches ? 'dark' : 'light') : choice;
    document.documentElement.setAttribute('data-theme', look);
    if (typeof bridge.setBackground === 'function') {
      bridge.setBackground(getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
    }
    try {
      window.localStorage.setItem('pxl-theme', choice);
    } catch (e) {
      /* storage is only a head start; the settings hold the choice */
    }
    document.querySelectorAll('.theme-tile').forEach((t) => {
      t.setAttribute('aria-pressed', String(t.dataset.themeChoice === choice));
    });
  }

  async function changeTheme(choice) {
    applyTheme(choice);
    await saveSettings({ theme: choice }); /* on failure the new look stays for this run */
  }

  async function cycleTheme() {
    const current = themeChoice || state.settings.theme || 'light';
    const next = THEME_ORDER[(THEME_ORDER.indexOf(current) + 1) % 5];
    await changeTheme(next);
    toast('Theme: ' + next.charAt(0).toUpperCase() + next.slice(1), 'info');
  }

  function onSchemeChange() {
    if (themeChoice === 'system') applyTheme('system');
  }

  // ---------- Resting decorations ----------
  // Decorative motion costs a composite (or, without a graphics card, a repaint) per frame: it
  // rests while the window is hidden or unfocused and after a while without input.
  const REST_AFTER_MS = 10000;
  let lastInput = 0;
  let restTimer = 0;
  let focused = true;

  function setResting(on) {
    document.documentElement.classList.toggle('resting', on);
  }

  function restLater(ms) {
    restTimer = setTimeout(() => {
      restTimer = 0;
      const left = REST_AFTER_MS - (performance.now() - lastInput);
      if (left > 0) restLater(left);
      else setResting(true);
    }, ms);
  }

  function rest() {
    clearTimeout(restTimer);
    restTimer = 0;
    setResting(true);
  }

  function wake() {
    if (document.hidden || !focused) {
      rest();
      return;
    }
    lastInput = performance.now();
    setResting(false);
    if (!restTimer) restLater(REST_AFTER_MS);
  }

  function bindResting() {
    for (const type of ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart']) {
      window.addEventListener(type, wake, { passive: true, capture: true });
    }
    window.addEventListener('focus', () => {
      focused = true;
      wake();
    });
    window.addEventListener('blur', () => {
      focused = false;
      rest();
    });
    document.addEventListener('visibilitychange', wake);
    focused = document.hasFocus();
    wake();
  }

  // ---------- Thumbnails ----------
  // A thumbnail arrives as a data: URL. The page keeps it once, as a blob the size the tile shows
  // it (48 CSS px at the screen's pixel ratio, cropped to fill), and only rows near the visible
  // part of the list hold a decoded image.
  const TILE_PX = 48;
  const thumbUrls = new Map(); /* queue item id -> blob: URL */
  const thumbsShown = new Set(); /* ids whose row is near the view */
  let thumbObserver = null;

  function dataUrlBlob(url) {
    const comma = url.indexOf(',');
    const type = url.slice(5, url.indexOf(';'));
    const bin = atob(url.slice(comma + 1));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new Blob([bytes], { type });
  }

  async function tileSizedThumb(blob) {
    const bitmap = await createImageBitmap(blob);
    const side = Math.ceil(TILE_PX * (window.devicePixelRatio || 1));
    const scale = side / Math.min(bitmap.width, bitmap.height);
    if (scale >= 1) {
      bitmap.close();
      return blob;
    }
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(bitmap.width * scale));
    canvas.height = Math.max(1, Math.round(bitmap.height * scale));
    const g = canvas.getContext('2d');
    g.imageSmoothingQuality = 'high';
    g.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    bitmap.close();
    const small = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    return small || blob;
  }

  function setThumbUrl(id, url) {
    const old = thumbUrls.get(id);
    thumbUrls.set(id, url);
    if (old) URL.revokeObjectURL(old);
    const img = thumbImg(id);
    if (img && thumbsShown.has(id)) img.src = url;
  }

  // Takes the item's data: URL off it (so the text is not kept) and files its blob.
  function adoptThumb(item) {
    const url = item.thumb;
    delete item.thumb;
    if (typeof url !== 'string' || !url.startsWith('data:image/')) return;
    let blob;
    try {
      blob = dataUrlBlob(url);
    } catch (e) {
      return;
    }
    // Only the tile-sized image is ever shown (and decoded); the row shows its icon meanwhile.
    const show = (b) => {
      if (!files.has(item.id)) return;
      const had = thumbUrls.has(item.id);
      setThumbUrl(item.id, URL.createObjectURL(b));
      if (!had) renderTile(item.id);
    };
    tileSizedThumb(blob).then(show, () => show(blob));
  }

  function forgetThumb(id) {
    const url = thumbUrls.get(id);
    if (url) URL.revokeObjectURL(url);
    thumbUrls.delete(id);
    thumbsShown.delete(id);
  }

  function thumbImg(id) {
    return $('queue').querySelector(`img[data-thumb="${CSS.escape(String(id))}"]`);
  }

  function onThumbsSeen(entries) {
    for (const e of entries) {
      if (!e.target.isConnected) continue;
      const id = Number(e.target.dataset.thumb);
      if (e.isIntersecting) {
        thumbsShown.add(id);
        const url = thumbUrls.get(id);
        if (url && e.target.getAttribute('src') !== url) e.target.src = url;
      } else {
        thumbsShown.delete(id);
        e.target.removeAttribute('src');
      }
    }
  }

  // Watches the rows' images after a render; rows already near the view keep their image.
  function watchThumbs(root) {
    if (!thumbObserver) thumbObserver = new IntersectionObserver(onThumbsSeen, { root: $('main'), rootMargin: '800px 0px' });
    root.querySelectorAll('img[data-thumb]').forEach((img) => thumbObserver.observe(img));
  }

  function removeItem(id) {
    files.delete(id);
    forgetThumb(id);
  }

  // ---------- Adding files ----------
  async function addPaths(paths) {
    if (!Array.isArray(paths) || paths.length === 0) return;
    const slow = setTimeout(() => toast('Reading images…', 'info'), 600);
    let items = [];
    try {
      const got = await call('probe_files', { paths });
      items = Array.isArray(got) ? got : [];
    } catch (e) {
      toast(errText(e), 'error');
    } finally {
      clearTimeout(slow);
    }
    const present = new Set();
    files.forEach((f) => present.add(pathKey(f.path)));
    let good = 0;
    let bad = 0;
    for (const item of items) {
      if (!item || typeof item !== 'object') continue;
      const key = pathKey(item.path);
      if (present.has(key) || files.has(item.id)) continue;
      present.add(key);
      item.status = item.error ? 'error' : item.pending && engineMissing ? 'needs' : 'ready';
      if (item.error) item.unreadable = true;
      files.set(item.id, item);
      adoptThumb(item);
      if (item.error) bad++;
      else good++;
    }
    if (items.length === 0) toast('No images were found there.', 'error');
    else if (bad > 0 && good === 0) toast("These files can't be read as images.", 'error');
    renderQueue();
  }

  async function pickAndAdd(folder) {
    let paths = [];
    try {
      const got = await call('pick_files', { folder });
      paths = Array.isArray(got) ? got : [];
    } catch (e) {
      paths = [];
    }
    await addPaths(paths);
  }

  // ---------- Queue rendering ----------
  function savingPct(f) {
    const src = Number(f.size);
    const out = Number(f.outSize);
    if (!src || !out) return 0;
    return Math.min(99, Math.round((1 - out / src) * 100));
  }

  function detailText(f) {
    if (f.status === 'error') return f.error || '';
    if (f.status === 'done' && f.out) return '→ ' + baseName(f.out);
    const dims = f.w && f.h ? f.w + ' × ' + f.h : '';
    const size = sizeText(f.size);
    const parts = [dims, size].filter(Boolean);
    if (f.status === 'needs') return ENGINE_MISSING_TEXT;
    if (parts.length === 0 && f.pending) return 'Opens once the extra formats are ready';
    return parts.join(' · ');
  }

  function statusHtml(f) {
    switch (f.status) {
      case 'ready':
        return 'Ready';
      case 'needs':
        return 'Needs ImageMagick';
      case 'wait':
        return 'Waiting…';
      case 'work':
        return '<span class="spinner" aria-hidden="true"></span>Converting';
      case 'done': {
        const save = savingPct(f);
        const badge = save > 0 ? `<span class="save-badge">−${save}%</span>` : '';
        return badge + esc('✓ ' + sizeText(f.outSize));
      }
      case 'error':
        return 'Failed';
      case 'cancelled':
        return 'Cancelled';
      default:
        return '';
    }
  }

  function actionButton(act, iconName, label, id, extra) {
    return `<button type="button" class="icon-btn${extra || ''}" data-act="${act}" data-id="${esc(id)}" title="${label}" aria-label="${label}">${icon(iconName)}</button>`;
  }

  function actionsHtml(f) {
    switch (f.status) {
      case 'ready':
      case 'needs':
        return actionButton('remove', 'x', 'Remove', f.id, ' danger');
      case 'wait':
      case 'work':
        return actionButton('cancel', 'stop', 'Cancel', f.id);
      case 'done':
        return actionButton('open', 'eye', 'Open', f.id) + actionButton('folder', 'folder', 'Show in folder', f.id);
      default:
        // A file that cannot be read stays unreadable: only the rows that may succeed offer it again.
        if (f.status === 'error' && (f.unreadable || /\bdamaged\b/i.test(f.error || ''))) return actionButton('remove', 'x', 'Remove', f.id, ' danger');
        return actionButton('retry', 'retry', 'Try again', f.id) + actionButton('remove', 'x', 'Remove', f.id, ' danger');
    }
  }

  function tileHtml(f) {
    const thumb = thumbUrls.get(f.id);
    const src = thumb && thumbsShown.has(f.id) ? ` src="${esc(thumb)}"` : '';
    const pic = thumb ? `<span class="thumb"><img data-thumb="${esc(f.id)}"${src} alt=""></span>` : icon('image');
    const tick = f.status === 'done' && thumb ? `<span class="tick">${icon('check')}</span>` : '';
    return `${pic}<span class="ext">${esc(f.ext || '?')}</span>${tick}`;
  }

  // A thumbnail arrived for a row already shown: only its tile changes.
  function renderTile(id) {
    const f = files.get(id);
    const tile = f && $('queue').querySelector(`.row[data-id="${CSS.escape(String(id))}"] .tile`);
    if (!tile) return;
    tile.innerHTML = tileHtml(f);
    watchThumbs(tile);
  }

  function rowHtml(f) {
    const statusTitle = f.status === 'error' ? ` title="${esc(f.error)}"` : '';
    const bar = f.status === 'work' ? '<div class="progress"><i></i></div>' : '';
    return `<div class="row ${esc(f.status)}" data-id="${esc(f.id)}" tabindex="0" aria-label="${esc(f.name)}">
  <div class="tile">${tileHtml(f)}</div>
  <div class="info"><div class="name" title="${esc(shown(f.path))}">${esc(f.name)}</div><div class="detail">${esc(detailText(f))}</div>${bar}</div>
  <div class="status"${statusTitle}>${statusHtml(f)}</div>
  <div class="actions">${actionsHtml(f)}</div>
</div>`;
  }

  function renderQueue() {
    const queue = $('queue');
    let html = '';
    files.forEach((f) => {
      html += rowHtml(f);
    });
    if (thumbObserver) thumbObserver.disconnect();
    queue.innerHTML = html;
    watchThumbs(queue);
    const empty = files.size === 0;
    queue.hidden = empty;
    $('steps').hidden = !empty;
    $('dropZone').classList.toggle('compact', !empty);
    renderHead();
  }

  function renderRow(id) {
    const f = files.get(id);
    const el = f && $('queue').querySelector(`.row[data-id="${CSS.escape(String(id))}"]`);
    if (!el) {
      renderQueue();
      return;
    }
    const old = el.querySelector('img[data-thumb]');
    if (old && thumbObserver) thumbObserver.unobserve(old);
    const hadFocus = el === document.activeElement;
    el.outerHTML = rowHtml(f);
    const row = $('queue').querySelector(`.row[data-id="${CSS.escape(String(id))}"]`);
    if (row) watchThumbs(row);
    if (row && hadFocus) row.focus();
    renderHead();
  }

  // "about 2 min left": from the pace so far, once something has finished.
  function timeLeft(finished, total) {
    if (!batch.started || finished === 0 || finished >= total) return '';
    const secs = (((performance.now() - batch.started) / 1000) * (total - finished)) / finished;
    if (secs < 60) return 'about ' + Math.max(5, Math.ceil(secs / 5) * 5) + ' s left';
    if (secs < 5400) return 'about ' + Math.round(secs / 60) + ' min left';
    return 'about ' + Math.round(secs / 3600) + ' h left';
  }

  function statText(all) {
    if (all.length === 0) return '';
    const failed = all.filter((f) => f.status === 'error').length;
    if (running && batch.ids.size) {
      let converted = 0;
      let finished = 0;
      let failedNow = 0;
      batch.ids.forEach((id) => {
        const f = files.get(id);
        if (!f || f.status === 'done' || f.status === 'error' || f.status === 'cancelled') finished++;
        if (f && f.status === 'done') converted++;
        if (f && f.status === 'error') failedNow++;
      });
      const parts = [converted + ' of ' + batch.ids.size + ' converted'];
      if (failedNow) parts.push(failedNow + ' failed');
      const left = timeLeft(finished, batch.ids.size);
      if (left) parts.push(left);
      return parts.join(' · ');
    }
    let stat = all.length + (all.length === 1 ? ' image' : ' images');
    const total = all.reduce((n, f) => n + (Number(f.size) || 0), 0);
    if (total) stat += ' · ' + sizeText(total);
    const done = all.filter((f) => f.status === 'done').length;
    if (done) stat += ' · ' + done + ' done';
    if (failed) stat += ' · ' + failed + ' failed';
    return stat;
  }

  function renderHead() {
    const all = [...files.values()];
    $('stat').textContent = statText(all);
    $('clearDoneBtn').hidden = running || !all.some((f) => f.status === 'done');
    $('clearAllBtn').hidden = running || all.length === 0;

    const btn = $('convertBtn');
    if (running) {
      btn.disabled = false;
      $('convertLabel').textContent = 'Stop all';
      $('convertIcon').setAttribute('href', '#i-stop');
      return;
    }
    const ready = all.filter((f) => f.status === 'ready' || f.status === 'cancelled').length;
    btn.disabled = ready === 0;
    $('convertLabel').textContent = ready > 1 ? 'Convert ' + ready + ' images' : 'Convert';
    $('convertIcon').setAttribute('href', '#i-play');
  }

  // ---------- Converting ----------
  async function pressConvert() {
    if (running) {
      const ids = [...files.values()].filter((f) => f.status === 'wait' || f.status === 'work').map((f) => f.id);
      try {
        await call('cancel', { ids });
      } catch (e) {
        /* nothing to show: the rows keep their state */
      }
      return;
    }
    if (convertInFlight) return;
    const chosen = [...files.values()].filter((f) => f.status === 'ready' || f.status === 'cancelled');
    if (chosen.length === 0) return;
    convertInFlight = true;
    batchDoneEarly = false;
    touchedInFlight.clear();
    try {
      await call('convert', { items: chosen.map((f) => ({ id: f.id, path: f.path })) });
    } catch (e) {
      convertInFlight = false;
      const text = errText(e);
      if (text === 'engine' && engineMissing) {
        toast(ENGINE_MISSING_TEXT, 'error');
      } else if (text === 'engine' && engineFailure) {
        toast(currentFormat().name + ' needs the extra formats, which are not installed.' + (engineFailure.hint ? ' ' + engineFailure.hint : ''), 'error');
      } else if (text === 'engine') {
        toast(currentFormat().name + ' needs the extra formats, which are still downloading — try again in a moment.', 'error');
      } else {
        toast(text, 'error');
      }
      return;
    }
    convertInFlight = false;
    running = true;
    batch.ids = new Set(chosen.map((f) => f.id));
    batch.started = performance.now();
    for (const f of chosen) {
      if (!files.has(f.id) || touchedInFlight.has(f.id)) continue;
      f.status = 'wait';
      delete f.error;
    }
    renderQueue();
    if (batchDoneEarly) batchDone();
  }

  function batchDone() {
    running = false;
    batch.ids = new Set();
    batch.started = 0;
    const all = [...files.values()];
    const done = all.filter((f) => f.status === 'done').length;
    const failed = all.filter((f) => f.status === 'error').length;
    if (failed) toast('Finished: ' + done + ' converted, ' + failed + ' failed.', 'error');
    else if (done) toast('All done — ' + done + ' image' + (done === 1 ? '' : 's') + ' converted.', 'success');
    renderHead();
  }

  function onItemEvent(ev) {
    const f = files.get(ev.id);
    if (!f) return;
    if (convertInFlight) touchedInFlight.add(ev.id);
    if (ev.type === 'start') {
      f.status = 'work';
      f.out = ev.out;
    } else if (ev.type === 'done') {
      f.status = 'done';
      f.out = ev.out;
      f.outSize = ev.size;
    } else if (ev.type === 'error') {
      f.status = 'error';
      f.error = fileErrorText(ev.error);
    } else {
      f.status = 'cancelled';
    }
    renderRow(ev.id);
  }

  // "engine" is a code word of the back end: the file needs the extra formats, which are missing.
  function fileErrorText(text) {
    if (text !== 'engine') return text;
    if (engineMissing) return ENGINE_MISSING_TEXT;
    const hint = engineFailure && engineFailure.hint ? ' ' + engineFailure.hint : '';
    return 'This file needs the extra formats, which are not installed yet.' + hint;
  }

  // Opens a path with the desktop; a path that is gone says so.
  function openPath(args) {
    call('open_path', args).catch((e) => toast(errText(e), 'error'));
  }

  async function rowAction(act, id) {
    const f = files.get(id);
    if (!f) return;
    if (act === 'remove') {
      removeItem(id);
      renderQueue();
    } else if (act === 'cancel') {
      call('cancel', { ids: [id] }).catch(() => {});
    } else if (act === 'open') {
      openPath({ path: f.out, select: false, play: true });
    } else if (act === 'folder') {
      openPath({ path: f.out, select: true });
    } else if (act === 'retry') {
      f.status = 'ready';
      delete f.error;
      renderRow(id);
    }
  }

  function clearFinished() {
    files.forEach((f, id) => {
      if (f.status === 'done') removeItem(id);
    });
    renderQueue();
  }

  function clearAll() {
    if (running) return;
    [...files.keys()].forEach(removeItem);
    renderQueue();
  }

  // ---------- Output bar ----------
  function currentFormat() {
    return state.formats.find((f) => f.id === state.settings.format) || state.formats[0] || { id: '', name: '', ext: '' };
  }

  const SIZE_PRESETS = [
    ['none', { resize: 'none' }],
    ['p75', { resize: 'percent', resize_pct: 75 }],
    ['p50', { resize: 'percent', resize_pct: 50 }],
    ['p25', { resize: 'percent', resize_pct: 25 }],
    ['m3840', { resize: 'max', resize_max: 3840 }],
    ['m1920', { resize: 'max', resize_max: 1920 }],
    ['m1280', { resize: 'max', resize_max: 1280 }],
    ['m800', { resize: 'max', resize_max: 800 }],
  ];

  function presetMatches(patch, s) {
    return Object.keys(patch).every((k) => s[k] === patch[k]);
  }

  function qualityLabel(formatId, q) {
    return formatId === 'webp' && Number(q) === 100 ? 'Lossless' : String(q);
  }

  function paintSlider(slider) {
    const min = Number(slider.min);
    const max = Number(slider.max);
    const pct = ((Number(slider.value) - min) / (max - min)) * 100;
    slider.style.setProperty('--fill', pct + '%');
  }

  function renderOutputBar() {
    if (state.formats.length === 0) return;
    const s = state.settings;
    const fmt = currentFormat();
    $('fmtBadge').textContent = String(fmt.ext || '').toUpperCase();
    $('fmtName').textContent = fmt.name || '';
    $('fmtDesc').textContent = (fmt.desc || '') + (fmt.ready ? '' : ' · downloading…');
    $('formatBtn').title = (fmt.name || '') + ' — ' + (fmt.desc || '');
    $('formatBtn').setAttribute('aria-label', 'Convert to: ' + (fmt.name || ''));

    $('qualityOpt').hidden = !fmt.lossy;
    $('losslessOpt').hidden = !!fmt.lossy;
    const slider = $('quality');
    if (s.quality !== undefined) slider.value = s.quality;
    $('qualityVal').textContent = qualityLabel(fmt.id, slider.value);
    paintSlider(slider);

    const match = SIZE_PRESETS.find(([, patch]) => presetMatches(patch, s));
    const custom = $('sizeCustom');
    const value = match ? match[0] : 'custom';
    custom.textContent = match ? 'Custom…' : s.resize === 'percent' ? 'Custom: ' + s.resize_pct + '%' : 'Custom: max ' + s.resize_max + ' px';
    $('sizeBtn').dataset.value = value;
    $('sizeMenu').querySelectorAll('[role="option"]').forEach((o) => o.setAttribute('aria-selected', String(o.dataset.size === value)));
    $('sizeText').textContent = $('sizeMenu').querySelector(`[data-size="${value}"]`).textContent;

    const chip = $('saveChip');
    if (s.save_mode === 'same') {
      $('saveText').textContent = 'Next to each image';
      chip.title = 'Saved next to each original';
    } else {
      const parts = shown(s.folder).split(/[\\/]/).filter((p) => p !== '');
      $('saveText').textContent = parts.slice(-2).join(ON_WINDOWS ? '\\' : '/');
      chip.title = shown(s.folder);
    }
    chip.setAttribute('aria-label', 'Save to: ' + $('saveText').textContent);
  }

  // Answers can arrive after the user has already made a newer choice; only the answer to the
  // latest save is drawn, so an older record never puts back a value the user just changed.
  let saveSeq = 0;

  // Resolves true when this save's answer is the latest one and was taken into the page.
  async function saveSettings(patch) {
    const seq = ++saveSeq;
    try {
      const saved = await call('save_settings', { patch });
      if (seq !== saveSeq) return false;
      state.settings = saved;
      return true;
    } catch (e) {
      return seq === saveSeq; /* the page keeps what it showed */
    }
  }

  async function saveAndRedrawBar(patch) {
    if (await saveSettings(patch)) renderOutputBar();
  }

  // ---------- Overlays: shared focus handling ----------
  let overlayReturnFocus = null;

  function openOverlay(el, focusEl) {
    overlayReturnFocus = document.activeElement;
    el.hidden = false;
    if (focusEl) focusEl.focus();
  }

  function closeOverlay(el) {
    if (el.hidden) return;
    el.hidden = true;
    if (overlayReturnFocus && document.contains(overlayReturnFocus)) overlayReturnFocus.focus();
    overlayReturnFocus = null;
  }

  // ---------- Questions, in the page's own dialog ----------
  const ASK_QUIT = { title: 'Quit while converting?', text: 'Images are still converting. Quit anyway?', yes: 'Stop and quit', no: 'Keep converting' };
  const ASK_RESTART = { title: 'Restart to update?', text: 'Images are still converting. Restart anyway?', yes: 'Stop and restart', no: 'Keep converting' };
  const ASK_CLEAR = { title: 'Clear history?', text: 'Clear the whole history? (Your files are not deleted.)', yes: 'Clear history', no: 'Cancel' };
  let askResolve = null;

  // Resolves true when the user agrees. One question at a time: a second one while the first is
  // open is declined. The agreeing button has the focus, so Enter confirms; Escape declines.
  function ask(q) {
    if (askResolve) return Promise.resolve(false);
    closeSizeMenu(false);
    for (const id of ['picker', 'sizeDialog', 'helpDialog']) closeOverlay($(id));
    $('askTitle').textContent = q.title;
    $('askText').textContent = q.text;
    $('askYes').textContent = q.yes;
    $('askNo').textContent = q.no;
    openOverlay($('askDialog'), $('askYes'));
    return new Promise((resolve) => {
      askResolve = resolve;
    });
  }

  function answerAsk(yes) {
    const resolve = askResolve;
    if (!resolve) return;
    askResolve = null;
    closeOverlay($('askDialog'));
    resolve(yes);
  }

  // Every way to close comes here (button, Ctrl+Q, Ctrl+W, the window manager through the shell).
  async function closeWindow(fromShell) {
    if (!running) {
      if (fromShell) bridge.quit();
      else bridge.close();
      return;
    }
    if (await ask(ASK_QUIT)) bridge.quit();
  }

  function onWindowEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    if (ev.type === 'close-request') closeWindow(true);
    else if (ev.type === 'maximized') showMaximized(ev.maximized === true);
  }

  function showMaximized(on) {
    $('winMaxIcon').setAttribute('href', on ? '#i-restore' : '#i-max');
    const name = on ? 'Restore' : 'Maximize';
    $('winMax').title = name;
    $('winMax').setAttribute('aria-label', name);
  }

  // ---------- Help ----------
  function openHelp() {
    closeSizeMenu(false);
    openOverlay($('helpDialog'), $('helpClose'));
  }

  // ---------- Format picker ----------
  function renderPicker() {
    const groups = [];
    const byGroup = new Map();
    for (const f of state.formats) {
      if (!byGroup.has(f.group)) {
        byGroup.set(f.group, []);
        groups.push(f.group);
      }
      byGroup.get(f.group).push(f);
    }
    const current = currentFormat().id;
    let html = '';
    for (const g of groups) {
      html += `<h3 class="group-title">${g === 'Popular' ? 'Popular formats' : 'More formats'}</h3><div class="fmt-grid">`;
      for (const f of byGroup.get(g)) {
        const cls = (f.id === current ? ' current' : '') + (f.ready ? '' : ' dim');
        const tip = f.ready ? '' : ` title="${esc(engineMissing ? ENGINE_MISSING_TEXT : 'Available once the extra formats finish downloading')}"`;
        const mark = f.ready || engineMissing ? '' : '<span class="hourglass" aria-hidden="true">⏳</span>';
        html += `<button type="button" class="fmt-tile${cls}" data-format="${esc(f.id)}"${tip} aria-pressed="${f.id === current}">
  <span class="t-badge">${esc(String(f.ext || '').toUpperCase())}</span><b>${esc(f.name)}</b><small>${esc(f.desc)}</small>${mark}
</button>`;
      }
      html += '</div>';
    }
    $('pickerGrid').innerHTML = html;
  }

  function openPicker() {
    renderPicker();
    const picker = $('picker');
    openOverlay(picker, null);
    const current = picker.querySelector('.fmt-tile.current') || $('pickerClose');
    current.focus();
  }

  async function chooseFormat(id) {
    closeOverlay($('picker'));
    await saveAndRedrawBar({ format: id });
  }

  // ---------- Size menu ----------
  function sizeOptions() {
    return [...$('sizeMenu').querySelectorAll('[role="option"]')];
  }

  function openSizeMenu() {
    const menu = $('sizeMenu');
    menu.hidden = false;
    $('sizeBtn').setAttribute('aria-expanded', 'true');
    const current = menu.querySelector('[aria-selected="true"]') || sizeOptions()[0];
    current.focus();
  }

  function closeSizeMenu(focusButton) {
    const menu = $('sizeMenu');
    if (menu.hidden) return;
    menu.hidden = true;
    $('sizeBtn').setAttribute('aria-expanded', 'false');
    if (focusButton) $('sizeBtn').focus();
  }

  function chooseSize(value) {
    closeSizeMenu(true);
    if (value === 'custom') {
      openSizeDialog();
      return;
    }
    const preset = SIZE_PRESETS.find(([key]) => key === value);
    if (preset) saveAndRedrawBar(preset[1]);
  }

  function onSizeMenuKey(e) {
    const options = sizeOptions();
    const at = options.indexOf(document.activeElement);
    let next = -1;
    if (e.key === 'ArrowDown') next = Math.min(options.length - 1, at + 1);
    else if (e.key === 'ArrowUp') next = Math.max(0, at - 1);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = options.length - 1;
    else if (e.key === 'Tab') closeSizeMenu(false);
    if (next >= 0) {
      e.preventDefault();
      options[next].focus();
    }
  }

  // ---------- Custom size dialog ----------
  let sizeUnit = 'max';

  function setSizeUnit(unit) {
    sizeUnit = unit;
    $('sizeSwitch').querySelectorAll('button').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.unit === unit)));
  }

  function openSizeDialog() {
    const s = state.settings;
    setSizeUnit(s.resize === 'percent' ? 'percent' : 'max');
    const input = $('sizeInput');
    input.value = sizeUnit === 'percent' ? (s.resize_pct ?? 50) : (s.resize_max ?? 1600);
    openOverlay($('sizeDialog'), input);
    setTimeout(() => input.select(), 50);
  }

  function cancelSizeDialog() {
    closeOverlay($('sizeDialog'));
    renderOutputBar();
  }

  async function applySizeDialog() {
    const n = Math.round(Number($('sizeInput').value));
    if (!isFinite(n) || n < 1) return;
    const patch = sizeUnit === 'percent' ? { resize: 'percent', resize_pct: Math.min(n, 400) } : { resize: 'max', resize_max: Math.max(n, 16) };
    closeOverlay($('sizeDialog'));
    await saveAndRedrawBar(patch);
  }

  // ---------- Engine bar and update banner ----------
  const ENGINE_MISSING_TEXT = 'HEIC, AVIF, PSD, SVG and RAW need ImageMagick: install the imagemagick package, then press Try again.';

  // What the engine in use reads, as it says itself: its best-known formats and how many more.
  function engineReadyText() {
    const e = state.engine;
    const reads = e && Array.isArray(e.reads) ? e.reads.map(String) : [];
    const count = e ? Number(e.read_count) : NaN;
    if (reads.length === 0) return 'Ready — the extra formats are available.';
    const more = isFinite(count) ? count - reads.length : 0;
    return 'Ready — reads ' + reads.join(', ') + (more > 0 ? ' and ' + more + (more === 1 ? ' more format.' : ' more formats.') : '.');
  }
  const ENGINE_ADDING = 'Adding extra formats (HEIC, AVIF, RAW, PSD …)';
  const ENGINE_MISSING = 'Extra formats (HEIC, AVIF, RAW, PSD …) are not installed';
  const ENGINE_SOURCES = { system: 'installed on this computer', download: 'downloaded by Pictrel', PXL_MAGICK: 'named by PXL_MAGICK' };

  // A back-end text as the end of a sentence.
  function sentence(text) {
    const t = String(text || '').trim();
    return /[.!?]$/.test(t) ? t : t + '.';
  }

  // Which engine is in use, under the Settings status: name and version, where it comes from, its path.
  function renderEngineWhich() {
    const el = $('engineWhich');
    const e = state.engine;
    if (!e || typeof e !== 'object') {
      el.hidden = true;
      el.textContent = '';
      return;
    }
    const name = [e.name || 'ImageMagick', e.version].filter(Boolean).join(' ');
    el.textContent = [name, ENGINE_SOURCES[e.source] || e.source, e.path].filter(Boolean).join(' · ');
    el.hidden = false;
  }

  function onEngine(ev) {
    const bar = $('engineBar');
    if (ev.state === 'downloading') {
      engineFailure = null;
      bar.hidden = false;
      bar.classList.remove('failed');
      $('engineTitle').textContent = ENGINE_ADDING;
      $('engineRetry').hidden = true;
      let pct = Number(ev.pct);
      if (!isFinite(pct)) pct = 0;
      pct = Math.max(0, Math.min(100, pct));
      $('engineFill').style.width = pct + '%';
      let text = '';
      if (ev.total) text = Math.floor(pct) + '% · ' + sizeText(ev.got) + ' of ' + sizeText(ev.total) + ' — ';
      $('engineText').textContent = text + 'you can already convert JPG, PNG, WEBP and more.';
      $('engineStatus').textContent = 'Downloading…';
    } else if (ev.state === 'ready') {
      engineFailure = null;
      engineMissing = false;
      bar.hidden = true;
      $('engineAgainBtn').hidden = true;
      if (ev.engine && typeof ev.engine === 'object') state.engine = ev.engine;
      $('engineStatus').textContent = engineReadyText();
      renderEngineWhich();
      const wasReady = state.engine_ready;
      state.engine_ready = true;
      if (!wasReady) reprobePending();
    } else if (ev.state === 'error') {
      // The back end's own reason, and (where it has one) the other way to get the formats.
      engineFailure = { error: String(ev.error || ''), hint: typeof ev.hint === 'string' ? ev.hint : '' };
      bar.hidden = false;
      bar.classList.add('failed');
      $('engineTitle').textContent = ENGINE_MISSING;
      const why = engineFailure.error ? sentence(engineFailure.error) : 'The download failed.';
      const hint = engineFailure.hint ? ' ' + engineFailure.hint : ' Check your internet connection.';
      $('engineText').textContent = why + hint + ' JPG, PNG, WEBP and other common formats still work.';
      $('engineRetry').hidden = false;
      $('engineStatus').textContent = 'Not installed — ' + (engineFailure.error ? sentence(engineFailure.error) : 'the download failed.');
      $('engineAgainBtn').hidden = false;
    } else if (ev.state === 'missing') {
      showEngineMissing();
    }
  }

  // The package manager's ImageMagick is missing: the one sentence, in the bar, in Settings, in
  // the picker and on the rows that need it.
  function showEngineMissing() {
    engineMissing = true;
    engineFailure = null;
    state.engine_ready = false;
    state.engine = null;
    renderEngineWhich();
    const bar = $('engineBar');
    bar.hidden = false;
    bar.classList.add('failed');
    $('engineTitle').textContent = ENGINE_MISSING;
    $('engineText').textContent = ENGINE_MISSING_TEXT;
    $('engineFill').style.width = '0%';
    $('engineRetry').hidden = false;
    $('engineStatus').textContent = ENGINE_MISSING_TEXT;
    $('engineAgainBtn').textContent = 'Try again';
    $('engineAgainBtn').hidden = false;
    let changed = false;
    files.forEach((f) => {
      if (f.pending && f.status === 'ready') {
        f.status = 'needs';
        changed = true;
      }
    });
    if (changed) renderQueue();
  }

  function reprobePending() {
    const paths = [];
    files.forEach((f, id) => {
      if (f.pending) {
        paths.push(f.path);
        removeItem(id);
      }
    });
    if (paths.length === 0) return;
    renderQueue();
    addPaths(paths);
  }

  async function retryEngine() {
    $('engineRetry').hidden = true;
    try {
      const formats = await call('retry_engine', {});
      if (Array.isArray(formats)) state.formats = formats;
      renderOutputBar();
    } catch (e) {
      toast(errText(e), 'error');
    }
  }

  function onUpdateReady(version) {
    $('updateBanner').hidden = false;
    $('updateTitle').textContent = 'Version ' + version + ' is ready';
    $('updateLine').textContent = 'Version ' + version + ' is downloaded — restart to install it.';
  }

  async function installUpdate() {
    if (running && !(await ask(ASK_RESTART))) return;
    try {
      await call('install_update', {});
    } catch (e) {
      /* not shown */
    }
  }

  // ---------- History ----------
  const HISTORY_PAGE = 60;
  const history = { list: [], shown: HISTORY_PAGE, rows: [] };

  async function loadHistory() {
    try {
      const list = await call('history_list', {});
      history.list = Array.isArray(list) ? list : [];
    } catch (e) {
      return;
    }
    history.shown = HISTORY_PAGE;
    renderHistory();
  }

  function historyWhen(at) {
    const d = new Date(Number(at) * 1000);
    if (isNaN(d.getTime())) return '';
    try {
      return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
    } catch (e) {
      return d.toLocaleString();
    }
  }

  function historyRowHtml(e, index) {
    const file = String(e.file || '');
    const dot = file.lastIndexOf('.');
    const ext = dot >= 0 ? file.slice(dot + 1).toUpperCase() : '';
    const line = [e.format, sizeText(e.size)].map((v) => esc(v)).join(' · ') + ' · from ' + esc(baseName(e.src));
    const exists = e.exists === true;
    const actions = exists
      ? actionButton('hopen', 'eye', 'Open', index) + actionButton('hfolder', 'folder', 'Show in folder', index)
      : '';
    return `<div class="h-row${exists ? '' : ' gone'}">
  <div class="h-tile">${esc(ext)}</div>
  <div class="info"><div class="name" title="${esc(shown(file))}">${esc(e.name)}</div><div class="detail">${line}</div></div>
  <div class="h-when">${esc(historyWhen(e.at))}</div>
  <div class="actions">${actions}${actionButton('hremove', 'x', 'Remove from history', index, ' danger')}</div>
</div>`;
  }

  function renderHistory() {
    const q = $('historySearch').value.trim().toLowerCase();
    const filtered = history.list.filter((e) => {
      if (!q) return true;
      const hay = (String(e.name ?? '') + ' ' + String(e.src ?? '') + ' ' + String(e.format ?? '')).toLowerCase();
      return hay.includes(q);
    });
    const empty = history.list.length === 0;
    $('historyEmpty').hidden = !empty;
    const card = $('historyList');
    card.hidden = empty;
    history.rows = filtered.slice(0, history.shown);
    let html = history.rows.map(historyRowHtml).join('');
    const rest = filtered.length - history.rows.length;
    if (rest > 0) html += `<div class="more"><button type="button" class="btn ghost small" data-act="hmore">Show more (${rest})</button></div>`;
    card.innerHTML = html;
  }

  async function historyAction(act, index) {
    if (act === 'hmore') {
      history.shown += 100;
      renderHistory();
      return;
    }
    const e = history.rows[index];
    if (!e) return;
    if (act === 'hopen') {
      openPath({ path: e.file, select: false, play: true });
    } else if (act === 'hfolder') {
      openPath({ path: e.file, select: true });
    } else if (act === 'hremove') {
      try {
        await call('history_remove', { file: e.file });
      } catch (err) {
        return;
      }
      await loadHistory();
    }
  }

  async function clearHistory() {
    if (!(await ask(ASK_CLEAR))) return;
    try {
      await call('history_clear', {});
    } catch (e) {
      return;
    }
    await loadHistory();
  }

  // ---------- Settings ----------
  function renderSettings() {
    const s = state.settings;
    const same = s.save_mode === 'same';
    $('destText').textContent = same ? 'Next to each source file' : shown(s.folder);
    $('changeFolderBtn').hidden = same;
    $('saveSwitch').querySelectorAll('button').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.mode === s.save_mode)));
    $('parallelSwitch').querySelectorAll('button').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.n === String(s.parallel))));
    applyTheme(s.theme || 'light');
    renderOutputBar();
  }

  async function saveFromSettings(patch) {
    if (await saveSettings(patch)) renderSettings();
  }

  async function changeFolder() {
    let folder = null;
    try {
      folder = await call('choose_folder', {});
    } catch (e) {
      return;
    }
    if (typeof folder !== 'string' || folder === '') return;
    await saveFromSettings({ folder, save_mode: 'folder' });
  }

  const PACKAGE_UPDATES_TEXT = 'Your package manager updates Pictrel, with the rest of the system.';

  async function checkUpdate() {
    const btn = $('checkUpdateBtn');
    btn.disabled = true;
    btn.textContent = 'Checking…';
    try {
      const r = (await call('check_update', {})) || {};
      let line;
      if (r.state === 'package') line = PACKAGE_UPDATES_TEXT;
      else if (r.state === 'ready') line = 'Version ' + r.ready + ' is ready — restart to install.';
      else if (r.state === 'latest') line = 'You have the latest version (' + r.current + ').';
      else line = "Couldn't check right now — try again later.";
      $('updateLine').textContent = line;
    } catch (e) {
      /* the line stays as it was */
    } finally {
      btn.disabled = false;
      btn.textContent = 'Check for updates';
    }
  }

  function openSite(suffix) {
    if (!state.site) return;
    call('open_url', { url: state.site + (suffix || '') }).catch(() => {});
  }

  // ---------- Events ----------
  function onEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    switch (ev.type) {
      case 'start':
      case 'done':
      case 'error':
      case 'cancelled':
        onItemEvent(ev);
        break;
      case 'batch_done':
        if (convertInFlight) batchDoneEarly = true;
        else batchDone();
        break;
      case 'add':
        addPaths(ev.paths).then(() => {
          if (ev.auto) pressConvert();
        });
        break;
      case 'formats':
        if (Array.isArray(ev.formats)) state.formats = ev.formats;
        renderOutputBar();
        if (!$('picker').hidden) renderPicker();
        break;
      case 'engine':
        onEngine(ev);
        break;
      case 'damaged':
        onDamaged(ev);
        break;
      case 'too_many_files':
        toast('Only the first ' + Number(ev.limit).toLocaleString('en-US') + ' images were added.', 'info');
        break;
      case 'update':
        if (ev.state === 'ready') onUpdateReady(ev.version);
        break;
      default:
        break;
    }
  }

  // A damaged settings or history file was kept aside; what could be read of it is in use.
  function onDamaged(ev) {
    const kept = ev.kept ? ' The damaged file was kept as ' + baseName(ev.kept) + '.' : '';
    if (ev.file === 'settings.json') toast('Your settings file was damaged, so the default settings are in use.' + kept, 'error');
    else toast('Your history file was damaged; every entry that could be read is kept.' + kept, 'error');
  }

  function showDropOverlay(on) {
    $('dropZone').classList.toggle('dragging', on);
  }

  // ---------- Keyboard ----------
  function openDialog() {
    for (const id of ['askDialog', 'sizeDialog', 'helpDialog', 'picker']) {
      if (!$(id).hidden) return $(id);
    }
    return null;
  }

  // Delete on a focused row: it leaves the list (a row still converting is left alone), and the
  // focus moves to the next row so several can go in a row.
  function removeRow(row) {
    const id = Number(row.dataset.id);
    const f = files.get(id);
    if (!f || f.status === 'wait' || f.status === 'work') return;
    const next = row.nextElementSibling || row.previousElementSibling;
    const nextId = next ? next.dataset.id : null;
    removeItem(id);
    renderQueue();
    const again = nextId && $('queue').querySelector(`.row[data-id="${CSS.escape(nextId)}"]`);
    if (again) again.focus();
  }

  function onShortcut(e) {
    const key = e.key;
    const ctrl = (e.ctrlKey || e.metaKey) && !e.altKey;
    const lower = typeof key === 'string' ? key.toLowerCase() : '';
    if (ctrl && (lower === 'q' || lower === 'w')) {
      e.preventDefault();
      if (!askResolve) closeWindow(false);
      return;
    }
    if (!$('askDialog').hidden) {
      if (key === 'Escape') {
        e.preventDefault();
        answerAsk(false);
      } else if (key === 'Enter' && !(e.target instanceof HTMLButtonElement)) {
        e.preventDefault();
        answerAsk(true);
      }
      return;
    }
    if (key === 'Escape') {
      if (!$('sizeMenu').hidden) closeSizeMenu(true);
      else if (!$('sizeDialog').hidden) cancelSizeDialog();
      else if (!$('helpDialog').hidden) closeOverlay($('helpDialog'));
      else if (!$('picker').hidden) closeOverlay($('picker'));
      else if (running) pressConvert();
      else return;
      e.preventDefault();
      return;
    }
    if (key === 'F1') {
      e.preventDefault();
      if (!openDialog()) openHelp();
      return;
    }
    if (!ctrl || openDialog()) return;
    if (lower === 'o') {
      e.preventDefault();
      go('home');
      pickAndAdd(e.shiftKey);
    } else if (key === 'Enter') {
      e.preventDefault();
      go('home');
      if (!running) pressConvert();
    } else if (key === ',') {
      e.preventDefault();
      go('settings');
    }
  }

  // ---------- Binding ----------
  function bind() {
    // Window frame.
    document.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      const t = e.target;
      if (!(t instanceof Element) || !t.hasAttribute('data-drag-region')) return;
      if (e.detail === 2) bridge.toggleMaximize();
      else bridge.startDragging();
    });
    $('winMin').addEventListener('click', () => bridge.minimize());
    $('winMax').addEventListener('click', () => bridge.toggleMaximize());
    $('winClose').addEventListener('click', () => closeWindow(false));
    $('themeBtn').addEventListener('click', cycleTheme);
    document.querySelectorAll('.nav-btn[data-page]').forEach((b) => b.addEventListener('click', () => go(b.dataset.page)));
    $('helpBtn').addEventListener('click', openHelp);
    $('helpClose').addEventListener('click', () => closeOverlay($('helpDialog')));
    $('helpSite').addEventListener('click', () => {
      closeOverlay($('helpDialog'));
      openSite('/#help');
    });
    $('helpDialog').addEventListener('click', (e) => {
      if (e.target === e.currentTarget) closeOverlay($('helpDialog'));
    });
    $('askYes').addEventListener('click', () => answerAsk(true));
    $('askNo').addEventListener('click', () => answerAsk(false));
    $('askDialog').addEventListener('click', (e) => {
      if (e.target === e.currentTarget) answerAsk(false);
    });

    // Convert page.
    $('addFilesBtn').addEventListener('click', () => pickAndAdd(false));
    $('addFolderBtn').addEventListener('click', () => pickAndAdd(true));
    $('convertBtn').addEventListener('click', pressConvert);
    $('clearDoneBtn').addEventListener('click', clearFinished);
    $('clearAllBtn').addEventListener('click', clearAll);
    $('queue').addEventListener('click', (e) => {
      const b = e.target instanceof Element && e.target.closest('button[data-act]');
      if (b) rowAction(b.dataset.act, Number(b.dataset.id));
    });
    $('queue').addEventListener('keydown', (e) => {
      const row = e.target instanceof Element && e.target.classList.contains('row') ? e.target : null;
      if (row && e.key === 'Delete') {
        e.preventDefault();
        removeRow(row);
      }
    });

    // Output bar.
    $('formatBtn').addEventListener('click', openPicker);
    const slider = $('quality');
    slider.addEventListener('input', () => {
      $('qualityVal').textContent = qualityLabel(currentFormat().id, slider.value);
      paintSlider(slider);
    });
    slider.addEventListener('change', () => saveAndRedrawBar({ quality: Number(slider.value) }));
    $('sizeBtn').addEventListener('click', () => {
      if ($('sizeMenu').hidden) openSizeMenu();
      else closeSizeMenu(true);
    });
    $('sizeMenu').addEventListener('click', (e) => {
      const o = e.target instanceof Element && e.target.closest('[data-size]');
      if (o) chooseSize(o.dataset.size);
    });
    $('sizeMenu').addEventListener('keydown', onSizeMenuKey);
    document.addEventListener('mousedown', (e) => {
      if (!$('sizeMenu').hidden && e.target instanceof Node && !$('sizeMenu').parentElement.contains(e.target)) closeSizeMenu(false);
    });
    $('saveChip').addEventListener('click', () => go('settings'));
    // The output bar and the list head stay in view while the queue scrolls under them.
    const stickyTop = document.querySelector('.sticky-top');
    $('main').addEventListener('scroll', () => {
      stickyTop.classList.toggle('stuck', stickyTop.getBoundingClientRect().top <= $('main').getBoundingClientRect().top + 1);
    }, { passive: true });

    // Picker.
    $('pickerClose').addEventListener('click', () => closeOverlay($('picker')));
    $('picker').addEventListener('click', (e) => {
      if (e.target === e.currentTarget) {
        closeOverlay($('picker'));
        return;
      }
      const tile = e.target instanceof Element && e.target.closest('.fmt-tile');
      if (tile) chooseFormat(tile.dataset.format);
    });

    // Custom size dialog.
    $('sizeSwitch').addEventListener('click', (e) => {
      const b = e.target instanceof Element && e.target.closest('button[data-unit]');
      if (!b) return;
      setSizeUnit(b.dataset.unit);
      $('sizeInput').value = b.dataset.unit === 'percent' ? 50 : 1600;
    });
    $('sizeInput').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        applySizeDialog();
      }
    });
    $('sizeApply').addEventListener('click', applySizeDialog);
    $('sizeCancel').addEventListener('click', cancelSizeDialog);
    $('sizeDialog').addEventListener('click', (e) => {
      if (e.target === e.currentTarget) cancelSizeDialog();
    });

    document.addEventListener('keydown', onShortcut);
    // Keep Tab inside an open dialog.
    document.addEventListener('focusin', (e) => {
      const open = openDialog();
      if (open && !open.contains(e.target)) {
        const first = open.querySelector('button, input');
        if (first) first.focus();
      }
    });

    // Status bars.
    $('engineRetry').addEventListener('click', retryEngine);
    $('engineAgainBtn').addEventListener('click', retryEngine);
    $('installBtn').addEventListener('click', installUpdate);

    // History.
    $('historySearch').addEventListener('input', renderHistory);
    $('clearHistoryBtn').addEventListener('click', clearHistory);
    $('historyList').addEventListener('click', (e) => {
      const b = e.target instanceof Element && e.target.closest('button[data-act]');
      if (b) historyAction(b.dataset.act, Number(b.dataset.id));
    });

    // Settings.
    $('themeTiles').addEventListener('click', (e) => {
      const t = e.target instanceof Element && e.target.closest('.theme-tile');
      if (t) changeTheme(t.dataset.themeChoice);
    });
    $('saveSwitch').addEventListener('click', (e) => {
      const b = e.target instanceof Element && e.target.closest('button[data-mode]');
      if (b) saveFromSettings({ save_mode: b.dataset.mode });
    });
    $('parallelSwitch').addEventListener('click', (e) => {
      const b = e.target instanceof Element && e.target.closest('button[data-n]');
      if (b) saveFromSettings({ parallel: Number(b.dataset.n) });
    });
    $('changeFolderBtn').addEventListener('click', changeFolder);
    $('openFolderBtn').addEventListener('click', () => openPath({ path: String(state.settings.folder ?? ''), select: false }));
    $('checkUpdateBtn').addEventListener('click', checkUpdate);
    $('siteLink').addEventListener('click', (e) => {
      e.preventDefault();
      openSite('');
    });

    if (darkQuery) {
      if (darkQuery.addEventListener) darkQuery.addEventListener('change', onSchemeChange);
      else if (darkQuery.addListener) darkQuery.addListener(onSchemeChange);
    }
    // The shell delivers dropped files with their real paths; keep the web view from opening them.
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('drop', (e) => e.preventDefault());
  }

  // ---------- Start ----------
  async function start() {
    if (!ON_WINDOWS) {
      $('themeDesc').textContent = "Pick a colour theme. “System” follows your system's light / dark setting.";
      $('parallelDesc').textContent = 'More is faster on computers with more processor cores.';
      // Here the button finds the system's ImageMagick again as often as it downloads one.
      $('engineAgainBtn').textContent = 'Try again';
    }
    bind();
    bindResting();
    listen('pxl', onEvent);
    listen('window', onWindowEvent);
    listen('drag-enter', () => {
      go('home');
      showDropOverlay(true);
    });
    listen('drag-leave', () => showDropOverlay(false));
    listen('drag-drop', (payload) => {
      showDropOverlay(false);
      addPaths(payload && Array.isArray(payload.paths) ? payload.paths : []);
    });

    let st = null;
    try {
      st = await call('get_state', {});
    } catch (e) {
      st = null;
    }
    if (!st || typeof st !== 'object') {
      renderQueue();
      return;
    }
    Object.assign(state, st);
    if (!state.settings || typeof state.settings !== 'object') state.settings = {};
    if (!Array.isArray(state.formats)) state.formats = [];
    state.engine_ready = st.engine_ready === true;
    if (!state.engine || typeof state.engine !== 'object') state.engine = null;
    renderEngineWhich();
    $('aboutVersion').textContent = 'v' + (st.version ?? '');
    if (state.site) $('siteLink').textContent = String(state.site).replace(/^https?:\/\//, '');
    if (st.update_ready) onUpdateReady(st.update_ready);
    $('engineStatus').textContent = state.engine_ready ? engineReadyText() : 'Setting up…';
    if (state.packaged === true) {
      $('updateLine').textContent = PACKAGE_UPDATES_TEXT;
      $('checkUpdateBtn').hidden = true;
      if (!state.engine_ready) showEngineMissing();
    }
    renderSettings();
    renderQueue();
    if (st.start_page === 'formats') openPicker();
    else if (st.start_page) go(st.start_page);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
