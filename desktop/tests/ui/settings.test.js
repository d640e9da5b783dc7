// Settings page: save switch, folder choice, parallel switch, update check, engine row.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../../../tools/page-harness/harness.js');

const browser = h.browserForFile();

async function openSettings(app) {
  await app.page.click('.nav-btn[data-page="settings"]');
}
const pressed = (app, sel) => app.page.locator(`${sel} button[aria-pressed="true"]`).allTextContents();

test('the save switch changes the destination text and hides Change…', async (t) => {
  const app = await h.openApp(t, browser, { settings: { folder: '/srv/out', save_mode: 'folder' } });
  const { page } = app;
  await openSettings(app);
  assert.equal(await page.textContent('#destText'), '/srv/out');
  assert.deepEqual(await pressed(app, '#saveSwitch'), ['In a folder']);
  await page.click('#saveSwitch button[data-mode="same"]');
  await app.waitSettings((s) => s.save_mode === 'same');
  await page.waitForFunction(() => document.getElementById('destText').textContent === 'Next to each source file');
  assert.ok(await page.isHidden('#changeFolderBtn'));
  assert.deepEqual(await pressed(app, '#saveSwitch'), ['Next to the original']);
  // Back with the keyboard.
  await page.focus('#saveSwitch button[data-mode="folder"]');
  await page.keyboard.press('Space');
  await app.waitSettings((s) => s.save_mode === 'folder');
  await page.waitForSelector('#changeFolderBtn', { state: 'visible' });
});

test('the parallel switch saves its number; a value it lacks marks none', async (t) => {
  const app = await h.openApp(t, browser, { settings: { parallel: 3 } });
  const { page } = app;
  await openSettings(app);
  assert.deepEqual(await pressed(app, '#parallelSwitch'), []);
  for (const n of ['8', '1', '6']) {
    await page.click(`#parallelSwitch button[data-n="${n}"]`);
    await app.waitSettings((s) => s.parallel === Number(n));
    await page.waitForFunction((v) => document.querySelector('#parallelSwitch button[aria-pressed="true"]')?.textContent === v, n);
  }
});

test('Change… saves a picked folder and the folder mode; cancelling changes nothing', async (t) => {
  const app = await h.openApp(t, browser, { settings: { save_mode: 'folder', folder: '/srv/old' } });
  if (!(await app.needs('choose_folder'))) return;
  const { page } = app;
  await openSettings(app);
  await app.answerFolder(null);
  const answered = page.waitForResponse((r) => r.url().endsWith('/invoke/choose_folder'));
  await page.click('#changeFolderBtn');
  await (await answered).finished();
  assert.equal(await page.textContent('#destText'), '/srv/old');
  const picked = path.join(app.dirs.work, 'chosen');
  fs.mkdirSync(picked);
  await app.answerFolder(picked);
  await page.click('#changeFolderBtn');
  await app.waitSettings((s) => s.folder === picked && s.save_mode === 'folder');
  await page.waitForFunction((p) => document.getElementById('destText').textContent === p, picked);
  await page.click('.nav-btn[data-page="home"]');
  assert.equal(await page.textContent('#saveText'), 'work/chosen');
});

test('Open opens the configured folder whatever the save mode', async (t) => {
  const app = await h.openApp(t, browser, { settings: { save_mode: 'same' } });
  if (!(await app.needs('open_path'))) return;
  const folder = path.join(app.dirs.work, 'converted');
  fs.mkdirSync(folder);
  await app.invoke('save_settings', { patch: { folder } });
  await app.page.reload();
  await app.page.waitForFunction(() => document.getElementById('aboutVersion').textContent !== '');
  await openSettings(app);
  await app.page.click('#openFolderBtn');
  const launched = await app.waitLaunches(1);
  assert.ok(launched[0].join(' ').includes(folder));
});

