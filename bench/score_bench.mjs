// The score viewer on a 1 000-measure score in the real page (the result view showing a history
// file) against Verovio alone in a bare WebKitGTK page (bench/bare_window, the same engine) on the
// same text with the same options: the first page shown, a page turn and a zoom step. Both pages
// stay open and take turns, so a busy machine weighs on both alike.
// Result lines go to stdout, everything else to stderr.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { APP, launchApp, makeHome, waitInPage } from '../tests/e2e/lib/harness.mjs';
import { closeGuide } from '../tests/e2e/lib/road.mjs';
import { scoreXml } from '../app/web/src/testing/scores.mjs';

const MEASURES = 1000;
const ROUNDS = Number(process.env.SCORE_BENCH_ROUNDS ?? 7);
// Page turns are cheap, so more of them: through the score's 42 pages.
const TURNS = 40;
const GOAL = 1.3;
// The viewer's options at its starting zoom, and the one it sets at the toolkit's creation.
const OPTIONS = { smuflTextFont: 'none', scale: 50, pageWidth: 2100, pageHeight: 2970, adjustPageHeight: false, breaks: 'encoded' };
// Two texts, so that every timed first page needs a load: the viewer keeps a text it already holds.
const TITLES = ['基准曲 甲', '基准曲 乙'];
const TEXTS = TITLES.map((title) => scoreXml(MEASURES, { title }));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const log = (...args) => console.error('[score_bench]', ...args);

// The application showing the texts as history files; each step is timed in the page.
async function openApp(cleanup) {
  const home = makeHome();
  cleanup.push(() => home.remove());
  const history = path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr', 'history');
  mkdirSync(history, { recursive: true });
  const files = TEXTS.map((xml, i) => {
    const file = path.join(history, `bench-${i}.musicxml`);
    writeFileSync(file, xml);
    return file;
  });
  const app = await launchApp({ home });
  cleanup.push(() => app.stop());
  const { driver } = app;
  await driver.manage().setTimeouts({ script: 300000 });
  await waitInPage(driver, () => document.querySelector('.recognize-view') !== null, [], 20000);
  await closeGuide(driver);
  // From the click to the new page in the drawing area (pages are engraved in a worker and come
  // back as markup), its layout forced.
  const click = (css) => driver.executeAsyncScript((selector, done) => {
    const viewer = document.querySelector('.result-view .score-viewer');
    const canvas = viewer.querySelector('.sv-canvas');
    const start = performance.now();
    const observer = new MutationObserver(() => {
      observer.disconnect();
      canvas.querySelector('svg').getBoundingClientRect();
      done(performance.now() - start);
    });
    observer.observe(canvas, { childList: true });
    viewer.querySelector(selector).click();
  }, css);
  return {
    // From the recognize view to the file's first page drawn: the route, the file read through the
    // bridge, the view and viewer mounted, the load and the first page. The view may first show the
    // result the store still holds, so the page is known by its title.
    first: (i) => driver.executeAsyncScript((p, title, done) => {
      location.hash = '#/recognize';
      const routed = () => {
        if (document.querySelector('.result-view') || !document.querySelector('.recognize-view')) return setTimeout(routed, 5);
        const start = performance.now();
        location.hash = `#/result?historyId=bench&musicXmlPath=${encodeURIComponent(p)}`;
        const poll = () => {
          const svg = document.querySelector('.result-view .sv-canvas svg');
          if (!svg?.querySelector('.pgHead')?.textContent.includes(title)) return setTimeout(poll, 1);
          svg.getBoundingClientRect();
          done(performance.now() - start);
        };
        poll();
      };
      routed();
    }, files[i], TITLES[i]),
    turn: () => click('.sv-next'),
    zoom: (scale) => click(scale > 50 ? '.sv-zoom-in' : '.sv-zoom-out'),
    shown: () => driver.executeScript(() => document.querySelector('.result-view .sv-counter').textContent),
  };
}

