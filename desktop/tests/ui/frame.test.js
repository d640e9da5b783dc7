// Window frame: start sequence, navigation, window buttons, drag regions, toasts, start page.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../../../tools/page-harness/harness.js');

const browser = h.browserForFile();

test('start sequence fills version, engine status and the convert page', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  assert.equal(await page.title(), 'Pictrel');
  assert.equal(await page.textContent('#aboutVersion'), 'v1.0.0');
  assert.equal(await page.textContent('#engineStatus'), 'Setting up…');
  assert.equal(await page.textContent('#themeDesc'), "Pick a colour theme. “System” follows your system's light / dark setting.");
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.ok(await page.isVisible('#page-home'));
  assert.ok(await page.isHidden('#page-history'));
  assert.equal(await page.getAttribute('.nav-btn[data-page="home"]', 'aria-current'), 'page');
  // Empty queue: steps, no list, disabled Convert, full drop zone.
  assert.ok(await page.isVisible('#steps'));
  assert.ok(await page.isHidden('#queue'));
  assert.ok(await page.isDisabled('#convertBtn'));
  assert.equal(await page.textContent('#convertLabel'), 'Convert');
  assert.equal(await page.getAttribute('#dropZone', 'class'), 'drop card glow');
  assert.ok(await page.isHidden('#clearAllBtn'));
  // The output bar shows the default format.
  assert.equal(await page.textContent('#fmtBadge'), 'JPG');
  assert.equal(await page.textContent('#qualityVal'), '90');
  assert.equal(await app.sizeValue(), 'none');
  assert.equal(await page.textContent('#sizeText'), 'Original size');
  assert.equal(await page.textContent('#saveText'), 'Pictures/Pictrel');
});

test('navigation shows one page at a time and marks its button', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  for (const name of ['settings', 'history', 'home']) {
    await page.click(`.nav-btn[data-page="${name}"]`);
    for (const other of ['home', 'history', 'settings']) {
      assert.equal(await page.isVisible('#page-' + other), other === name, `${other} after going to ${name}`);
      assert.equal(await page.getAttribute(`.nav-btn[data-page="${other}"]`, 'aria-current'), other === name ? 'page' : null);
    }
  }
});

test('every icon button has an accessible name', async (t) => {
  const app = await h.openApp(t, browser);
  const unnamed = await app.page.evaluate(() =>
    [...document.querySelectorAll('button')]
      .filter((b) => !(b.getAttribute('aria-label') || b.textContent.trim()))
      .map((b) => b.id || b.className),
  );
  assert.deepEqual(unnamed, []);
  for (const [id, name] of [['themeBtn', 'Change colour theme'], ['winMin', 'Minimize'], ['winMax', 'Maximize'], ['winClose', 'Close']]) {
    assert.equal(await app.page.getAttribute('#' + id, 'title'), name);
    assert.equal(await app.page.getAttribute('#' + id, 'aria-label'), name);
  }
});

test('window buttons and drag regions reach the window', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await page.click('#winMin');
  await page.click('#winMax');
  await page.mouse.move(400, 20);
  await page.mouse.down();
  await page.mouse.up();
  await page.click('.app-name');
  await page.dispatchEvent('#themeBtn', 'mousedown', { button: 0 });
  await page.click('.app-name', { button: 'right' });
  await page.click('#winClose');
  assert.deepEqual(await app.windowOps(), ['minimize', 'toggleMaximize', 'startDragging', 'startDragging', 'close']);
  assert.deepEqual(app.dialogs, [], 'closing while idle asks nothing');
});

// Waits (up to 5 s) until `ok()` holds for something the test records itself.
async function until(page, ok) {
  for (let i = 0; i < 250 && !ok(); i++) await page.waitForTimeout(20);
}

