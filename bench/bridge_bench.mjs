// Calls through the bridge from the real page against a bare fetch of the same bytes in a bare
// WebKitGTK page (the same engine, the same app scheme), timed in turn in one run: a small call, and
// a 1 MB JSON round trip (greet with a 1 MB name: 1 MB of JSON each way).
import { inPage, launchPair, timeInTurn } from './lib/pair.mjs';
import { median, notMeasured, report, resultLine } from './lib/result.mjs';

const SCALE = Number(process.env.BRIDGE_BENCH_SCALE ?? 1);
const BASELINE = 'a bare fetch of the same bytes to an echo on the app scheme of a bare WebKitGTK page';

// Sets window.__bench in both pages: the bridge call in the app, the bare fetch of its bytes in the other.
async function prepare(pair, nameBytes) {
  const made = `const size = args[0];
    // Mostly ASCII with some Chinese, as real text is: about size bytes of UTF-8.
    const piece = 'score-乐谱-0123456789abcdefghijklmnopqrstuvwxyz'.repeat(64);
    let name = '';
    while (new TextEncoder().encode(name).length < size) name += piece;
    window.__name = name;`;
  await inPage(pair.app.driver, `${made}
    const ipc = window.__LUMORA_IPC__;
    const expected = (await ipc.invoke('greet', { name })).length;
    window.__bench = async () => {
      const reply = await ipc.invoke('greet', { name: window.__name });
      if (reply.length !== expected) throw new Error('short reply');
    };`, nameBytes);
  await inPage(pair.bare.driver, `${made}
    const body = JSON.stringify({ name });
    window.__bench = async () => {
      const reply = await (await fetch('/__echo__', { method: 'POST', body })).text();
      if (reply.length !== body.length) throw new Error('short reply');
    };`, nameBytes);
}

const cases = [
  { what: 'bridge small call', nameBytes: 1, blocks: 7, rounds: Math.round(200 * SCALE), goal: 1.3 },
  { what: 'bridge 1 MB JSON round trip', nameBytes: 1 << 20, blocks: 9, rounds: Math.round(8 * SCALE), goal: 2 },
];

let pair;
try {
  pair = await launchPair();
  for (const c of cases) {
    try {
      await prepare(pair, c.nameBytes);
      const times = await timeInTurn(pair, c);
      report(resultLine({ what: `${c.what} (median)`, app: median(times.app), baseline: median(times.bare),
        does: BASELINE, goal: c.goal }));
    } catch (e) {
      notMeasured(c.what, e);
    }
  }
} catch (e) {
  notMeasured('bridge calls', e);
} finally {
  await pair?.stop();
}
