// Node side of the page tests: starts the test bridge with private folders, opens the page in
// headless Chromium with the test window.pxlBridge, and offers the steps a test needs.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const CLIENT_SCRIPT = fs.readFileSync(path.join(__dirname, 'bridge-client.js'), 'utf8');
const REPO = path.resolve(__dirname, '..', '..');
const BRIDGE = process.env.PXL_BRIDGE || path.join(REPO, 'build', 'dev', 'tools', 'pictrel-bridge');
// The larger image corpus when there is one (PXL_TESTDATA_DIR, default ../shared/testdata), else
// the repository's own selection, which has the same layout.
const TESTDATA = [process.env.PXL_TESTDATA_DIR || path.resolve(REPO, '..', 'shared', 'testdata')]
  .find((d) => fs.existsSync(path.join(d, 'MANIFEST.tsv'))) || path.join(REPO, 'desktop', 'tests', 'data');
const NOT_YET = 'This is not available yet.';
// The system's ImageMagick, which the back end finds on PATH by itself (version 7's `magick`, or
// version 6's `convert` and `identify`, which Debian 12 ships).
const SYSTEM_ENGINE = ['magick', 'convert-im6.q16', 'convert'].some((name) =>
  (process.env.PATH || '').split(':').some((dir) => dir && fs.existsSync(path.join(dir, name))));
// Tests run without any engine unless they ask for the system's with this env option.
const ENGINE = { PXL_MAGICK: undefined };
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// A real test image by its corpus path. The corpus's large photos (photos/...) are not in the
// repository; without the corpus, a stand-in of photo size is drawn once by ImageMagick.
function testImage(name) {
  const file = path.join(TESTDATA, name);
  if (fs.existsSync(file) || !name.startsWith('photos/')) return file;
  const dir = path.join(os.tmpdir(), `pictrel-photo-stand-ins-${process.getuid()}`);
  const standIn = path.join(dir, path.basename(name));
  if (!fs.existsSync(standIn)) {
    fs.mkdirSync(dir, { recursive: true });
    const part = `${standIn}.${process.pid}.part.${path.extname(name).slice(1)}`;
    const seed = String([...name].reduce((s, c) => (s * 31 + c.charCodeAt(0)) % 100000, 7));
    execFileSync('convert', ['-size', '3200x2400', '-seed', seed, 'plasma:orange-navy', '-quality', '90', part]);
    fs.renameSync(part, standIn);
  }
  return standIn;
}

let shotDir = null;
// One folder per run for the screenshots, printed once so a person can look at them.
function screenshotDir() {
  if (!shotDir) {
    shotDir = process.env.PXL_SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), 'pictrel-shots-'));
    fs.mkdirSync(shotDir, { recursive: true });
    console.log('screenshots: ' + shotDir);
  }
  return shotDir;
}

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.PXL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// Starts the bridge; resolves with {url, proc} once it prints its address.
function startBridge(env) {
  return new Promise((resolve, reject) => {
    const proc = spawn(BRIDGE, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const fail = (why) => reject(new Error(`pictrel-bridge: ${why}\n${err}`));
    proc.on('error', (e) => fail(e.message));
    proc.on('exit', (code) => fail('exited with ' + code));
    proc.stderr.on('data', (d) => {
      err += d;
    });
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        proc.removeAllListeners('exit');
        resolve({ url: out.slice(0, nl).trim(), proc });
      }
    });
  });
}

function historyEntries(n, dir, opts) {
  const o = opts || {};
  const now = Math.floor(Date.now() / 1000);
  const list = [];
  for (let i = 0; i < n; i++) {
    const name = (o.names && o.names[i]) || `photo-${String(i).padStart(3, '0')}.webp`;
    list.push({
      name,
      file: path.join(dir, name),
      src: path.join(dir, 'src', name.replace(/\.[^.]*$/, '.jpg')),
      format: (o.formats && o.formats[i]) || 'WEBP',
      size: o.size === undefined ? 20480 + i : o.size,
      at: now - i * 60,
    });
  }
  return list;
}

