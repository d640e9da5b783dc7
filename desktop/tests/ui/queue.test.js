// Convert page: adding files (picker, drop, "add" event), the queue rows, converting, stopping,
// the batch summary and the list head.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../../../tools/page-harness/harness.js');

const browser = h.browserForFile();

const SMALL = ['png/pngsuite-basn0g04.png', 'jpeg/mozilla-jpg-size-33x33.jpg', 'png/pngsuite-basi2c08.png'];
const BIG = ['photos/mei-Canon_EOS_1000D.jpg', 'photos/mei-Canon_EOS_450D.jpg', 'photos/mei-Oppo_R7_Plus.jpg', 'photos/plasma-Honeywave-5120x2880.jpg'];
const UNREADABLE = ['misc/text-file-named.png', 'damaged/jpeg-decoder-empty.jpg'];

// Toasts shown so far, without the "Reading images…" notice that a slow probe may bring.
const said = async (app) => (await app.toastLog()).filter((x) => !x.endsWith('Reading images…'));
// Reading real files needs the built-in decoders or the engine; the engine also judges damaged files.
const ENGINE = h.ENGINE;
const statuses = (app) => app.page.locator('#queue .row .status').allTextContents();
const names = (app) => app.page.locator('#queue .row .name').allTextContents();

// Runs `action` and waits until the page has received the answer of `command`.
async function answered(app, command, action) {
  const done = app.page.waitForResponse((r) => r.url().endsWith('/invoke/' + command));
  await action();
  await (await done).finished();
  await app.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

test('files come in by picker and by drop; duplicates are skipped without a word', async (t) => {
  const app = await h.openApp(t, browser, { env: ENGINE });
  if (!(await app.needs('probe_files', 'pick_files')) || !(await app.needsReading())) return;
  const { page } = app;
  const [a, b, c] = app.images(SMALL);
  await app.answerPick([a, b]);
  await answered(app, 'probe_files', () => page.click('#addFilesBtn'));
  assert.deepEqual(await names(app), [path.basename(a), path.basename(b)]);
  assert.deepEqual(await statuses(app), ['Ready', 'Ready']);
  assert.match(await page.textContent('#stat'), /^2 images · \d+ KB$/);
  assert.equal(await page.textContent('#convertLabel'), 'Convert 2 images');
  assert.ok(await page.isEnabled('#convertBtn'));
  assert.match(await page.getAttribute('#dropZone', 'class'), /\bcompact\b/);
  assert.ok(await page.isHidden('#steps'));
  assert.ok(await page.isVisible('#clearAllBtn'));
  assert.ok(await page.isHidden('#clearDoneBtn'));
  assert.equal(await page.getAttribute('#queue .row .name >> nth=0', 'title'), a);
  // Sizes under 1 KB are in bytes (a 145-byte file once read "0 KB").
  assert.match(await page.textContent('#queue .row .detail >> nth=0'), /^\d+ × \d+ · \d+ (KB|bytes)$/);

  // Dragging over the window goes to Convert and shows the overlay until the drop.
  await page.click('.nav-btn[data-page="settings"]');
  await app.fire('drag-enter', {});
  assert.ok(await page.isVisible('#page-home'));
  assert.match(await page.getAttribute('#dropZone', 'class'), /\bdragging\b/);
  await app.fire('drag-leave', {});
  assert.doesNotMatch(await page.getAttribute('#dropZone', 'class'), /\bdragging\b/);
  await answered(app, 'probe_files', () => app.drop([a, c]));
  assert.doesNotMatch(await page.getAttribute('#dropZone', 'class'), /\bdragging\b/);
  assert.deepEqual(await names(app), [a, b, c].map((p) => path.basename(p)));
  await answered(app, 'probe_files', () => app.drop([b]));
  assert.equal(await app.rows().count(), 3);
  assert.deepEqual(await said(app), []);

  // A picked folder adds the images inside it.
  const folder = path.dirname(app.images([SMALL[0]], 'album')[0]);
  await app.answerPick([folder]);
  await answered(app, 'probe_files', () => page.click('#addFolderBtn'));
  assert.equal(await app.rows().count(), 4);
  // A cancelled picker adds nothing and says nothing.
  await page.click('#addFilesBtn');
  await page.waitForTimeout(200);
  assert.equal(await app.rows().count(), 4);
  assert.deepEqual(await said(app), []);
});

test('an empty folder and unreadable files are reported', async (t) => {
  const app = await h.openApp(t, browser, { env: ENGINE });
  if (!(await app.needs('probe_files')) || !app.needsEngine() || !(await app.needsReading())) return;
  const { page } = app;
  const empty = path.join(app.dirs.work, 'empty');
  fs.mkdirSync(empty);
  await answered(app, 'probe_files', () => app.drop([empty]));
  await app.waitToast('No images were found there.');
  assert.equal(await app.rows().count(), 0);

  const bad = app.images(UNREADABLE, 'bad');
  await answered(app, 'probe_files', () => app.drop(bad));
  await app.waitToast("These files can't be read as images.");
  assert.deepEqual(await statuses(app), ['Failed', 'Failed']);
  const detail = await page.textContent('#queue .row .detail >> nth=0');
  assert.ok(detail.length > 0, 'the error text is the detail line');
  assert.equal(await page.getAttribute('#queue .row .status >> nth=0', 'title'), detail);
  assert.match(await page.getAttribute('#queue .row >> nth=0', 'class'), /\berror\b/);
  assert.ok(await page.isDisabled('#convertBtn'), 'failed items are not converted');
  // Reading them again changes nothing: such rows only offer Remove.
  assert.deepEqual(await page.locator('#queue .row .actions button').evaluateAll((b) => b.map((x) => x.title)), ['Remove', 'Remove']);

  // One readable file among unreadable ones: no toast.
  const mixed = app.images([SMALL[0], UNREADABLE[0]], 'mixed');
  const before = (await said(app)).length;
  await answered(app, 'probe_files', () => app.drop(mixed));
  assert.equal((await said(app)).length, before);
});

test('row events set status, detail, saving badge and actions', async (t) => {
  const app = await h.openApp(t, browser, { env: ENGINE });
  if (!(await app.needs('probe_files')) || !(await app.needsReading())) return;
  const { page } = app;
  const files = app.images(BIG.slice(0, 3).concat(SMALL.slice(0, 1)));
  await answered(app, 'probe_files', () => app.drop(files));
  // Thumbnails are made tile-sized in the page after the rows appear.
  await page.waitForFunction(() => document.querySelectorAll('#queue img[data-thumb]').length === 4);
  const items = await page.evaluate(() =>
    [...document.querySelectorAll('#queue .row')].map((r) => ({ id: Number(r.dataset.id) })),
  );
  const sizes = files.map((f) => fs.statSync(f).size);
  const out = (i) => path.join(app.dirs.work, 'out', path.basename(files[i]).replace(/\.\w+$/, '.webp'));
  const row = (i) => page.locator('#queue .row').nth(i);

  await app.emit({ type: 'start', id: items[0].id, out: out(0) });
  assert.match(await row(0).getAttribute('class'), /\bwork\b/);
  assert.equal((await row(0).locator('.status').textContent()).trim(), 'Converting');
  assert.equal(await row(0).locator('.status .spinner').count(), 1);
  assert.equal(await row(0).locator('.progress').count(), 1);
  assert.deepEqual(await row(0).locator('.actions button').evaluateAll((b) => b.map((x) => x.title)), ['Cancel']);

  // A quarter of the input saves 75 %, a bigger output shows no badge, 0.5 % caps at 99 %.
  const cases = [
    [0, Math.round(sizes[0] * 0.25), '−75%'],
    [1, sizes[1] * 2, null],
    [2, Math.round(sizes[2] * 0.005), '−99%'],
  ];
  for (const [i, size, badge] of cases) {
    await app.emit({ type: 'done', id: items[i].id, out: out(i), size, src_size: sizes[i], secs: 0.5, engine: 'built-in' });
    const r = row(i);
    assert.match(await r.getAttribute('class'), /\bdone\b/);
    assert.equal(await r.locator('.detail').textContent(), '→ ' + path.basename(out(i)));
    const texts = await r.locator('.save-badge').allTextContents();
    assert.deepEqual(texts, badge ? [badge] : []);
    assert.ok((await r.locator('.status').textContent()).endsWith('✓ ' + (size < 1048576 ? Math.round(size / 1024) + ' KB' : (size / 1048576).toFixed(1) + ' MB')));
    assert.deepEqual(await r.locator('.actions button').evaluateAll((b) => b.map((x) => x.title)), ['Open', 'Show in folder']);
    assert.equal(await r.locator('.tick').count(), 1);
  }
  await app.emit({ type: 'error', id: items[3].id, error: 'The disk is full <b>x</b>.' });
  assert.equal(await row(3).locator('.status').textContent(), 'Failed');
  assert.equal(await row(3).locator('.detail').textContent(), 'The disk is full <b>x</b>.');
  assert.equal(await row(3).locator('.detail b').count(), 0, 'texts are escaped');
  assert.deepEqual(await row(3).locator('.actions button').evaluateAll((b) => b.map((x) => x.title)), ['Try again', 'Remove']);
  // Unknown ids are ignored.
  await app.emit({ type: 'done', id: 999999, out: '/x', size: 1 });
  assert.equal(await app.rows().count(), 4);
  assert.match(await page.textContent('#stat'), /^4 images · [\d.]+ MB · 3 done · 1 failed$/);

  await row(3).locator('button[title="Try again"]').click();
  assert.equal(await row(3).locator('.status').textContent(), 'Ready');
  assert.equal(await page.textContent('#convertLabel'), 'Convert');
  await app.emit({ type: 'cancelled', id: items[3].id });
  assert.equal(await row(3).locator('.status').textContent(), 'Cancelled');
  assert.equal(await page.textContent('#convertLabel'), 'Convert');
  await row(3).locator('button[title="Remove"]').click();
  assert.equal(await app.rows().count(), 3);
  await page.click('#clearDoneBtn');
  assert.equal(await app.rows().count(), 0);
  assert.ok(await page.isVisible('#steps'));
  assert.equal(await page.textContent('#stat'), '');
});

test('converting to PNG: rows finish, the summary counts the whole queue', async (t) => {
  const app = await h.openApp(t, browser, { settings: { format: 'png', save_mode: 'folder' }, env: ENGINE });
  if (!(await app.needs('probe_files', 'convert', 'open_path')) || !app.needsEngine() || !(await app.needsReading())) return;
  const { page } = app;
  const outDir = path.join(app.dirs.work, 'out');
  fs.mkdirSync(outDir);
  await app.invoke('save_settings', { patch: { folder: outDir } });
  const files = app.images(SMALL.slice(0, 2).concat(UNREADABLE.slice(0, 1)));
  await answered(app, 'probe_files', () => app.drop(files));
  assert.equal(await page.textContent('#convertLabel'), 'Convert 2 images');
  await page.click('#convertBtn');
  await app.waitToast('Finished: 2 converted, 1 failed.');
  // Sizes vary with the encoder; a saving badge may come first.
  const shown = (await statuses(app)).map((s) => s.replace(/^−\d+%/, '').replace(/[\d.]+ (KB|bytes)$/, 'N KB'));
  assert.deepEqual(shown, ['✓ N KB', '✓ N KB', 'Failed']);
  assert.equal(await page.textContent('#convertLabel'), 'Convert');
  assert.ok(await page.isDisabled('#convertBtn'));
  assert.ok(await page.isVisible('#clearDoneBtn'));
  const outs = fs.readdirSync(outDir).sort();
  assert.deepEqual(outs, files.slice(0, 2).map((f) => path.basename(f).replace(/\.\w+$/, '.png')).sort());

  await page.locator('#queue .row >> nth=0').locator('button[title="Open"]').click();
  await page.locator('#queue .row >> nth=0').locator('button[title="Show in folder"]').click();
  await page.waitForFunction(async () => true);
  const launched = await app.waitLaunches(2);
  assert.ok(launched.every((argv) => argv.join(' ').includes(outs[0]) || argv.join(' ').includes(outDir)));

  // One more file alone: the singular success toast counts only what is in the queue.
  await page.click('#clearAllBtn');
  const one = app.images([SMALL[2]], 'one');
  await answered(app, 'probe_files', () => app.drop(one));
  await page.click('#convertBtn');
  await app.waitToast('All done — 1 image converted.');
});

test('Stop all cancels every waiting and converting item and nothing else', async (t) => {
  // Enough slow work (eight photos to WebP, one at a time) that the batch is surely still
  // running when Stop is pressed below.
  const app = await h.openApp(t, browser, { settings: { format: 'webp', parallel: 1, resize: 'none' }, env: ENGINE });
  if (!(await app.needs('probe_files', 'convert', 'cancel')) || !(await app.needsReading())) return;
  const { page } = app;
  await app.invoke('save_settings', { patch: { folder: path.join(app.dirs.work, 'out') } });
  const files = [...app.images(BIG), ...app.images(BIG, 'more')];
  await answered(app, 'probe_files', () => app.drop(files));
  const cancels = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke/cancel')) cancels.push(JSON.parse(r.postData()));
  });
  await answered(app, 'convert', () => page.click('#convertBtn'));
  assert.equal(await page.textContent('#convertLabel'), 'Stop all');
  assert.ok(await page.isHidden('#clearAllBtn'));
  assert.ok(await page.isHidden('#clearDoneBtn'));
  const running = await page.evaluate(() =>
    [...document.querySelectorAll('#queue .row')].filter((r) => /\b(wait|work)\b/.test(r.className)).map((r) => Number(r.dataset.id)),
  );

  assert.equal(await page.textContent('#convertLabel'), 'Stop all', 'the batch ended before Stop could be pressed');
  await answered(app, 'cancel', () => page.click('#convertBtn'));
  assert.equal(cancels.length, 1);
  assert.ok(cancels[0].ids.length >= 1);
  assert.ok(cancels[0].ids.every((id) => running.includes(id)));
  await page.waitForFunction(() => document.getElementById('convertLabel').textContent !== 'Stop all', null, { timeout: 120000 });
  const after = await statuses(app);
  assert.ok(after.includes('Cancelled'), after.join(', '));
  const cancelled = after.filter((s) => s === 'Cancelled').length;
  assert.equal(await page.textContent('#convertLabel'), cancelled === 1 ? 'Convert' : `Convert ${cancelled} images`);
  assert.ok(await page.isVisible('#clearAllBtn'));
});

