// The score viewer's first page of a 300-measure score in the real page (the result view in history
// mode) against Verovio alone in Node on the same file with the same options. Prints ratios.
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { launchApp, makeHome, waitInPage } from '../tests/e2e/lib/harness.mjs';

const MEASURES = 300;
const ROUNDS = Number(process.env.SCORE_BENCH_ROUNDS ?? 9);
// The viewer's options at its starting zoom.
const OPTIONS = { scale: 50, pageWidth: 2100, pageHeight: 2970, adjustPageHeight: false, breaks: 'encoded' };

// One part, four quarter notes a measure, a system every 4 measures and a page every 24.
function scoreXml(measures) {
  const steps = ['C', 'D', 'E', 'F', 'G', 'A', 'B'];
  const body = [];
  for (let m = 1; m <= measures; m += 1) {
    const breaks = m === 1 ? '' : m % 24 === 1 ? '<print new-page="yes"/>' : m % 4 === 1 ? '<print new-system="yes"/>' : '';
    const attributes = m === 1
      ? '<attributes><divisions>1</divisions><key><fifths>0</fifths></key><time><beats>4</beats><beat-type>4</beat-type></time>' +
        '<clef><sign>G</sign><line>2</line></clef></attributes>'
      : '';
    const notes = [0, 1, 2, 3].map((n) => {
      const i = (m * 3 + n) % 14;
      return `<note><pitch><step>${steps[i % 7]}</step><octave>${4 + Math.floor(i / 7)}</octave></pitch>` +
        '<duration>1</duration><type>quarter</type></note>';
    });
    body.push(`<measure number="${m}">${breaks}${attributes}${notes.join('')}</measure>`);
  }
  return '<?xml version="1.0" encoding="UTF-8"?>\n<score-partwise version="4.0"><work><work-title>基准曲</work-title></work>' +
    '<part-list><score-part id="P1"><part-name>Piano</part-name></score-part></part-list>' +
    `<part id="P1">${body.join('\n')}</part></score-partwise>`;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function inNode(xml) {
  const require = createRequire(new URL('../app/web/package.json', import.meta.url));
  const start = performance.now();
  const createModule = (await import(require.resolve('verovio/wasm'))).default;
  const { VerovioToolkit } = await import(require.resolve('verovio/esm'));
  const toolkit = new VerovioToolkit(await createModule());
  const firstPage = () => {
    toolkit.setOptions(OPTIONS);
    toolkit.loadData(xml);
    toolkit.getPageCount();
    return toolkit.renderToSVG(1, false);
  };
  firstPage();
  const cold = performance.now() - start;
  const times = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const t = performance.now();
    firstPage();
    times.push(performance.now() - t);
  }
  return { cold, warm: median(times), pages: toolkit.getPageCount() };
}

async function inPage(xml) {
  const home = makeHome();
  const history = path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr', 'history');
  mkdirSync(history, { recursive: true });
  const file = path.join(history, 'bench.musicxml');
  writeFileSync(file, xml);
  const app = await launchApp({ home });
  try {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 120000 });
    await waitInPage(driver, () => document.querySelector('.recognize-view') !== null, [], 20000);
    // Route change to the drawn SVG: the view's chunk, the toolkit's creation, the file read and the render.
    const cold = await driver.executeAsyncScript((p, done) => {
      const start = performance.now();
      location.hash = `#/result?historyId=bench&musicXmlPath=${encodeURIComponent(p)}`;
      const poll = () => {
        const svg = document.querySelector('.result-view .sv-canvas svg');
        if (svg) { svg.getBoundingClientRect(); done(performance.now() - start); } else setTimeout(poll, 1);
      };
      poll();
    }, file);
    await waitInPage(driver, () => !document.querySelector('.result-view .sv-next')?.disabled, [], 20000);
    // Page 1 again after page 2, as a user turns back: one full load, layout and render, then the page's layout.
    const result = await driver.executeScript((rounds) => {
      const viewer = document.querySelector('.result-view .score-viewer');
      const times = [];
      for (let i = 0; i < rounds; i += 1) {
        viewer.querySelector('.sv-next').click();
        const start = performance.now();
        viewer.querySelector('.sv-prev').click();
        viewer.querySelector('.sv-canvas svg').getBoundingClientRect();
        times.push(performance.now() - start);
      }
      times.sort((a, b) => a - b);
      return { warm: times[Math.floor(times.length / 2)], counter: viewer.querySelector('.sv-counter').textContent };
    }, ROUNDS);
    return { cold, ...result };
  } finally {
    await app.stop();
    home.remove();
  }
}

try {
  const xml = scoreXml(MEASURES);
  const node = await inNode(xml);
  const page = await inPage(xml);
  console.log(`score first page (${MEASURES} measures, ${page.counter} in the page, ${node.pages} pages in Node): ` +
    `page ${page.warm.toFixed(1)} ms vs Verovio in Node ${node.warm.toFixed(1)} ms = ${(page.warm / node.warm).toFixed(2)}x`);
  console.log(`score first show (route to SVG vs Node import + toolkit + render): page ${page.cold.toFixed(0)} ms vs ` +
    `Node ${node.cold.toFixed(0)} ms = ${(page.cold / node.cold).toFixed(2)}x`);
} catch (e) {
  console.log(`score first page: not measured (${e.message})`);
}