// Verovio alone: the library's own files served to a bare web view, the markup put into a div.
async function openBarePage(cleanup) {
  const dir = mkdtempSync(path.join(tmpdir(), 'score-bench-'));
  cleanup.push(() => rmSync(dir, { recursive: true, force: true }));
  const require = createRequire(new URL('../app/web/package.json', import.meta.url));
  const dist = path.dirname(require.resolve('verovio/wasm'));
  for (const name of ['verovio-module.mjs', 'verovio.mjs']) symlinkSync(path.join(dist, name), path.join(dir, name));
  writeFileSync(path.join(dir, 'index.html'), `<!DOCTYPE html>
<html><body><div id="score"></div><script type="module">
import createVerovioModule from '/verovio-module.mjs';
import { VerovioToolkit } from '/verovio.mjs';
const toolkit = new VerovioToolkit(await createVerovioModule());
const box = document.getElementById('score');
const time = (fn) => { const start = performance.now(); fn(); return performance.now() - start; };
const draw = (page) => { box.innerHTML = toolkit.renderToSVG(page, false); box.firstElementChild.getBoundingClientRect(); };
let page = 1;
window.bench = {
  first: (xml, options) => time(() => { toolkit.setOptions(options); toolkit.loadData(xml); page = 1; draw(page); }),
  turn: () => time(() => draw(++page)),
  zoom: (options) => time(() => { toolkit.setOptions(options); toolkit.redoLayout(); draw(page); }),
  pages: () => toolkit.getPageCount(),
};
</script></body></html>`);
  const home = makeHome();
  cleanup.push(() => home.remove());
  const bare = await launchApp({ home, app: path.join(path.dirname(APP), 'bare_window'), args: [dir], browserName: 'bare-window' });
  cleanup.push(() => bare.stop());
  const { driver } = bare;
  await driver.manage().setTimeouts({ script: 300000 });
  await waitInPage(driver, () => window.bench !== undefined, [], 30000);
  const call = (name, ...args) => driver.executeScript((n, a) => window.bench[n](...a), name, args);
  return {
    first: (i) => call('first', TEXTS[i], OPTIONS),
    turn: () => call('turn'),
    zoom: (scale) => call('zoom', { ...OPTIONS, scale }),
    pages: () => call('pages'),
  };
}

function report(what, app, baseline, does) {
  const ratio = median(app) / median(baseline);
  const figure = (xs) => `${median(xs).toFixed(1)} ms`;
  console.log(`${what}: ${ratio.toFixed(2)}× (app ${figure(app)}, baseline ${figure(baseline)}) — baseline: ${does}; ` +
    `goal ≤ ${GOAL}× — ${ratio <= GOAL ? 'meets' : 'misses'}`);
}

const cleanup = [];
try {
  const app = await openApp(cleanup);
  const bare = await openBarePage(cleanup);
  const times = { app: { first: [], turn: [], zoom: [] }, bare: { first: [], turn: [], zoom: [] } };
  const both = async (step, ...args) => {
    times.app[step].push(await app[step](...args));
    times.bare[step].push(await bare[step](...args));
  };
  log(`app: first page with the view's chunk and the toolkit's creation ${(await app.first(0)).toFixed(0)} ms`);
  await bare.first(0);
  await app.first(1);
  await bare.first(1);
  for (let i = 0; i < ROUNDS; i += 1) await both('first', i % 2);
  for (let i = 0; i < TURNS; i += 1) await both('turn');
  for (let i = 0; i < ROUNDS; i += 1) await both('zoom', i % 2 === 0 ? 60 : 50);
  log(`app shows ${await app.shown()} after the turns; the bare page found ${await bare.pages()} pages`);
  log('ms', JSON.stringify(times));
  const alone = 'Verovio alone in a bare WebKitGTK page, same text and options, markup put into a div';
  report(`score first page shown (${MEASURES} measures)`, times.app.first, times.bare.first, `${alone}: load and draw page 1`);
  report(`score page turn (${MEASURES} measures)`, times.app.turn, times.bare.turn, `${alone}: draw the same page`);
  report(`score zoom step (${MEASURES} measures)`, times.app.zoom, times.bare.zoom, `${alone}: new scale, re-layout and draw the page`);
} catch (e) {
  log(e.stack ?? e);
  console.log(`score viewer (${MEASURES} measures): not measured (${e.message})`);
  process.exitCode = 1;
} finally {
  for (const undo of cleanup.reverse()) await undo();
}