test('an add event adds its paths and, with auto, converts them', async (t) => {
  const app = await h.openApp(t, browser, { settings: { format: 'png' }, env: ENGINE });
  if (!(await app.needs('probe_files', 'convert')) || !(await app.needsReading())) return;
  const { page } = app;
  await app.invoke('save_settings', { patch: { folder: path.join(app.dirs.work, 'out') } });
  const files = app.images(SMALL.slice(0, 2));
  await app.emit({ type: 'add', paths: files, auto: true });
  await app.waitToast('All done — 2 images converted.');
  assert.equal(await app.rows().count(), 2);
});

test('a refused convert explains itself and keeps the rows', async (t) => {
  // Without the engine every file can be queued: unread ones wait for it as ready rows.
  const app = await h.openApp(t, browser);
  if (!(await app.needs('probe_files'))) return;
  const { page } = app;
  const files = app.images(SMALL.slice(0, 1));
  await answered(app, 'probe_files', () => app.drop(files));
  const cases = [
    ['engine', 'JPG needs the extra formats, which are still downloading — try again in a moment.'],
    ['Unknown output format.', 'Unknown output format.'],
  ];
  for (const [error, text] of cases) {
    await page.route('**/invoke/convert', (r) => r.fulfill({ json: { ok: false, error } }));
    await page.click('#convertBtn');
    await app.waitToast(text);
    await page.unroute('**/invoke/convert');
    assert.deepEqual(await statuses(app), ['Ready']);
    assert.equal(await page.textContent('#convertLabel'), 'Convert');
  }
});