// A queue of one file and a running batch, with the back end's answers standing in.
async function fakeBatch(app) {
  const { page } = app;
  const item = { id: 7, path: '/pics/a.png', name: 'a.png', ext: 'png', w: 10, h: 10, size: 223 };
  await page.route('**/invoke/probe_files', (r) => r.fulfill({ json: { ok: true, value: [item] } }));
  await page.route('**/invoke/convert', (r) => r.fulfill({ json: { ok: true, value: null } }));
  await app.drop([item.path]);
  await page.waitForSelector('#queue .row');
  assert.equal(await page.textContent('#queue .row .detail'), '10 × 10 · 223 bytes');
  await page.click('#convertBtn');
  await page.waitForFunction(() => document.getElementById('convertLabel').textContent === 'Stop all');
  return item;
}

test("quitting or restarting while converting asks in the page's own dialog", async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await fakeBatch(app);
  const QUIT = ['Quit while converting?', 'Images are still converting. Quit anyway?', 'Stop and quit', 'Keep converting'];
  // The close button: declining changes nothing.
  await page.click('#winClose');
  assert.deepEqual(await app.answerAsk(false), QUIT);
  // Ctrl+Q: the agreeing button has the focus, Tab stays inside, Escape declines.
  await page.keyboard.press('Control+q');
  await page.waitForSelector('#askDialog', { state: 'visible' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'askYes');
  for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
  assert.ok(await page.evaluate(() => document.getElementById('askDialog').contains(document.activeElement)));
  await page.keyboard.press('Escape');
  assert.ok(await page.isHidden('#askDialog'));
  // The restart for an update asks the same way.
  let installs = 0;
  await page.route('**/invoke/install_update', (r) => {
    installs++;
    return r.fulfill({ json: { ok: true, value: null } });
  });
  await app.emit({ type: 'update', state: 'ready', version: '1.5.0', notes: '' });
  await page.click('#installBtn');
  assert.deepEqual(await app.answerAsk(false), ['Restart to update?', 'Images are still converting. Restart anyway?', 'Stop and restart', 'Keep converting']);
  assert.equal(installs, 0);
  await page.click('#installBtn');
  await app.answerAsk(true);
  assert.equal(installs, 1);
  assert.deepEqual(await app.windowOps(), []);
  // The window manager's close reaches the page through the shell; Enter agrees.
  await app.fire('window', { type: 'close-request' });
  await page.waitForSelector('#askDialog', { state: 'visible' });
  await page.keyboard.press('Enter');
  assert.deepEqual(await app.windowOps(), ['quit']);
  assert.deepEqual(app.dialogs, [], 'no browser prompt');
});

test('keyboard shortcuts', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  const picks = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke/pick_files')) picks.push(JSON.parse(r.postData()).folder);
  });
  await page.click('.nav-btn[data-page="history"]');
  await page.keyboard.press('Control+o');
  await page.keyboard.press('Control+Shift+O');
  await until(page, () => picks.length === 2);
  assert.deepEqual(picks, [false, true]);
  assert.ok(await page.isVisible('#page-home'));
  await page.keyboard.press('Control+,');
  assert.ok(await page.isVisible('#page-settings'));
  // F1: the shortcuts, and the online help from there; Escape closes.
  await page.keyboard.press('F1');
  assert.ok(await page.isVisible('#helpDialog'));
  assert.match(await page.textContent('#helpDialog'), /Ctrl\s+Shift\s+O\s*Add a folder/);
  await page.keyboard.press('Escape');
  assert.ok(await page.isHidden('#helpDialog'));
  // Ctrl+W with nothing converting closes at once.
  await page.keyboard.press('Control+w');
  assert.deepEqual(await app.windowOps(), ['close']);

  // Ctrl+Enter converts; Escape stops; Delete removes the focused row (not while it converts).
  await page.click('.nav-btn[data-page="home"]');
  const item = await fakeBatch(app);
  const cancels = [];
  await page.route('**/invoke/cancel', (r) => {
    cancels.push(JSON.parse(r.request().postData()).ids);
    return r.fulfill({ json: { ok: true, value: null } });
  });
  await page.focus('#queue .row');
  await page.keyboard.press('Delete');
  assert.equal(await app.rows().count(), 1);
  await page.keyboard.press('Escape');
  await until(page, () => cancels.length === 1);
  assert.deepEqual(cancels, [[item.id]]);
  await app.emit({ type: 'cancelled', id: item.id });
  await app.emit({ type: 'batch_done' });
  await page.waitForFunction(() => document.getElementById('convertLabel').textContent === 'Convert');
  let converts = 0;
  await page.unroute('**/invoke/convert');
  await page.route('**/invoke/convert', (r) => {
    converts++;
    return r.fulfill({ json: { ok: true, value: null } });
  });
  await page.keyboard.press('Control+Enter');
  await page.waitForFunction(() => document.getElementById('convertLabel').textContent === 'Stop all');
  assert.equal(converts, 1);
  await app.emit({ type: 'error', id: item.id, error: 'The PNG file is damaged: bad CRC.' });
  await app.emit({ type: 'batch_done' });
  assert.equal(await page.textContent('#stat'), '1 image · 223 bytes · 1 failed');
  // A damaged file is not offered again.
  assert.deepEqual(await page.locator('#queue .row .actions button').evaluateAll((b) => b.map((x) => x.title)), ['Remove']);
  await page.focus('#queue .row');
  await page.keyboard.press('Delete');
  assert.equal(await app.rows().count(), 0);
});

