// Output bar: format picker, quality, size presets and the custom size dialog, save chip,
// engine bar and update banner.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../../../tools/page-harness/harness.js');

// The `hidden` flag itself, for elements on a page that is not in view.
const flagged = (page, sel) => page.$eval(sel, (e) => e.hidden);

const browser = h.browserForFile();

test('the format picker groups the formats and marks the current and the unready ones', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await page.click('#formatBtn');
  assert.ok(await page.isVisible('#picker'));
  assert.deepEqual(await page.locator('.group-title').allTextContents(), ['Popular formats', 'More formats']);
  const grids = page.locator('.fmt-grid');
  assert.equal(await grids.nth(0).locator('.fmt-tile').count(), 8);
  assert.equal(await grids.nth(1).locator('.fmt-tile').count(), 18);
  assert.deepEqual(await page.locator('.fmt-tile.current').evaluateAll((els) => els.map((e) => e.dataset.format)), ['jpg']);
  // Without the engine, the engine-only formats wait for it but stay choosable.
  const heic = page.locator('.fmt-tile[data-format="heic"]');
  assert.match(await heic.getAttribute('class'), /\bdim\b/);
  assert.equal(await heic.getAttribute('title'), 'Available once the extra formats finish downloading');
  assert.equal(await heic.locator('.hourglass').textContent(), '⏳');
  assert.equal(await page.locator('.fmt-tile[data-format="png"] .hourglass').count(), 0);
  await heic.click();
  assert.ok(await page.isHidden('#picker'));
  await app.waitSettings((s) => s.format === 'heic');
  await page.waitForFunction(() => document.getElementById('fmtBadge').textContent === 'HEIC');
  assert.equal(await page.textContent('#fmtDesc'), 'iPhone photos, very small · downloading…');
});

test('the picker closes on Escape, the backdrop and its close button, not on its card', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  const closers = {
    Escape: () => page.keyboard.press('Escape'),
    backdrop: () => page.mouse.click(10, 400),
    'close button': () => page.click('#pickerClose'),
  };
  for (const [how, close] of Object.entries(closers)) {
    await page.click('#formatBtn');
    await page.click('#pickerTitle');
    assert.ok(await page.isVisible('#picker'), `still open after a click on the card (${how})`);
    await close();
    assert.ok(await page.isHidden('#picker'), `closed by ${how}`);
  }
  assert.equal(app.settingsFile(), null, 'closing chose nothing');
});

test('a picker tile can be chosen with the keyboard', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await page.focus('#formatBtn');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.format), 'jpg');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.format), 'png');
  await page.keyboard.press('Enter');
  await app.waitSettings((s) => s.format === 'png');
  assert.ok(await page.isHidden('#picker'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'formatBtn');
});

test('a formats event redraws the open picker and the bar', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await page.click('#formatBtn');
  const formats = await page.evaluate(async () => (await window.pxlBridge.invoke('get_state', {})).formats);
  const fewer = formats.filter((f) => f.id !== 'jpg').map((f) => ({ ...f, ready: true }));
  await app.emit({ type: 'formats', formats: fewer });
  assert.equal(await page.locator('.fmt-tile').count(), fewer.length);
  assert.equal(await page.locator('.fmt-tile.dim').count(), 0);
  // The stored format is gone from the list: the first one stands in.
  assert.equal(await page.textContent('#fmtBadge'), 'PNG');
});

test('quality shows for lossy formats, Lossless only for WebP at 100', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  const cases = [
    ['jpg', '100', '100'],
    ['webp', '100', 'Lossless'],
    ['webp', '99', '99'],
  ];
  for (const [format, value, label] of cases) {
    await page.click('#formatBtn');
    await page.click(`.fmt-tile[data-format="${format}"]`);
    await app.waitSettings((s) => s.format === format);
    // The bar is redrawn from the saved record; only then is the slider the page's own.
    await page.waitForFunction((f) => document.getElementById('fmtBadge').textContent === f, format.toUpperCase());
    await page.locator('#quality').fill(value);
    assert.equal(await page.textContent('#qualityVal'), label, `${format} at ${value}`);
    await app.waitSettings((s) => s.quality === Number(value));
  }
  await page.click('#formatBtn');
  await page.click('.fmt-tile[data-format="png"]');
  await page.waitForSelector('#losslessOpt', { state: 'visible' });
  assert.ok(await page.isHidden('#qualityOpt'));
  assert.equal(await page.textContent('#losslessOpt .fixed-field'), 'Lossless — every pixel is kept');
});