test('a file that needs the missing engine says so in a sentence, and a cut folder in a toast', async (t) => {
  const app = await h.openApp(t, browser);
  if (!(await app.needs('probe_files'))) return;
  const { page } = app;
  const svg = path.join(app.dirs.work, 'drawing.svg');
  fs.writeFileSync(svg, '');
  const [item] = (await app.invoke('probe_files', { paths: [svg] })).value;
  await answered(app, 'probe_files', () => app.drop([svg]));
  const id = await page.getAttribute('#queue .row', 'data-id');
  await app.emit({ type: 'error', id: Number(id), error: 'engine' });
  const sentence = 'This file needs the extra formats, which are not installed yet.';
  assert.equal(await page.textContent('#queue .row .detail'), sentence);
  // After a failed install, with the way to get them.
  const hint = 'Install ImageMagick with your package manager, then press Try again.';
  await app.emit({ type: 'engine', state: 'error', error: 'HTTP 404 Not Found', hint });
  await app.emit({ type: 'error', id: Number(id), error: 'engine' });
  assert.equal(await page.textContent('#queue .row .detail'), sentence + ' ' + hint);
  assert.ok(item.pending);

  await app.emit({ type: 'too_many_files', limit: 2000 });
  await app.waitToast('Only the first 2,000 images were added.');
  await app.shot('row-needs-engine');
});

