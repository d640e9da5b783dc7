// Screenshots of every page in a light and a dark look at both window sizes, for a person to
// look at (the folder is printed); the checks here only make sure nothing spills out of view.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../../../tools/page-harness/harness.js');

const browser = h.browserForFile();

const SIZES = [
  [1080, 720],
  [860, 580],
  [1920, 1040],
];
const LOOKS = (process.env.PXL_SHOT_LOOKS || 'light,dark').split(',');
const QUEUE = [
  'png/pngsuite-basi2c08.png',
  'photos/gnome-wood-d.webp',
  'photos/plasma-Honeywave-5120x2880.jpg',
  'photos/mei-Canon_EOS_450D.jpg',
  'misc/text-file-named.png',
];

// Nothing may be wider than the window: no sideways scrolling anywhere.
async function assertNoOverflow(page, what) {
  const wide = await page.evaluate(() => {
    const main = document.getElementById('main');
    return main.scrollWidth > main.clientWidth || document.body.scrollWidth > window.innerWidth;
  });
  assert.equal(wide, false, `${what} overflows sideways`);
}

// The output bar keeps one line (a wrapped Convert button jumped as its label changed).
async function assertOneLineBar(page, what) {
  // On one line every part overlaps every other one vertically.
  const oneLine = await page.evaluate(() => {
    const boxes = [...document.getElementById('outputBar').children].filter((c) => !c.hidden).map((c) => c.getBoundingClientRect());
    return Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom));
  });
  assert.ok(oneLine, `the output bar wraps ${what}`);
}

for (const [w, hgt] of SIZES) {
  for (const look of LOOKS) {
    test(`pages at ${w}x${hgt} in ${look}`, async (t) => {
      // Most outputs exist; the last two were deleted, so they show struck through.
      const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pictrel-shot-out-'));
      t.after(() => fs.rmSync(outDir, { recursive: true, force: true }));
      const history = h.historyEntries(8, outDir, { names: ['beach-sunset.webp', 'receipt-march.png', 'logo-final.ico', 'scan-0042.pdf', 'cat.jpg', 'mountain-panorama-with-a-rather-long-name.avif', 'diagram.tiff', 'icon.png'], formats: ['WEBP', 'PNG', 'ICO', 'PDF', 'JPG', 'AVIF', 'TIFF', 'PNG'] });
      history.slice(0, 6).forEach((e) => fs.writeFileSync(e.file, 'x'));
      const app = await h.openApp(t, browser, {
        viewport: { width: w, height: hgt },
        settings: { theme: look },
        history,
        reducedMotion: 'reduce',
        env: h.ENGINE,
      });
      const { page } = app;
      const tag = `${w}x${hgt}-${look}`;
      await assertNoOverflow(page, 'convert page');
      await assertOneLineBar(page, 'on the empty page');
      await app.shot(`convert-empty-${tag}`);
      if ((await app.missing(['probe_files', 'convert'])).length === 0 && (await app.canRead())) {
        await app.invoke('save_settings', { patch: { format: 'webp', parallel: 1, folder: app.dirs.work + '/out' } });
        await page.reload();
        await page.waitForFunction(() => document.getElementById('aboutVersion').textContent !== '');
        const files = app.images(QUEUE);
        const probed = page.waitForResponse((r) => r.url().endsWith('/invoke/probe_files'));
        await app.drop(files);
        await (await probed).finished();
        await page.waitForSelector('#queue .row');
        await page.click('#convertBtn');
        await page.waitForSelector('#queue .row.done');
        await page.waitForSelector('#queue .row.work');
        await assertNoOverflow(page, 'queue');
        await assertOneLineBar(page, 'while converting');
        await app.shot(`convert-queue-${tag}`);
        await page.click('#convertBtn');
        await page.waitForFunction(() => document.getElementById('convertLabel').textContent !== 'Stop all', null, { timeout: 120000 });
      }
      await page.click('#formatBtn');
      await app.shot(`picker-${tag}`);
      await page.keyboard.press('Escape');
      await page.click('#sizeBtn');
      await app.shot(`size-menu-${tag}`);
      await page.click('#sizeMenu [data-size="custom"]');
      await app.shot(`custom-size-${tag}`);
      await page.keyboard.press('Escape');
      await page.click('.nav-btn[data-page="history"]');
      await page.waitForTimeout(100);
      await assertNoOverflow(page, 'history page');
      await app.shot(`history-${tag}`);
      await page.click('.nav-btn[data-page="settings"]');
      await assertNoOverflow(page, 'settings page');
      await app.shot(`settings-${tag}`);
    });
  }
}