test('size presets save their patch', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  const presets = [
    ['p75', { resize: 'percent', resize_pct: 75 }],
    ['p50', { resize: 'percent', resize_pct: 50 }],
    ['p25', { resize: 'percent', resize_pct: 25 }],
    ['m3840', { resize: 'max', resize_max: 3840 }],
    ['m1920', { resize: 'max', resize_max: 1920 }],
    ['m1280', { resize: 'max', resize_max: 1280 }],
    ['m800', { resize: 'max', resize_max: 800 }],
    ['none', { resize: 'none' }],
  ];
  for (const [value, patch] of presets) {
    await app.chooseSize(value);
    await app.waitSettings((s) => Object.entries(patch).every(([k, v]) => s[k] === v));
    await page.waitForFunction((v) => document.getElementById('sizeBtn').dataset.value === v, value);
  }
  assert.equal(await page.textContent('#sizeCustom'), 'Custom…');
  // By keyboard: the menu opens on the current choice, arrows move, Enter takes, Escape leaves.
  await page.focus('#sizeBtn');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.size), 'none');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await app.waitSettings((s) => s.resize === 'percent' && s.resize_pct === 75);
  await page.waitForFunction(() => document.getElementById('sizeText').textContent === '75%');
  assert.ok(await page.isHidden('#sizeMenu'));
  await page.keyboard.press('Enter');
  assert.ok(await page.isVisible('#sizeMenu'));
  await page.keyboard.press('Escape');
  assert.ok(await page.isHidden('#sizeMenu'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sizeBtn');
});

test('the custom size dialog rounds, caps and raises the number', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  const cases = [
    ['percent', '500', { resize: 'percent', resize_pct: 400 }, 'Custom: 400%'],
    ['max', '5', { resize: 'max', resize_max: 16 }, 'Custom: max 16 px'],
    ['percent', '33.4', { resize: 'percent', resize_pct: 33 }, 'Custom: 33%'],
    ['max', '2500', { resize: 'max', resize_max: 2500 }, 'Custom: max 2500 px'],
  ];
  for (const [unit, typed, patch, label] of cases) {
    await app.chooseSize('custom');
    await page.waitForSelector('#sizeDialog', { state: 'visible' });
    await page.click(`#sizeSwitch button[data-unit="${unit}"]`);
    assert.equal(await page.inputValue('#sizeInput'), unit === 'percent' ? '50' : '1600');
    await page.fill('#sizeInput', typed);
    await page.click('#sizeApply');
    await app.waitSettings((s) => Object.entries(patch).every(([k, v]) => s[k] === v));
    assert.ok(await page.isHidden('#sizeDialog'));
    await page.waitForFunction((l) => document.getElementById('sizeCustom').textContent === l, label);
    assert.equal(await app.sizeValue(), 'custom');
  }
  // Opening again starts from the saved choice.
  await app.chooseSize('custom');
  assert.equal(await page.getAttribute('#sizeSwitch button[data-unit="max"]', 'aria-pressed'), 'true');
  assert.equal(await page.inputValue('#sizeInput'), '2500');
  // Enter in the field uses the number.
  await page.fill('#sizeInput', '640');
  await page.press('#sizeInput', 'Enter');
  await app.waitSettings((s) => s.resize_max === 640);
});

