// 10 MB of bytes through the bridge from the real page, each way, against a bare fetch of the same
// bytes in a bare WebKitGTK page (the same engine, the same app scheme), timed in turn in one run:
// write_file (page -> native) and read_text_file (native -> page) of a file on a file system in
// memory, so that the figures are the transfer's and not the disk's.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { inPage, launchPair, timeInTurn } from './lib/pair.mjs';
import { mbps, median, notMeasured, report, resultLine } from './lib/result.mjs';

const SIZE = 10 * 1024 * 1024;
const BLOCKS = Number(process.env.TRANSFER_BENCH_BLOCKS ?? 7);
const throughput = (ms) => SIZE / 2 ** 20 / (ms / 1000);

const makeData = `const data = new Uint8Array(args[0]);
  for (let at = 0; at < data.length; at += 65536) crypto.getRandomValues(data.subarray(at, at + 65536));
  window.__data = data;`;

const cases = [
  {
    what: 'bridge 10 MB bytes page → native (write_file)',
    baseline: 'a bare fetch posting the same bytes to the app scheme of a bare WebKitGTK page, which reads them whole',
    app: `const ipc = window.__LUMORA_IPC__;
      window.__bench = () => ipc.invoke('plugin:fs|write_file', window.__data,
        { headers: { path: encodeURIComponent(args[1]), options: 'null' } });`,
    bare: `window.__bench = async () => { await (await fetch('/__keep__', { method: 'POST', body: window.__data })).arrayBuffer(); };`,
  },
  {
    what: 'bridge 10 MB bytes native → page (read_text_file)',
    baseline: 'a bare fetch of the same bytes from the app scheme of a bare WebKitGTK page',
    app: `const ipc = window.__LUMORA_IPC__;
      await ipc.invoke('plugin:fs|write_file', window.__data, { headers: { path: encodeURIComponent(args[1]), options: 'null' } });
      window.__bench = async () => {
        const bytes = await ipc.invoke('plugin:fs|read_text_file', { path: args[1] });
        if (bytes.byteLength !== args[0]) throw new Error('short read');
      };`,
    bare: `await fetch('/__keep__', { method: 'POST', body: window.__data });
      window.__bench = async () => {
        const bytes = await (await fetch('/__kept__')).arrayBuffer();
        if (bytes.byteLength !== args[0]) throw new Error('short read');
      };`,
  },
];

let pair;
try {
  pair = await launchPair({ inMemory: true });
  const dir = path.join(pair.homes[0].env.XDG_DATA_HOME, 'com.lumora.omr', 'bench');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'transfer.bin');
  for (const side of [pair.app, pair.bare]) await inPage(side.driver, makeData, SIZE);
  for (const c of cases) {
    try {
      await inPage(pair.app.driver, c.app, SIZE, file);
      await inPage(pair.bare.driver, c.bare, SIZE, file);
      const times = await timeInTurn(pair, { blocks: BLOCKS, rounds: 3 });
      report(resultLine({ what: `${c.what} (median)`, app: throughput(median(times.app)),
        baseline: throughput(median(times.bare)), format: mbps, does: c.baseline, goal: 0.8, higherIsBetter: true }));
    } catch (e) {
      notMeasured(c.what, e);
    }
  }
} catch (e) {
  notMeasured('bridge 10 MB transfers', e);
} finally {
  await pair?.stop();
}
