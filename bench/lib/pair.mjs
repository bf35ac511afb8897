// The application and the bare WebKitGTK window side by side, each under its own driver, so that a
// benchmark can time the same work in both pages in one run, block by block in turn.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { APP, launchApp, makeHome, waitInPage } from '../../tests/e2e/lib/harness.mjs';
import { log, SOURCE_DIR } from './result.mjs';

export const BARE = path.join(path.dirname(APP), 'bare_window');
export const DIST = process.env.LUMORA_DIST ?? path.join(SOURCE_DIR, 'app/dist');

// Homes on a file system in memory when there is one, so that a transfer that ends in a file
// measures the transfer and not the disk.
export function makeBenchHome({ inMemory = false } = {}) {
  if (inMemory && existsSync('/dev/shm')) process.env.TMPDIR = '/dev/shm';
  return makeHome();
}

export async function launchPair({ env = {}, inMemory = false } = {}) {
  const homes = [makeBenchHome({ inMemory }), makeBenchHome({ inMemory })];
  const started = [];
  try {
    started.push(await launchApp({ home: homes[0], env }));
    started.push(await launchApp({ home: homes[1], app: BARE, args: [DIST], browserName: 'bare-window' }));
    for (const { driver } of started) {
      await driver.manage().setTimeouts({ script: 300000 });
      await waitInPage(driver, () => document.readyState === 'complete', [], 20000);
    }
    await waitInPage(started[0].driver, () => !!window.__LUMORA_IPC__, [], 20000);
  } catch (e) {
    await Promise.all(started.map((s) => s.stop()));
    homes.forEach((h) => h.remove());
    throw e;
  }
  const [app, bare] = started;
  return {
    app,
    bare,
    homes,
    async stop() {
      for (const s of started) {
        await s.stop();
        const stderr = s.stderr();
        if (stderr) log(stderr);
      }
      homes.forEach((h) => h.remove());
    },
  };
}

// Runs `body` (the text of an async function body that sees `args` and returns a value) in the page.
export async function inPage(driver, body, ...args) {
  const result = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, -1);
    (async () => { ${body} })().then((value) => done({ value }), (e) => done({ error: String(e) + (e && e.stack ? '\\n' + e.stack : '') }));`,
  ...args);
  if (result.error) throw new Error(result.error);
  return result.value;
}

// Times blocks of `rounds` runs of the page's `window.__bench()`, `blocks` blocks in each page in
// turn, after one unmeasured block each; answers the milliseconds per run of every block, per side
// (the page's clock is coarse, so a block is timed as a whole).
export async function timeInTurn({ app, bare }, { blocks, rounds }) {
  const block = (driver) => inPage(driver, `const start = performance.now();
    for (let i = 0; i < args[0]; i += 1) await window.__bench();
    return (performance.now() - start) / args[0];`, rounds);
  await block(app.driver);
  await block(bare.driver);
  const times = { app: [], bare: [] };
  for (let b = 0; b < blocks; b += 1) {
    times.app.push(await block(app.driver));
    times.bare.push(await block(bare.driver));
  }
  return times;
}
