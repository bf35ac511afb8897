// `saveRecognitionRecord` into a 10 000-record history in the real page, against a plain write of
// the same JSON through the same file-system command. The store is the application's own module:
// the page imports the chunk it already loaded, so the queue and the cached path are the app's.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchApp, makeHome, waitInPage } from '../tests/e2e/lib/harness.mjs';

const RECORDS = 10000;
const ROUNDS = Number(process.env.HISTORY_BENCH_ROUNDS ?? 7);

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

const home = makeHome();
const appData = path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr');
mkdirSync(path.join(appData, 'db'), { recursive: true });
const records = Array.from({ length: RECORDS }, (_, i) => record(appData, i));
writeFileSync(path.join(appData, 'db', 'history.json'), JSON.stringify(records, null, 2));
const app = await launchApp({ home });
try {
  const { driver } = app;
  await driver.manage().setTimeouts({ script: 120000 });
  await waitInPage(driver, () => document.querySelector('.recognize-view') !== null, [], 20000);
  // The history view loads the store's chunk; its list of 1000 cards is not part of the measure.
  await driver.executeScript(() => { location.hash = '#/history'; });
  await waitInPage(driver, () => document.querySelectorAll('.history-view .card').length > 0, [], 30000);
  const fresh = Array.from({ length: ROUNDS + 1 }, (_, i) => record(appData, RECORDS + i));
  const result = await driver.executeAsyncScript(async (extra, done) => {
    try {
      // The entry chunk names the store's chunk in its preload map.
      const entry = await (await fetch(document.querySelector('script[type=module]').src)).text();
      const chunk = `/assets/${entry.match(/history-[\w-]+\.js/)[0]}`;
      const exported = Object.values(await import(chunk));
      const save = exported.find((f) => typeof f === 'function' && String(f).includes('Saving recognition record:'));
      if (!save) throw new Error(`saveRecognitionRecord not found in ${chunk}`);
      const ipc = window.__LUMORA_IPC__;
      const dataDir = await ipc.invoke('plugin:path|resolve_directory', { directory: 14 });
      const historyPath = await ipc.invoke('plugin:path|join', { paths: [dataDir, 'db', 'history.json'] });
      const plainPath = await ipc.invoke('plugin:path|join', { paths: [dataDir, 'db', 'plain.json'] });
      // The same command and the same bytes the store writes: the list with the new record first.
      const list = JSON.parse(new TextDecoder().decode(await ipc.invoke('plugin:fs|read_text_file', { path: historyPath })));
      const plainWrite = (text) => ipc.invoke('plugin:fs|write_text_file', new TextEncoder().encode(text),
        { headers: { path: encodeURIComponent(plainPath), options: 'null' } });
      const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      await save(extra[0]); // warm: resolves and caches the file path
      list.unshift(extra[0]);
      const saves = [];
      const plains = [];
      for (const rec of extra.slice(1)) {
        let start = performance.now();
        await save(rec);
        saves.push(performance.now() - start);
        list.unshift(rec);
        start = performance.now();
        await plainWrite(JSON.stringify(list, null, 2));
        plains.push(performance.now() - start);
      }
      const check = new TextDecoder().decode(await ipc.invoke('plugin:fs|read_text_file', { path: historyPath }));
      done({ save: median(saves), plain: median(plains), bytes: check.length,
        same: check === new TextDecoder().decode(await ipc.invoke('plugin:fs|read_text_file', { path: plainPath })) });
    } catch (e) {
      done({ error: String(e) });
    }
  }, fresh);
  if (result.error) throw new Error(result.error);
  if (!result.same) throw new Error('the store wrote other bytes than the plain write');
  console.log(`history save (${RECORDS} records, ${(result.bytes / 1e6).toFixed(1)} MB): saveRecognitionRecord ` +
    `${result.save.toFixed(1)} ms vs plain write_text_file ${result.plain.toFixed(1)} ms = ${(result.save / result.plain).toFixed(2)}x`);
} catch (e) {
  console.log(`history save: not measured (${e.message})`);
} finally {
  await app.stop();
  home.remove();
}