// Opens a fresh app: its own bridge, folders, browser context and page.
// options: viewport, env (extra variables), history (array written to history.json),
//          settings (object written to settings.json), colorScheme, reducedMotion, theme (local storage),
//          rendering (the shell's drawing path), clock (fake timers, see Playwright's page.clock).
async function openApp(t, browser, options) {
  const o = options || {};
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pictrel-page-'));
  const dirs = {
    root,
    appdata: path.join(root, 'appdata'),
    local: path.join(root, 'local'),
    home: path.join(root, 'home'),
    work: path.join(root, 'work'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  const dataDir = path.join(dirs.appdata, 'Pictrel');
  fs.mkdirSync(dataDir, { recursive: true });
  if (o.history) fs.writeFileSync(path.join(dataDir, 'history.json'), JSON.stringify(o.history));
  if (o.settings) fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(o.settings, null, 2));

  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    APPDATA: dirs.appdata,
    LOCALAPPDATA: dirs.local,
    USERPROFILE: dirs.home,
    HOME: dirs.home,
    PXL_NO_ENGINE: '1',
    // No engine at all (a named program that is missing), unless the test's env unsets it.
    PXL_MAGICK: path.join(root, 'no-engine', 'magick'),
    // Nothing in a test may reach the internet: the update server is a closed local port.
    PXL_UPDATE_URL: 'http://127.0.0.1:9/latest.json',
    ...(o.env || {}),
  };
  const bridge = await startBridge(env);
  const context = await browser.newContext({
    viewport: o.viewport || { width: 1080, height: 720 },
    colorScheme: o.colorScheme || 'light',
    // Animations are off unless a test asks for them: software rendering of the blurred layers is slow.
    reducedMotion: o.reducedMotion || 'reduce',
    locale: 'en-GB',
  });
  if (o.theme) {
    await context.addInitScript((v) => {
      try {
        window.localStorage.setItem('pxl-theme', v);
      } catch (e) {
        /* ignore */
      }
    }, o.theme);
  }
  await context.addInitScript({ content: CLIENT_SCRIPT });
  // The window's drawing path as the desktop shell reports it ("software" without a graphics card).
  if (o.rendering) {
    await context.addInitScript((r) => {
      window.pxlBridge.rendering = r;
    }, o.rendering);
  }
  // Fake timers from the first script on, so a test can skip ahead in time.
  if (o.clock) await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push('console: ' + m.text());
  });
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));

  let launchBase = 0;
  const app = {
    page,
    context,
    url: bridge.url,
    dirs,
    dataDir,
    errors,
    dialogs: [],
    dialogAnswer: true,
    async invoke(name, args) {
      const r = await fetch(bridge.url + 'invoke/' + name, { method: 'POST', body: JSON.stringify(args || {}) });
      return r.json();
    },
    // Skips the test while a command still answers that it is not built.
    async needs(...commands) {
      const missing = await app.missing(commands);
      if (missing.length) t.skip(`the back end does not offer ${missing.join(', ')} yet`);
      return missing.length === 0;
    },
    // Skips the test unless the back end can read real images (built-in decoders or the engine).
    async needsReading() {
      const ok = await app.canRead();
      if (!ok) t.skip('the back end cannot read images yet: probe_files gives no dimensions for a plain PNG');
      return ok;
    },
    async canRead() {
      const png = path.join(TESTDATA, 'png', 'pngsuite-basn0g04.png');
      const r = await app.invoke('probe_files', { paths: [png] });
      return r.ok && r.value.length === 1 && r.value[0].w > 0;
    },
    // Skips the test unless it runs with the system's engine (it turns unreadable files into errors).
    needsEngine() {
      const asked = !!o.env && 'PXL_MAGICK' in o.env && o.env.PXL_MAGICK === undefined;
      if (!asked || !SYSTEM_ENGINE) t.skip('no engine program: install imagemagick (scripts/packages.txt)');
      return asked && SYSTEM_ENGINE;
    },
    // Commands that still answer "not available yet". Each is called once with harmless
    // arguments (a non-existent path, no queued dialog answer); history_clear is judged by
    // history_list, which comes with it, so a test's history is never wiped here.
    async missing(commands) {
      const probes = {
        probe_files: ['probe_files', { paths: [] }],
        convert: ['convert', { items: [] }],
        cancel: ['cancel', { ids: [] }],
        history_list: ['history_list', {}],
        history_clear: ['history_list', {}],
        history_remove: ['history_remove', { file: path.join(dirs.work, 'no-such-entry') }],
        pick_files: ['pick_files', { folder: false }],
        choose_folder: ['choose_folder', {}],
        open_path: ['open_path', { path: path.join(dirs.work, 'no-such-file'), select: false }],
        open_url: ['open_url', { url: 'http://not-opened.invalid/' }],
      };
      const missing = [];
      for (const c of commands) {
        const [name, args] = probes[c];
        const r = await app.invoke(name, args);
        if (!r.ok && r.error === NOT_YET) missing.push(c);
      }
      launchBase = (await app.launched()).length;
      return missing;
    },
    // Waits for `n` programs started since the last availability check; returns them.
    async waitLaunches(n) {
      let all = [];
      for (let i = 0; i < 100; i++) {
        all = (await app.launched()).slice(launchBase);
        if (all.length >= n) break;
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.equal(all.length, n, 'programs started: ' + JSON.stringify(all));
      return all;
    },
    async answerPick(paths) {
      await fetch(bridge.url + 'test/answer/pick_files', { method: 'POST', body: JSON.stringify(paths) });
    },
    async answerFolder(folder) {
      await fetch(bridge.url + 'test/answer/choose_folder', { method: 'POST', body: JSON.stringify(folder) });
    },
    async launched() {
      return (await fetch(bridge.url + 'test/launched')).json();
    },
    fire(name, payload) {
      return page.evaluate(([n, p]) => window.__pxlHarness.fire(n, p), [name, payload]);
    },
    async drop(paths) {
      await app.fire('drag-enter', {});
      await app.fire('drag-drop', { paths });
    },
    emit(payload) {
      return app.fire('pxl', payload);
    },
    windowOps() {
      return page.evaluate(() => window.__pxlHarness.windowOps.slice());
    },
    // Waits for the page's question dialog, answers it (the agreeing button when `yes`) and
    // returns what it asked: [title, text, agree button, decline button].
    async answerAsk(yes) {
      await page.waitForSelector('#askDialog', { state: 'visible' });
      const asked = await page.evaluate(() => ['askTitle', 'askText', 'askYes', 'askNo'].map((id) => document.getElementById(id).textContent));
      await page.click(yes ? '#askYes' : '#askNo');
      await page.waitForSelector('#askDialog', { state: 'hidden' });
      return asked;
    },
    // Chooses a size in the output bar's size menu ("none", "p50", "m800", "custom", …).
    async chooseSize(value) {
      await page.click('#sizeBtn');
      await page.click(`#sizeMenu [data-size="${value}"]`);
    },
    sizeValue() {
      return page.getAttribute('#sizeBtn', 'data-value');
    },
    // Copies real images from the shared test data into a folder of the test.
    images(names, sub) {
      const dir = path.join(dirs.work, sub || 'in');
      fs.mkdirSync(dir, { recursive: true });
      return names.map((n) => {
        const dest = path.join(dir, path.basename(n));
        fs.copyFileSync(testImage(n), dest);
        return dest;
      });
    },
    async shot(name) {
      const file = path.join(screenshotDir(), name + '.png');
      await page.screenshot({ path: file });
      return file;
    },
    // The settings file as the back end last wrote it (null before the first save).
    settingsFile() {
      try {
        return JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));
      } catch (e) {
        return null;
      }
    },
    async waitSettings(pred) {
      for (let i = 0; i < 100; i++) {
        const s = app.settingsFile();
        if (s && pred(s)) return s;
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.fail('settings.json never matched; it holds ' + JSON.stringify(app.settingsFile()));
    },
    rows: () => page.locator('#queue .row'),
    toasts: () => page.locator('#toasts .toast .toast-text'),
    // Every toast shown so far (icon and text), also those that have left.
    toastLog: () => page.evaluate(() => window.__pxlHarness.toasts.slice()),
    async waitToast(text) {
      await page.waitForFunction((t) => window.__pxlHarness.toasts.some((x) => x.includes(t)), text);
    },
  };
  page.on('dialog', async (d) => {
    app.dialogs.push(d.message());
    if (app.dialogAnswer) await d.accept();
    else await d.dismiss();
  });

  t.after(async () => {
    const seen = errors.slice();
    await context.close().catch(() => {});
    bridge.proc.kill('SIGTERM');
    fs.rmSync(root, { recursive: true, force: true });
    if (seen.length) throw new Error('the page reported errors:\n' + seen.join('\n'));
  });

  await page.goto(bridge.url);
  await page.evaluate(() => window.__pxlHarness.connected);
  // The start sequence is over once the version is written.
  await page.waitForFunction(() => document.getElementById('aboutVersion').textContent !== '');
  return app;
}

// One browser for all tests of the calling file: launched before the first, closed after the
// last. The returned object stands for that browser, so it can be handed out before launch.
function browserForFile() {
  const { before, after } = require('node:test');
  let browser = null;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
  });
  return new Proxy({}, {
    get(_, key) {
      const value = browser[key];
      return typeof value === 'function' ? value.bind(browser) : value;
    },
  });
}

module.exports = { launchBrowser, browserForFile, openApp, historyEntries, screenshotDir, TESTDATA, NOT_YET, ENGINE, SYSTEM_ENGINE };
