// 10 MB through the bridge from the real page: write_file (page -> native -> disk) and read_text_file
// (disk -> native -> page), each against raw file I/O of the same bytes in this process with the same
// steps (the plug-in's write is atomic: temporary file, fsync, rename, fsync of the folder).
// Prints ratios and MB/s; never fails on time.
import { closeSync, fsyncSync, mkdirSync, openSync, readFileSync, renameSync, writeSync } from 'node:fs';
import path from 'node:path';
import { launchApp, makeHome } from '../tests/e2e/lib/harness.mjs';

const SIZE = 10 * 1024 * 1024;
const ROUNDS = Number(process.env.TRANSFER_BENCH_ROUNDS ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mbps = (ms) => SIZE / 2 ** 20 / (ms / 1000);

function rawWrite(file, bytes) {
  const temp = `${file}.raw-tmp`;
  const fd = openSync(temp, 'w');
  for (let at = 0; at < bytes.length;) at += writeSync(fd, bytes, at, bytes.length - at);
  fsyncSync(fd);
  closeSync(fd);
  renameSync(temp, file);
  const dir = openSync(path.dirname(file), 'r');
  fsyncSync(dir);
  closeSync(dir);
}

function timeRaw(fn) {
  const samples = [];
  fn();  // warm
  for (let i = 0; i < ROUNDS; i += 1) {
    const start = performance.now();
    fn();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

const home = makeHome();
const dir = path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr', 'bench');
mkdirSync(dir, { recursive: true });
const file = path.join(dir, 'transfer.bin');
const app = await launchApp({ home });
try {
  const { driver } = app;
  await driver.wait(async () => driver.executeScript(() => !!window.__LUMORA_IPC__), 20000);
  await driver.manage().setTimeouts({ script: 300000 });
  const page = await driver.executeAsyncScript(async (target, size, rounds, done) => {
    try {
      const ipc = window.__LUMORA_IPC__;
      const data = new Uint8Array(size);
      for (let at = 0; at < size; at += 65536) crypto.getRandomValues(data.subarray(at, at + 65536));
      const write = () => ipc.invoke('plugin:fs|write_file', data, {
        headers: { path: encodeURIComponent(target), options: 'null' },
      });
      let length = 0;
      const read = async () => { length = (await ipc.invoke('plugin:fs|read_text_file', { path: target })).byteLength; };
      const time = async (fn) => {
        await fn();  // warm
        const samples = [];
        for (let i = 0; i < rounds; i += 1) {
          const start = performance.now();
          await fn();
          samples.push(performance.now() - start);
        }
        return samples.sort((a, b) => a - b)[Math.floor(rounds / 2)];
      };
      const writeMs = await time(write);
      const readMs = await time(read);
      done({ writeMs, readMs, length });
    } catch (e) {
      done({ error: String(e) });
    }
  }, file, SIZE, ROUNDS);
  if (page.error) throw new Error(page.error);
  const bytes = readFileSync(file);
  if (bytes.length !== SIZE || page.length !== SIZE) throw new Error(`sizes differ: ${bytes.length}, ${page.length}`);

  const rawFile = path.join(dir, 'raw.bin');
  const rawWriteMs = timeRaw(() => rawWrite(rawFile, bytes));
  const rawReadMs = timeRaw(() => readFileSync(rawFile));
  const line = (what, ms, rawMs) =>
    `transfer 10 MB ${what}: ${ms.toFixed(1)} ms = ${mbps(ms).toFixed(0)} MB/s vs raw file I/O ${rawMs.toFixed(1)} ms` +
    ` (${mbps(rawMs).toFixed(0)} MB/s) = ${(ms / rawMs).toFixed(2)}x (goal >= 200 MB/s)`;
  console.log(line('page -> file (write_file)', page.writeMs, rawWriteMs));
  console.log(line('file -> page (read_text_file)', page.readMs, rawReadMs));
} catch (e) {
  console.log(`transfer 10 MB: not measured (${e.message})`);
} finally {
  await app.stop();
  home.remove();
}