test('the maximise button turns into restore while the window is maximised', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await app.fire('window', { type: 'maximized', maximized: true });
  assert.equal(await page.getAttribute('#winMax', 'title'), 'Restore');
  assert.equal(await page.getAttribute('#winMaxIcon', 'href'), '#i-restore');
  await app.fire('window', { type: 'maximized', maximized: false });
  assert.equal(await page.getAttribute('#winMax', 'aria-label'), 'Maximize');
  assert.equal(await page.getAttribute('#winMaxIcon', 'href'), '#i-max');
});

test('toasts stack oldest first and leave on their own', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  // Two toasts at once: the newer one goes below the older one.
  await page.evaluate(async () => {
    const b = document.getElementById('themeBtn');
    b.click();
    b.click();
  });
  await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 2);
  const kinds = await page.$$eval('#toasts .toast', (ts) => ts.map((x) => x.getBoundingClientRect().top));
  assert.ok(kinds[0] < kinds[1], 'the second toast is below the first');
  await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 0, null, { timeout: 30000 });
  assert.equal((await app.toastLog()).length, 2);
});

for (const [start, visible] of [['history', '#page-history'], ['settings', '#page-settings'], ['formats', '#picker'], ['nowhere', '#page-home']]) {
  test(`start page "${start}" opens ${visible}`, async (t) => {
    const app = await h.openApp(t, browser, { env: { PXL_PAGE: start } });
    await app.page.waitForSelector(visible, { state: 'visible' });
    if (start === 'formats') assert.ok(await app.page.isVisible('#page-home'));
  });
}

test('help opens the web site through the back end', async (t) => {
  const app = await h.openApp(t, browser);
  if (!(await app.needs('open_url'))) return;
  await app.page.click('#helpBtn');
  await app.page.click('#helpSite');
  assert.ok(await app.page.isHidden('#helpDialog'));
  await app.page.click('.nav-btn[data-page="settings"]');
  await app.page.click('#siteLink');
  const launched = await app.waitLaunches(2);
  const urls = launched.map((argv) => argv[argv.length - 1]);
  assert.equal(urls.length, 2);
  assert.match(urls[0], /^https:\/\/.+\/#help$/);
  assert.equal(urls[1] + '/#help', urls[0]);
});

test('a plain browser without the bridge shows the page without errors', async (t) => {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  const app = await h.openApp(t, browser);
  // Same files, served by the bridge, but no pxlBridge injected.
  await page.goto(app.url);
  await page.click('#themeBtn');
  await page.click('.nav-btn[data-page="history"]');
  await page.click('#winClose');
  assert.ok(await page.isVisible('#page-history'));
  assert.deepEqual(errors, []);
});
