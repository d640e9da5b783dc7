// History page: paging with "Show more", search, removal, missing files, clearing.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../../../tools/page-harness/harness.js');

const browser = h.browserForFile();

const rows = (app) => app.page.locator('#historyList .h-row');
const moreText = (app) => app.page.locator('#historyList .more button').allTextContents();

async function openHistory(app) {
  const answered = app.page.waitForResponse((r) => r.url().endsWith('/invoke/history_list'));
  await app.page.click('.nav-btn[data-page="history"]');
  await (await answered).finished();
  await app.page.waitForFunction(() => !document.getElementById('historyList').hidden || !document.getElementById('historyEmpty').hidden);
  await app.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

async function search(app, text) {
  await app.page.fill('#historySearch', text);
}

test('150 entries show 60 rows and "Show more (90)", then all of them', async (t) => {
  const app = await h.openApp(t, browser, { history: h.historyEntries(150, '/nowhere/out') });
  if (!(await app.needs('history_list'))) return;
  await openHistory(app);
  assert.equal(await rows(app).count(), 60);
  assert.deepEqual(await moreText(app), ['Show more (90)']);
  await app.page.click('#historyList .more button');
  assert.equal(await rows(app).count(), 150);
  assert.deepEqual(await moreText(app), []);
  // Entering the page again reloads and starts at 60.
  await app.page.click('.nav-btn[data-page="home"]');
  await openHistory(app);
  assert.equal(await rows(app).count(), 60);
});

test('search matches name, source and format in any case; no hits shows an empty card', async (t) => {
  const names = ['Holiday.WEBP', 'scan.png', 'jpg-notes.gif', 'cat.jpg', 'other.tiff'];
  const formats = ['WEBP', 'PNG', 'GIF', 'JPG', 'TIFF'];
  const history = h.historyEntries(5, '/nowhere/out', { names, formats });
  history[4].src = '/photos/JPG-archive/other.tif';
  const app = await h.openApp(t, browser, { history });
  if (!(await app.needs('history_list'))) return;
  await openHistory(app);
  // Every source ends in .jpg, so "jpg" finds them all, in history order.
  const cases = [
    ['jpg', names],
    ['  WEBP ', ['Holiday.WEBP']],
    ['tiff', ['other.tiff']],
    ['nothing-like-this', []],
  ];
  for (const [q, expected] of cases) {
    await search(app, q);
    assert.deepEqual(await rows(app).locator('.name').allTextContents(), expected, `query "${q}"`);
  }
  assert.ok(await app.page.isVisible('#historyList'), 'an empty card, not the empty state');
  assert.ok(await app.page.isHidden('#historyEmpty'));
  await search(app, '');
  assert.equal(await rows(app).count(), 5);
});

test('rows show tile, faint line and date; missing files are struck through', async (t) => {
  const outDir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'pictrel-hist-'));
  t.after(() => fs.rmSync(outDir, { recursive: true, force: true }));
  const history = h.historyEntries(3, outDir, { names: ['kept.webp', 'gone.png', 'zero.jpg'], formats: ['WEBP', 'PNG', 'JPG'] });
  history[2].size = 0;
  history[0].size = 2 * 1048576;
  fs.writeFileSync(history[0].file, 'x');
  fs.writeFileSync(history[2].file, 'x');
  history[1].name = '<img src=x onerror=alert(1)>';
  const app = await h.openApp(t, browser, { history });
  if (!(await app.needs('history_list'))) return;
  await openHistory(app);
  const r = (i) => rows(app).nth(i);
  assert.equal(await r(0).locator('.h-tile').textContent(), 'WEBP');
  assert.equal(await r(0).locator('.detail').textContent(), 'WEBP · 2.0 MB · from kept.jpg');
  assert.equal(await r(0).locator('.name').getAttribute('title'), history[0].file);
  assert.ok((await r(0).locator('.h-when').textContent()).length > 0);
  assert.deepEqual(await r(0).locator('.actions button').evaluateAll((b) => b.map((x) => x.title)), ['Open', 'Show in folder', 'Remove from history']);
  assert.match(await r(1).getAttribute('class'), /\bgone\b/);
  assert.equal(await r(1).locator('.name').evaluate((e) => getComputedStyle(e).textDecorationLine), 'line-through');
  assert.equal(await r(1).locator('.name').textContent(), '<img src=x onerror=alert(1)>');
  assert.equal(await r(1).locator('img').count(), 0);
  assert.deepEqual(await r(1).locator('.actions button').evaluateAll((b) => b.map((x) => x.title)), ['Remove from history']);
  assert.equal(await r(2).locator('.detail').textContent(), 'JPG ·  · from zero.jpg');
});