test('0 or an empty field keeps the dialog open; cancel and Escape change nothing', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await app.chooseSize('m800');
  await page.waitForFunction(() => document.getElementById('sizeBtn').dataset.value === 'm800');
  await app.chooseSize('custom');
  for (const typed of ['0', '', '0.4']) {
    await page.fill('#sizeInput', typed);
    await page.click('#sizeApply');
    assert.ok(await page.isVisible('#sizeDialog'), `open after "${typed}"`);
  }
  await page.click('#sizeCancel');
  assert.ok(await page.isHidden('#sizeDialog'));
  assert.equal(await app.sizeValue(), 'm800');
  await app.chooseSize('custom');
  await page.keyboard.press('Escape');
  assert.ok(await page.isHidden('#sizeDialog'));
  assert.equal(await app.sizeValue(), 'm800');
  const s = app.settingsFile();
  assert.equal(s.resize, 'max');
  assert.equal(s.resize_max, 800);
});

test('the save chip shows the destination and leads to Settings', async (t) => {
  const app = await h.openApp(t, browser, { settings: { folder: '/srv/photos/out', save_mode: 'folder' } });
  const { page } = app;
  assert.equal(await page.textContent('#saveText'), 'photos/out');
  assert.equal(await page.getAttribute('#saveChip', 'title'), '/srv/photos/out');
  await page.click('#saveChip');
  assert.ok(await page.isVisible('#page-settings'));
  await page.click('#saveSwitch button[data-mode="same"]');
  await page.waitForFunction(() => document.getElementById('saveText').textContent === 'Next to each image');
  assert.equal(await page.getAttribute('#saveChip', 'title'), 'Saved next to each original');
});

test('engine events drive the bar and the Settings status', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  const MB = 1048576;
  const TAIL = 'you can already convert JPG, PNG, WEBP and more.';
  const cases = [
    [{ pct: 0 }, TAIL, '0%'],
    [{ pct: 42.7, got: 5 * MB, total: 12 * MB }, '42% · 5.0 MB of 12.0 MB — ' + TAIL, '42.7%'],
    [{ pct: 150, got: 3 * MB, total: 0 }, TAIL, '100%'],
    [{ pct: null, got: 10, total: 0 }, TAIL, '0%'],
  ];
  for (const [extra, text, width] of cases) {
    await app.emit({ type: 'engine', state: 'downloading', ...extra });
    assert.ok(await page.isVisible('#engineBar'));
    assert.equal(await page.textContent('#engineTitle'), 'Adding extra formats (HEIC, AVIF, RAW, PSD …)');
    assert.equal(await page.textContent('#engineText'), text);
    assert.equal(await page.evaluate(() => document.getElementById('engineFill').style.width), width);
    assert.equal(await page.textContent('#engineStatus'), 'Downloading…');
    assert.ok(await page.isHidden('#engineRetry'));
  }
  // The back end's own reason, with its hint on getting the formats another way when it has one.
  const HINT = 'Install ImageMagick with your package manager, then press Try again.';
  const STILL = ' JPG, PNG, WEBP and other common formats still work.';
  await app.emit({ type: 'engine', state: 'error', error: 'The download was cut off.' });
  assert.equal(await page.textContent('#engineTitle'), 'Extra formats (HEIC, AVIF, RAW, PSD …) are not installed');
  assert.equal(await page.textContent('#engineText'), 'The download was cut off. Check your internet connection.' + STILL);
  assert.equal(await page.textContent('#engineStatus'), 'Not installed — The download was cut off.');
  await app.emit({ type: 'engine', state: 'error', error: 'HTTP 404 Not Found', hint: HINT });
  assert.equal(await page.textContent('#engineText'), 'HTTP 404 Not Found. ' + HINT + STILL);
  assert.ok(await page.isVisible('#engineRetry'));
  assert.ok(await page.isHidden('#engineBar .spinner'));
  assert.equal(await page.textContent('#engineStatus'), 'Not installed — HTTP 404 Not Found.');
  assert.equal(await flagged(page, '#engineAgainBtn'), false);
  await app.shot('engine-failed');

  // Retrying never downloads in a test: the answer is given here.
  const failure = 'The extra-formats engine could not be installed: HTTP 404 Not Found. ' + HINT;
  await page.route('**/invoke/retry_engine', (r) => r.fulfill({ json: { ok: false, error: failure } }));
  await page.click('#engineRetry');
  await app.waitToast(failure);
  assert.ok(await page.isHidden('#engineRetry'));

  // The texts say what this engine reads, as it said itself (Debian's: no PDF, no RAW reader).
  await app.emit({ type: 'engine', state: 'ready', engine: { name: 'ImageMagick', version: '6.9.11-60', path: '/usr/bin/convert-im6.q16', source: 'system', reads: ['HEIC', 'AVIF', 'PSD', 'SVG'], read_count: 190 } });
  assert.ok(await page.isHidden('#engineBar'));
  assert.equal(await page.textContent('#engineStatus'), 'Ready — reads HEIC, AVIF, PSD, SVG and 186 more formats.');
  assert.equal(await page.textContent('#engineWhich'), 'ImageMagick 6.9.11-60 · installed on this computer · /usr/bin/convert-im6.q16');
  assert.equal(await flagged(page, '#engineAgainBtn'), true);
});