test('files that wait for the engine are probed again when it is ready', async (t) => {
  const app = await h.openApp(t, browser);
  if (!(await app.needs('probe_files')) || !(await app.needsReading())) return;
  const { page } = app;
  // Without the engine a drawing waits for it; being empty, its size is unknown too.
  const svg = path.join(app.dirs.work, 'drawing.svg');
  fs.writeFileSync(svg, '');
  const png = app.images(SMALL.slice(0, 1))[0];
  await answered(app, 'probe_files', () => app.drop([svg, png]));
  assert.equal(await page.textContent('#queue .row >> nth=0 >> .detail'), 'Opens once the extra formats are ready');
  await answered(app, 'probe_files', () => app.emit({ type: 'engine', state: 'ready' }));
  assert.deepEqual(await names(app), ['pngsuite-basn0g04.png', 'drawing.svg']);
  assert.equal(await page.textContent('#queue .row >> nth=1 >> .detail'), 'Opens once the extra formats are ready');
});

test('a picked folder with a name that is not UTF-8 converts that very file, not its look-alike', async (t) => {
  const app = await h.openApp(t, browser, { settings: { format: 'png' } });
  if (!(await app.needs('probe_files', 'convert', 'pick_files')) || !(await app.needsReading())) return;
  const { page } = app;
  // "café" spelt with a Latin-1 byte, and beside it the name people would read for it.
  const folder = path.join(app.dirs.work, 'in');
  fs.mkdirSync(folder);
  const ppm = (w, h) => Buffer.concat([Buffer.from(`P6\n${w} ${h}\n255\n`), Buffer.alloc(w * h * 3, 0x80)]);
  const latin = Buffer.concat([Buffer.from(folder + '/caf'), Buffer.from([0xe9]), Buffer.from('.ppm')]);
  fs.writeFileSync(latin, ppm(3, 2));
  fs.writeFileSync(path.join(folder, 'caf\ufffd.ppm'), ppm(5, 4));
  const out = path.join(app.dirs.work, 'out');
  await app.invoke('save_settings', { patch: { folder: out } });
  await app.answerPick([folder]);
  await answered(app, 'probe_files', () => page.click('#addFolderBtn'));
  // Both rows read the same to people; each leads to its own file.
  assert.deepEqual((await names(app)).sort(), ['caf\ufffd.ppm', 'caf\ufffd.ppm']);
  const details = await page.locator('#queue .row .detail').allTextContents();
  assert.deepEqual(details.map((d) => d.split(' · ')[0]).sort(), ['3 × 2', '5 × 4']);
  for (const title of await page.locator('#queue .row .name').evaluateAll((n) => n.map((x) => x.title))) {
    assert.equal(title, path.join(folder, 'caf\ufffd.ppm'));
  }
  // Only the Latin-1 one: the look-alike's row goes.
  await page.locator('#queue .row', { hasText: '5 × 4' }).locator('button[title="Remove"]').click();
  await answered(app, 'convert', () => page.click('#convertBtn'));
  await app.waitToast('All done — 1 image converted.');
  const made = fs.readdirSync(out);
  assert.equal(made.length, 1);
  assert.ok(fs.readFileSync(path.join(out, made[0])).length > 0);
  const probed = (await app.invoke('probe_files', { paths: [path.join(out, made[0])] })).value;
  assert.equal(probed[0].w, 3);
});