test('Open makes the default folder on a fresh install; a folder that is gone says so', async (t) => {
  const app = await h.openApp(t, browser);
  if (!(await app.needs('open_path'))) return;
  const { page } = app;
  const fresh = path.join(app.dirs.home, 'Pictures', 'Pictrel');
  assert.ok(!fs.existsSync(fresh));
  await openSettings(app);
  await page.click('#openFolderBtn');
  const launched = await app.waitLaunches(1);
  assert.ok(launched[0].join(' ').includes(fresh));
  assert.ok(fs.statSync(fresh).isDirectory());

  const gone = path.join(app.dirs.work, 'Holiday exports');
  await app.invoke('save_settings', { patch: { folder: gone } });
  await page.reload();
  await page.waitForFunction(() => document.getElementById('aboutVersion').textContent !== '');
  await openSettings(app);
  await page.click('#openFolderBtn');
  await app.waitToast('“Holiday exports” is no longer there — it was moved or deleted.');
  assert.ok(!fs.existsSync(gone));
  await app.shot('toast-folder-gone');
});

test('check for updates: each answer sets its line, a failure keeps it', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await openSettings(app);
  const initial = 'Pictrel updates itself automatically.';
  assert.equal(await page.textContent('#updateLine'), initial);
  const cases = [
    [{ ok: false, error: 'Something broke.' }, initial],
    [{ ok: true, value: { state: 'latest', current: '1.0.0', ready: null } }, 'You have the latest version (1.0.0).'],
    [{ ok: false, error: 'Something broke.' }, 'You have the latest version (1.0.0).'],
    [{ ok: true, value: { state: 'error', current: '1.0.0', ready: null } }, "Couldn't check right now — try again later."],
    [{ ok: true, value: { state: 'ready', current: '1.0.0', ready: '1.1.0' } }, 'Version 1.1.0 is ready — restart to install.'],
    [{ ok: true, value: { state: 'package', current: '1.0.0', ready: null } }, 'Your package manager updates Pictrel, with the rest of the system.'],
  ];
  for (const [reply, line] of cases) {
    let release;
    const gate = new Promise((r) => {
      release = r;
    });
    await page.route('**/invoke/check_update', async (r) => {
      await gate;
      await r.fulfill({ json: reply });
    });
    await page.click('#checkUpdateBtn');
    assert.equal(await page.textContent('#checkUpdateBtn'), 'Checking…');
    assert.ok(await page.isDisabled('#checkUpdateBtn'));
    release();
    await page.waitForSelector('#checkUpdateBtn:enabled');
    assert.equal(await page.textContent('#checkUpdateBtn'), 'Check for updates');
    assert.equal(await page.textContent('#updateLine'), line);
    await page.unroute('**/invoke/check_update');
  }
});

test('check for updates against the real back end never hangs the button', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await openSettings(app);
  const direct = await app.invoke('check_update', {});
  await page.click('#checkUpdateBtn');
  await page.waitForSelector('#checkUpdateBtn:enabled', { timeout: 60000 });
  assert.equal(await page.textContent('#checkUpdateBtn'), 'Check for updates');
  const line = await page.textContent('#updateLine');
  if (!direct.ok) assert.equal(line, 'Pictrel updates itself automatically.', 'a failed call leaves the line');
  else if (direct.value.state === 'error') assert.equal(line, "Couldn't check right now — try again later.");
});

test('the engine row starts as "Setting up…" without the engine', async (t) => {
  const app = await h.openApp(t, browser);
  await openSettings(app);
  assert.equal(await app.page.textContent('#engineStatus'), 'Setting up…');
  assert.ok(await app.page.isHidden('#engineAgainBtn'));
});

test('under reduced motion nothing animates', async (t) => {
  const app = await h.openApp(t, browser, { reducedMotion: 'reduce' });
  const moving = await app.page.evaluate(() =>
    [...document.querySelectorAll('*')].filter((e) => getComputedStyle(e).animationName !== 'none').map((e) => e.className),
  );
  assert.deepEqual(moving, []);
  const app2 = await h.openApp(t, browser, { reducedMotion: 'no-preference' });
  const moving2 = await app2.page.evaluate(() => [...document.querySelectorAll('.blob')].map((e) => getComputedStyle(e).animationName));
  assert.deepEqual(moving2, ['drift', 'drift', 'drift']);
});