test('without any engine the banner gives the real failure, and Try again finds a new ImageMagick', async (t) => {
  // The bridge's PATH holds no ImageMagick, and every download address is a closed port.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'pictrel-path-'));
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  const app = await h.openApp(t, browser, { env: { ...h.ENGINE, PATH: bin } });
  const { page } = app;
  // The install the start-up task would run, asked by the page as its buttons do (the test
  // bridge keeps no events for a page that has not subscribed yet).
  const failed = await page.evaluate(() => window.pxlBridge.invoke('retry_engine', {}).then(() => null, (e) => e));
  assert.match(failed, /^The extra-formats engine could not be installed: .+ Install ImageMagick with your package manager, then press Try again\.$/);
  await page.waitForFunction(() => !document.getElementById('engineRetry').hidden);
  const text = await page.textContent('#engineText');
  assert.match(text, /^.+\. Install ImageMagick with your package manager, then press Try again\. JPG, PNG, WEBP and other common formats still work\.$/);
  assert.ok(text.startsWith(failed.replace(/^The extra-formats engine could not be installed: /, '').split(' Install ImageMagick')[0]), text);
  assert.doesNotMatch(text, /Check your internet connection/);
  await app.shot('engine-banner-no-engine');

  // An ImageMagick 7 appears on PATH: the retry finds it and downloads nothing.
  const magick = path.join(bin, 'magick');
  fs.writeFileSync(magick, "#!/bin/sh\nif [ \"$1\" = -version ]; then echo 'Version: ImageMagick 7.1.1-15 Q16-HDRI x86_64 https://imagemagick.org'; exit 0; fi\n"
    + "if [ \"$1\" = -list ]; then echo '     PNG* PNG       rw-   Portable Network Graphics'; echo '    HEIC  HEIC      rw+   High Efficiency Image'; fi\n");
  fs.chmodSync(magick, 0o755);
  await page.click('#engineRetry');
  await page.waitForFunction(() => document.getElementById('engineBar').hidden);
  await page.click('.nav-btn[data-page="settings"]');
  assert.equal(await page.textContent('#engineStatus'), 'Ready — reads HEIC and 1 more format.');
  assert.equal(await page.textContent('#engineWhich'), 'ImageMagick 7.1.1-15 · installed on this computer · ' + magick);
  await app.shot('settings-engine-line');
  // The formats the engine writes are ready now; those it does not are not offered.
  const state = await app.invoke('get_state', {});
  assert.equal(state.value.engine.source, 'system');
  const ids = state.value.formats.map((f) => f.id);
  assert.ok(ids.includes('heic') && !ids.includes('avif'), ids.join(' '));
});

