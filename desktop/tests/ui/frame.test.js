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
  assert.equal(await page.inputValue('#sizeSelect'), 'none');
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
