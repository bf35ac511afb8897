// Saving history records in the real page, against one plain write of the file the save leaves:
// the records of a 100-page run into a 50 000-record history, and one record into 10 000. The store
// is the application's own module (the page imports the chunk it already names), so its queue, its
// cached path and the copy of its last write are the app's. Each case is measured twice: with the
// file still the store's own last write (every save after the first of a page's life), against one
// plain write of its bytes, and after another writer has touched it (the store must read it first),
// against a plain read, check and write of the same file.
// Result lines on stdout; anything else on stderr.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchApp, makeHome, waitInPage } from '../tests/e2e/lib/harness.mjs';

const ROUNDS = Number(process.env.HISTORY_BENCH_ROUNDS ?? 7);
const GOAL = 1.5;
const CASES = [
  { records: 50000, batch: 100, what: 'history: a 100-page run saved into 50 000 records' },
  { records: 10000, batch: 1, what: 'history: one record saved into 10 000 records' },
];

function record(appData, i) {
  const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
  const folder = path.join(appData, 'history');
  return {
    id,
    createdAt: 1767225600000 + i * 1000,
    imagePath: path.join(appData, 'cache', `page_${id}.png`),
    thumbnailPath: path.join(folder, `${id}_thumb.png`),
    ...(i % 3 === 0 ? { musicXmlPath: path.join(folder, `${id}.musicxml`) } : {}),
    status: 'success',
    title: `练习曲 ${i}`,
    composer: '佚名',
    systemCount: 3,
    measureCount: 12,
    ...(i % 3 === 0 ? { duration: 1.234 } : {}),
  };
}

// In the page: alternates store saves with plain writes of the bytes each save left, `rounds` times
// per kind of save, and answers the medians.
async function measureInPage(batches, done) {
  try {
    const entry = await (await fetch(document.querySelector('script[type=module]').src)).text();
    const chunk = `/assets/${entry.match(/history-[\w-]+\.js/)[0]}`;
    const exported = Object.values(await import(chunk));
    const saveAll = exported.find((f) => typeof f === 'function' && String(f).includes('Saving recognition record:'));
    if (!saveAll) throw new Error(`saveRecognitionRecords not found in ${chunk}`);
    const ipc = window.__LUMORA_IPC__;
    const dataDir = await ipc.invoke('plugin:path|resolve_directory', { directory: 14 });
    const historyPath = await ipc.invoke('plugin:path|join', { paths: [dataDir, 'db', 'history.json'] });
    const plainPath = await ipc.invoke('plugin:path|join', { paths: [dataDir, 'db', 'plain.json'] });
    const readBytes = async (p) => new Uint8Array(await ipc.invoke('plugin:fs|read_text_file', { path: p }));
    const plainWrite = (p, bytes) => ipc.invoke('plugin:fs|write_text_file', bytes,
      { headers: { path: encodeURIComponent(p), options: 'null' } });
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const list = JSON.parse(new TextDecoder().decode(await readBytes(historyPath)));
    const timed = async (f) => { const start = performance.now(); await f(); return performance.now() - start; };
    // What any save must do that finds the file changed: read it, check it is a list, put the
    // records in front and write it all.
    const readCheckWrite = async (p, batch) => {
      const old = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(await readBytes(p)));
      if (!Array.isArray(old)) throw new Error('not a list');
      old.unshift(...[...batch].reverse());
      await plainWrite(p, new TextEncoder().encode(JSON.stringify(old, null, 2)));
    };
    const samples = { own: [], touched: [], plain: [], readCheckWrite: [] };
    let bytes = new Uint8Array();
    for (const [i, batch] of batches.entries()) {
      // The first save of the page's life reads the file and is not measured; afterwards every
      // other save finds the file touched by another writer (the same bytes, a new file).
      const kind = i === 0 ? null : i % 2 ? 'own' : 'touched';
      if (kind === 'touched') await plainWrite(historyPath, bytes);
      const ms = await timed(() => saveAll(batch));
      list.unshift(...[...batch].reverse());
      bytes = new TextEncoder().encode(JSON.stringify(list, null, 2));
      if (kind === 'touched') samples.readCheckWrite.push(await timed(() => readCheckWrite(plainPath, batch)));
      const plainMs = await timed(() => plainWrite(plainPath, bytes));
      if (kind) {
        samples[kind].push(ms);
        samples.plain.push(plainMs);
      }
    }
    const saved = await readBytes(historyPath);
    const plain = await readBytes(plainPath);
    const same = saved.length === plain.length && saved.every((b, i) => b === plain[i]);
    done({ own: median(samples.own), touched: median(samples.touched), plain: median(samples.plain),
      readCheckWrite: median(samples.readCheckWrite), bytes: saved.length, same });
  } catch (e) {
    done({ error: String(e) });
  }
}

const line = (what, app, baseline, baselineDoes) => {
  const ratio = app / baseline;
  return `${what}: ${ratio.toFixed(2)}× (app ${app.toFixed(1)} ms, baseline ${baseline.toFixed(1)} ms) — ` +
    `baseline: ${baselineDoes}; goal ≤ ${GOAL}× — ${ratio <= GOAL ? 'meets' : 'misses'}`;
};
const megabytes = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

async function runCase({ records, batch, what }) {
  const home = makeHome();
  const appData = path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr');
  mkdirSync(path.join(appData, 'db'), { recursive: true });
  writeFileSync(path.join(appData, 'db', 'history.json'),
    JSON.stringify(Array.from({ length: records }, (_, i) => record(appData, i)), null, 2));
  const app = await launchApp({ home });
  try {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 600000 });
    await waitInPage(driver, () => document.querySelector('.recognize-view') !== null, [], 20000);
    let next = records;
    const batches = Array.from({ length: 2 * ROUNDS + 1 }, () =>
      Array.from({ length: batch }, () => record(appData, next++)));
    const result = await driver.executeAsyncScript(measureInPage, batches);
    if (result.error) throw new Error(result.error);
    if (!result.same) throw new Error('the store wrote other bytes than the plain write');
    console.log(line(what, result.own, result.plain, `write_text_file of the ${megabytes(result.bytes)} the ` +
      'save left (bytes ready, nothing to serialise) through the same bridge'));
    console.log(line(`${what}, after another writer touched the file`, result.touched, result.readCheckWrite,
      `through the same bridge, the least such a save must do: read_text_file of the file, JSON.parse, the ` +
      `records put in front, JSON.stringify, write_text_file of the ${megabytes(result.bytes)}`));
  } finally {
    await app.stop();
    home.remove();
  }
}

let status = 0;
for (const c of CASES) {
  try {
    await runCase(c);
  } catch (e) {
    console.error(`${c.what}: could not run (${e.message})`);
    status = 1;
  }
}
process.exit(status);