test('installed by the package manager without ImageMagick: one sentence everywhere, no download, no update check', async (t) => {
  const MISSING = 'HEIC, AVIF, PSD, SVG and RAW need ImageMagick: install the imagemagick package, then press Try again.';
  const app = await h.openApp(t, browser);
  const { page } = app;
  await page.route('**/invoke/get_state', async (r) => {
    const body = await (await r.fetch()).json();
    body.value.packaged = true;
    await r.fulfill({ json: body });
  });
  await page.reload();
  await page.waitForFunction((m) => document.getElementById('engineText').textContent === m, MISSING);
  assert.ok(await page.isVisible('#engineRetry'));
  // The picker marks the engine-only formats with the same sentence.
  await page.click('#formatBtn');
  const heic = page.locator('.fmt-tile[data-format="heic"]');
  assert.match(await heic.getAttribute('class'), /\bdim\b/);
  assert.equal(await heic.getAttribute('title'), MISSING);
  assert.equal(await heic.locator('.hourglass').count(), 0);
  await page.keyboard.press('Escape');
  // A file that needs the engine is queued with it, not as "Ready", and is not counted to convert.
  const svg = path.join(app.dirs.work, 'logo.svg');
  fs.writeFileSync(svg, '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>');
  await app.drop([svg]);
  const row = page.locator('.row').first();
  await row.waitFor();
  assert.equal(await row.locator('.status').textContent(), 'Needs ImageMagick');
  assert.equal(await row.locator('.detail').textContent(), MISSING);
  assert.ok(await page.isDisabled('#convertBtn'));
  await app.shot('packaged-engine-missing');
  // Settings: the same sentence with Try again; updates are the package manager's.
  await page.click('.nav-btn[data-page="settings"]');
  assert.equal(await page.textContent('#engineStatus'), MISSING);
  assert.equal(await page.textContent('#engineAgainBtn'), 'Try again');
  assert.ok(await page.isVisible('#engineAgainBtn'));
  assert.equal(await page.textContent('#updateLine'), 'Your package manager updates Pictrel, with the rest of the system.');
  assert.ok(await page.isHidden('#checkUpdateBtn'));
  await app.shot('packaged-settings');
  // Try again against the packaged back end: its answer is the sentence, shown as it is.
  await page.route('**/invoke/retry_engine', (r) => r.fulfill({ json: { ok: false, error: MISSING } }));
  await page.click('#engineAgainBtn');
  await app.waitToast(MISSING);
});

test('a successful retry replaces the format list', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await app.emit({ type: 'engine', state: 'error', error: 'x' });
  const formats = await page.evaluate(async () => (await window.pxlBridge.invoke('get_state', {})).formats);
  await page.route('**/invoke/retry_engine', (r) => r.fulfill({ json: { ok: true, value: formats.map((f) => ({ ...f, ready: true })) } }));
  await page.click('.nav-btn[data-page="settings"]');
  await page.click('#engineAgainBtn');
  await page.click('.nav-btn[data-page="home"]');
  await page.click('#formatBtn');
  await page.waitForFunction(() => document.querySelectorAll('.fmt-tile.dim').length === 0);
});

test('an update ready event shows the banner; other update states do not', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await app.emit({ type: 'update', state: 'downloading', version: '1.4.0', pct: 0 });
  await app.emit({ type: 'update', state: 'error' });
  assert.ok(await page.isHidden('#updateBanner'));
  await app.emit({ type: 'update', state: 'ready', version: '1.4.0', notes: 'Faster.' });
  assert.ok(await page.isVisible('#updateBanner'));
  assert.equal(await page.textContent('#updateTitle'), 'Version 1.4.0 is ready');
  assert.equal(await page.textContent('#updateLine'), 'Version 1.4.0 is downloaded — restart to install it.');
  // Nothing is ready in the back end: the failure is not shown.
  await page.route('**/invoke/install_update', (r) => r.fulfill({ json: { ok: false, error: 'No update is ready.' } }));
  await page.click('#installBtn');
  await page.waitForTimeout(100);
  assert.deepEqual(await app.toastLog(), []);
});

test('an update named by get_state shows the banner at start', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await page.route('**/invoke/get_state', async (r) => {
    const real = await r.fetch();
    const body = await real.json();
    body.value.update_ready = '2.0.1';
    await r.fulfill({ json: body });
  });
  await page.reload();
  await page.waitForFunction(() => document.getElementById('aboutVersion').textContent !== '');
  assert.ok(await page.isVisible('#updateBanner'));
  assert.equal(await page.textContent('#updateTitle'), 'Version 2.0.1 is ready');
});
