// The score viewer in the real window (the result view opening a history file): the text glyphs of
// the music font load under the page's policy, and the zoom changes the page's displayed size.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, makeHome, waitInPage } from './lib/harness.mjs';
import { closeGuide } from './lib/road.mjs';
import { scoreXml } from '../../app/web/src/testing/scores.mjs';

describe('score viewer in the real window', () => {
  let home;
  let app;
  let history;
  // Shows the history file `name` (written from `xml`) in the result view, from the recognize view.
  const show = async (name, xml) => {
    const file = path.join(history, name);
    writeFileSync(file, xml);
    await app.driver.executeScript((p) => {
      location.hash = '#/recognize';
      setTimeout(() => { location.hash = `#/result?historyId=x&musicXmlPath=${encodeURIComponent(p)}`; }, 100);
    }, file);
    await waitInPage(app.driver, () => document.querySelector('.result-view .sv-canvas svg') !== null, [], 30000);
  };

  before(async () => {
    home = makeHome();
    history = path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr', 'history');
    mkdirSync(history, { recursive: true });
    app = await launchApp({ home });
    const { driver } = app;
    await waitInPage(driver, () => document.querySelector('.recognize-view') !== null, [], 20000);
    await closeGuide(driver);
    // The route changes by hash, so the listener sees everything the viewer's page does from here on.
    await driver.executeScript(() => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    await show('tempo.musicxml', scoreXml(48));
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('draws the tempo mark and the chord symbol with the loaded music font and no policy violation', async () => {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 20000 });
    const seen = await driver.executeAsyncScript((done) => {
      document.fonts.ready.then(() => setTimeout(() => done({
        violations: window.violations,
        fonts: [...document.fonts].map((f) => `${f.family.replace(/["']/g, '')} ${f.status}`),
        glyphs: document.querySelectorAll('.sv-canvas svg tspan[font-family="Leipzig"]').length,
      }), 200));
    });
    assert.deepEqual(seen.violations, []);
    assert.ok(seen.fonts.includes('Leipzig loaded'), seen.fonts.join(', '));
    // One in the tempo mark, one (the flat) in the chord symbol.
    assert.equal(seen.glyphs, 2);
  });

  test('the page\'s displayed size follows the zoom without distortion, and scrolls when wider than its box', async () => {
    const { driver } = app;
    const measure = () => driver.executeScript(() => {
      const canvas = document.querySelector('.result-view .sv-canvas');
      const box = canvas.querySelector('svg').getBoundingClientRect();
      return { zoom: document.querySelector('.result-view .sv-zoom').textContent, width: box.width, height: box.height,
        scrolls: canvas.scrollWidth > canvas.clientWidth };
    });
    const half = await measure();
    for (let i = 0; i < 5; i += 1) await driver.findElement({ css: '.result-view .sv-zoom-in' }).click();
    // Pages are engraved off the page's thread: the zoom label changes at once, the page when it lands.
    await waitInPage(driver, () => document.querySelector('.result-view .sv-zoom').textContent === '100%' &&
      document.querySelector('.result-view .sv-canvas svg').getBoundingClientRect().width === 2100);
    const full = await measure();
    assert.equal(half.zoom, '50%');
    assert.equal(half.width, 1050);
    assert.equal(full.width, 2100);
    for (const shown of [half, full]) assert.ok(Math.abs(shown.height / shown.width - 2970 / 2100) < 0.002, JSON.stringify(shown));
    assert.equal(full.scrolls, true);
  });

  test('markup in the title, words and lyrics shows as text and runs nothing', async () => {
    const { driver } = app;
    await show('markup.musicxml', scoreXml(4, {
      title: '&lt;script&gt;window.pwned = 1&lt;/script&gt;',
      words: '&lt;img src=x onerror="window.pwned = 2"&gt;',
      lyric: '&lt;svg onload="window.pwned = 3"&gt;',
    }));
    await driver.sleep(300);
    const seen = await driver.executeScript(() => {
      const svg = document.querySelector('.result-view .sv-canvas svg');
      const handlers = [...svg.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on')));
      return { pwned: window.pwned ?? null, elements: svg.querySelectorAll('script, img, foreignObject').length + handlers.length,
        texts: [...svg.querySelectorAll('tspan')].map((t) => t.textContent) };
    });
    assert.deepEqual({ pwned: seen.pwned, elements: seen.elements }, { pwned: null, elements: 0 });
    for (const text of ['<script>window.pwned = 1</script>', '<img src=x onerror="window.pwned = 2">', '<svg onload="window.pwned = 3">']) {
      assert.ok(seen.texts.includes(text), `${text} in ${JSON.stringify(seen.texts)}`);
    }
  });
});