test('removing an entry reloads, keeps the search text and resets the rows shown', async (t) => {
  const history = h.historyEntries(200, '/nowhere/out');
  const app = await h.openApp(t, browser, { history });
  if (!(await app.needs('history_list', 'history_remove'))) return;
  const { page } = app;
  await openHistory(app);
  // photo-100 … photo-199 match.
  await search(app, 'photo-1');
  assert.equal(await rows(app).count(), 60);
  assert.deepEqual(await moreText(app), ['Show more (40)']);
  await page.click('#historyList .more button');
  assert.equal(await rows(app).count(), 100);
  const first = await rows(app).nth(0).locator('.name').textContent();
  const reloaded = page.waitForResponse((r) => r.url().endsWith('/invoke/history_list'));
  await rows(app).nth(0).locator('button[title="Remove from history"]').click();
  await (await reloaded).finished();
  await page.waitForFunction((n) => document.querySelectorAll('#historyList .h-row').length === 60, first);
  assert.equal(await page.inputValue('#historySearch'), 'photo-1');
  assert.notEqual(await rows(app).nth(0).locator('.name').textContent(), first);
  assert.deepEqual(await moreText(app), ['Show more (39)']);
  const stored = JSON.parse(fs.readFileSync(path.join(app.dataDir, 'history.json'), 'utf8'));
  assert.equal(stored.length, 199);
});

test('clearing asks first; declining keeps everything', async (t) => {
  const app = await h.openApp(t, browser, { history: h.historyEntries(4, '/nowhere/out') });
  if (!(await app.needs('history_list', 'history_clear'))) return;
  const { page } = app;
  await openHistory(app);
  await page.click('#clearHistoryBtn');
  assert.deepEqual(await app.answerAsk(false), ['Clear history?', 'Clear the whole history? (Your files are not deleted.)', 'Clear history', 'Cancel']);
  assert.equal(await rows(app).count(), 4);
  await page.click('#clearHistoryBtn');
  await app.answerAsk(true);
  await page.waitForSelector('#historyEmpty', { state: 'visible' });
  assert.ok(await page.isHidden('#historyList'));
  assert.equal(await page.textContent('#historyEmpty h3'), 'Nothing converted yet');
});

test('open and show in folder hand the file to the desktop', async (t) => {
  const outDir = path.join(require('node:os').tmpdir(), 'pictrel-hist-open-' + process.pid);
  fs.mkdirSync(outDir, { recursive: true });
  t.after(() => fs.rmSync(outDir, { recursive: true, force: true }));
  const history = h.historyEntries(1, outDir);
  fs.writeFileSync(history[0].file, 'x');
  const app = await h.openApp(t, browser, { history });
  if (!(await app.needs('history_list', 'open_path'))) return;
  await openHistory(app);
  await rows(app).nth(0).locator('button[title="Open"]').click();
  await rows(app).nth(0).locator('button[title="Show in folder"]').click();
  const launched = await app.waitLaunches(2);
  assert.ok(launched.every((argv) => argv.join(' ').includes(outDir)));
});

test('a damaged history file shows what can be read and says once that a copy was kept', async (t) => {
  const app = await h.openApp(t, browser, {});
  if (!(await app.needs('history_list'))) return;
  // A trailing comma an editor left, and one entry with a byte that is not UTF-8.
  const entries = h.historyEntries(2, '/nowhere/out').map((e) => JSON.stringify(e));
  const text = Buffer.concat([Buffer.from('[' + entries.join(',') + ',{"file":"/nowhere/caf'), Buffer.from([0xe9]), Buffer.from('.jpg"},]')]);
  fs.writeFileSync(path.join(app.dataDir, 'history.json'), text);
  await openHistory(app);
  assert.equal(await rows(app).count(), 2);
  await app.waitToast('Your history file was damaged; every entry that could be read is kept.');
  const kept = fs.readdirSync(app.dataDir).filter((n) => n.startsWith('history.damaged-'));
  assert.equal(kept.length, 1);
  assert.deepEqual(fs.readFileSync(path.join(app.dataDir, kept[0])), text);
  assert.ok((await app.toastLog()).some((x) => x.endsWith('The damaged file was kept as ' + kept[0] + '.')));
  // Read again: the file is whole now, and nothing more is said.
  await app.page.click('.nav-btn[data-page="home"]');
  await openHistory(app);
  assert.equal(await rows(app).count(), 2);
  assert.equal((await app.toastLog()).filter((x) => x.includes('damaged')).length, 1);
});
