// What the page costs while nobody uses it: decorations that move only layers and rest when the
// window is left alone, stand still without a graphics card; thumbnails kept small and only near
// the view.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../../../tools/page-harness/harness.js');

const browser = h.browserForFile();

const DECORATIONS = ['drift', 'glowMove', 'gradShift', 'nudge'];

// Name, play state and animated properties of every infinite animation in the page.
const loops = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.effect && a.effect.getTiming().iterations === Infinity)
      .map((a) => ({
        name: a.animationName,
        state: a.playState,
        props: [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))].filter(
          (p) => !['offset', 'computedOffset', 'easing', 'composite'].includes(p),
        ),
      })),
  );

const stateOf = async (page) => {
  const byName = {};
  for (const l of await loops(page)) byName[l.name] = l.state;
  return byName;
};

test('decorations move only layers, rest when the window is left alone and wake on input', async (t) => {
  const app = await h.openApp(t, browser, { reducedMotion: 'no-preference', clock: true });
  const { page } = app;
  const running = await loops(page);
  for (const name of DECORATIONS) {
    const l = running.find((x) => x.name === name);
    assert.ok(l, `${name} runs on the empty Convert page`);
    assert.equal(l.state, 'running', name);
  }
  // Moving a layer is free for a compositor; a blur, a background position or an offset is a repaint.
  for (const l of running) assert.deepEqual(l.props.filter((p) => p !== 'transform' && p !== 'opacity'), [], l.name);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.blob')].map((b) => getComputedStyle(b).filter)), ['none', 'none', 'none']);

  await page.clock.fastForward(11000);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('resting')), true);
  for (const name of DECORATIONS) assert.equal((await stateOf(page))[name], 'paused', `${name} after 11 s without input`);

  await page.mouse.move(300, 300);
  for (const name of DECORATIONS) assert.equal((await stateOf(page))[name], 'running', `${name} after input`);

  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal((await stateOf(page)).drift, 'paused', 'unfocused');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal((await stateOf(page)).drift, 'running', 'focused again');
});

test('without a graphics card the decorations are drawn but stand still', async (t) => {
  const app = await h.openApp(t, browser, { reducedMotion: 'no-preference', rendering: 'software' });
  const { page } = app;
  assert.equal(await page.getAttribute('html', 'data-motion'), 'still');
  const names = (await loops(page)).map((l) => l.name);
  for (const name of DECORATIONS) assert.ok(!names.includes(name), `${name} does not run`);
  const blobs = await page.evaluate(() =>
    [...document.querySelectorAll('.blob')].map((b) => [getComputedStyle(b).opacity, getComputedStyle(b).backgroundImage.startsWith('radial-gradient')]),
  );
  assert.deepEqual(blobs, [['0.2', true], ['0.2', true], ['0.12', true]]);
  // A spinner still turns: it only shows while something is in progress.
  await app.emit({ type: 'engine', state: 'downloading', pct: 10 });
  await page.waitForSelector('.spinner:visible');
  assert.ok((await loops(page)).some((l) => l.name === 'spin' && l.state === 'running'));
});

test('thumbnails are kept once, at the size of their tile, and only rows near the view hold one', async (t) => {
  const app = await h.openApp(t, browser, { viewport: { width: 1080, height: 720 } });
  if (!(await app.needsReading())) return;
  const { page } = app;
  const [first] = app.images(['png/pngsuite-basn2c08.png']);
  const paths = [first];
  for (let i = 1; i < 60; i++) {
    const copy = path.join(path.dirname(first), `copy-${String(i).padStart(2, '0')}.png`);
    fs.copyFileSync(first, copy);
    paths.push(copy);
  }
  await app.drop(paths);
  await page.waitForFunction(() => document.querySelectorAll('#queue .row').length === 60);
  const loaded = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#queue img[data-thumb]')].map((img) => ({
        row: img.closest('.row').dataset.id,
        src: img.getAttribute('src') || '',
        w: img.naturalWidth,
        h: img.naturalHeight,
        complete: img.complete,
      })),
    );
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#queue img[data-thumb]')];
    const held = imgs.filter((i) => i.getAttribute('src'));
    return imgs.length === 60 && imgs[0].getAttribute('src') && held.every((i) => i.complete && i.naturalWidth > 0);
  });
  let imgs = await loaded();
  assert.equal(imgs.length, 60);
  const held = imgs.filter((i) => i.src);
  assert.ok(held.length > 0 && held.length < 40, `${held.length} of 60 rows hold an image`);
  assert.ok(held.every((i) => i.src.startsWith('blob:') && i.w === 48 && i.h === 48), JSON.stringify(held[0]));
  assert.ok(imgs[0].src && !imgs[59].src, 'the first row holds its image, the last does not');
  // The 112 px data: text of each item is not kept anywhere in the page.
  assert.equal(await page.evaluate(() => document.documentElement.outerHTML.includes('data:image')), false);

  await page.evaluate(() => { const m = document.getElementById('main'); m.scrollTop = m.scrollHeight; });
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#queue img[data-thumb]')];
    return imgs[59].getAttribute('src') && !imgs[0].getAttribute('src');
  });
  imgs = await loaded();
  assert.ok(imgs.filter((i) => i.src).length < 40);
});
