// Themes: the head script, the theme button cycle, the tiles, "system" following the system.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../../../tools/page-harness/harness.js');

const browser = h.browserForFile();

const look = (page) => page.getAttribute('html', 'data-theme');
const stored = (page) => page.evaluate(() => localStorage.getItem('pxl-theme'));
const savedTheme = (app) => JSON.parse(fs.readFileSync(path.join(app.dataDir, 'settings.json'), 'utf8')).theme;

test('the theme button cycles through the five looks and never picks system', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  const seen = [];
  for (let i = 0; i < 6; i++) {
    await page.click('#themeBtn');
    await page.waitForFunction((n) => window.__pxlHarness.toasts.length === n, i + 1);
    seen.push(await look(page));
  }
  assert.deepEqual(seen, ['aurora', 'sunset', 'ocean', 'dark', 'light', 'aurora']);
  // The window under the page takes each look's background colour (consecutive repeats aside).
  const backgrounds = (await page.evaluate(() => window.__pxlHarness.backgrounds.slice())).filter((c, i, all) => c !== all[i - 1]);
  assert.deepEqual(backgrounds, ['#f6f4fd', '#f1faf8', '#fff6f0', '#06111f', '#0c0a14', '#f6f4fd', '#f1faf8']);
  const texts = ['Aurora', 'Sunset', 'Ocean', 'Dark', 'Light', 'Aurora'].map((n) => 'ℹ️Theme: ' + n);
  assert.deepEqual(await app.toastLog(), texts);
  assert.equal(await stored(page), 'aurora');
  assert.equal(savedTheme(app), 'aurora');
  assert.equal(await page.getAttribute('.theme-tile[data-theme-choice="aurora"]', 'aria-pressed'), 'true');
});

test('from system or an unknown choice the button goes to aurora and light', async (t) => {
  for (const [theme, next] of [['system', 'aurora'], ['plaid', 'light']]) {
    await t.test(theme, async (t) => {
      const app = await h.openApp(t, browser, { settings: { theme } });
      await app.page.click('#themeBtn');
      await app.waitToast('Theme: ');
      assert.equal(await look(app.page), next);
    });
  }
});

test('theme tiles apply, store and save the choice, also from the keyboard', async (t) => {
  const app = await h.openApp(t, browser);
  const { page } = app;
  await page.click('.nav-btn[data-page="settings"]');
  await page.click('.theme-tile[data-theme-choice="ocean"]');
  assert.equal(await look(page), 'ocean');
  await page.focus('.theme-tile[data-theme-choice="sunset"]');
  await page.keyboard.press('Enter');
  assert.equal(await look(page), 'sunset');
  await page.waitForFunction(() => document.querySelector('.theme-tile[data-theme-choice="sunset"]').getAttribute('aria-pressed') === 'true');
  assert.equal(await page.locator('.theme-tile[aria-pressed="true"]').count(), 1);
  assert.equal(await stored(page), 'sunset');
  await app.waitSettings((s) => s.theme === 'sunset');
});

test('system follows the colour-scheme preference only while chosen', async (t) => {
  const app = await h.openApp(t, browser, { colorScheme: 'light' });
  const { page } = app;
  await page.click('.nav-btn[data-page="settings"]');
  await page.click('.theme-tile[data-theme-choice="system"]');
  assert.equal(await look(page), 'light');
  assert.equal(await stored(page), 'system');
  await page.waitForFunction(async () => true);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
  await page.click('.theme-tile[data-theme-choice="sunset"]');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForTimeout(50);
  assert.equal(await look(page), 'sunset');
});

test('the head script paints the stored choice, then the settings win', async (t) => {
  const app = await h.openApp(t, browser, { theme: 'ocean', settings: { theme: 'sunset' } });
  const { page } = app;
  assert.equal(await look(page), 'sunset');
  assert.equal(await stored(page), 'sunset');
  // Before the back end answers, only the head script has run.
  const early = await page.evaluate(async () => {
    const html = await (await fetch('/index.html')).text();
    const head = html.slice(html.indexOf('<script>') + 8, html.indexOf('</script>'));
    localStorage.setItem('pxl-theme', 'system');
    document.documentElement.removeAttribute('data-theme');
    new Function(head)();
    return document.documentElement.getAttribute('data-theme');
  });
  assert.equal(early, 'light');
});
