// A 10 MB reply line of the recognition program, from its standard output to the resolved promise of
// the page's client in the real application, against the floor of the same work on the same engine:
// a bare fetch of the same line from the app scheme of a bare WebKitGTK page plus JSON.parse of it
// there, timed in turn in one run.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { CLIENT_IN_PAGE } from '../tests/e2e/lib/engine.mjs';
import { APP } from '../tests/e2e/lib/harness.mjs';
import { inPage, launchPair, timeInTurn } from './lib/pair.mjs';
import { median, notMeasured, report, resultLine } from './lib/result.mjs';

const BYTES = Number(process.env.SIDECAR_BENCH_BYTES ?? 10 * 1024 * 1024);
const BLOCKS = Number(process.env.SIDECAR_BENCH_BLOCKS ?? 7);
const PROGRAM = path.join(path.dirname(APP), 'sidecar-dist/omr-sidecar-aarch64-apple-darwin');
// The stand-in answers "ping" with a `blob` of this many bytes, in one line.
const FAULT_ENV = { OMR_STANDIN_FAULT: 'huge-line', OMR_STANDIN_HUGE_BYTES: String(BYTES) };
const what = `sidecar ${(BYTES / 2 ** 20).toFixed(0)} MB reply line to the resolved promise`;

// The program's reply line to one "ping", as it writes it.
async function replyLine() {
  const child = spawn(PROGRAM, [], {
    env: { ...process.env, ...FAULT_ENV, OMR_MODEL_DIR: path.join(path.dirname(APP), 'model-weights') },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const chunks = [];
  const line = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      chunks.push(chunk);
      const all = Buffer.concat(chunks);
      for (let start = 0, end; (end = all.indexOf(10, start)) !== -1; start = end + 1)
        if (end - start > BYTES) resolve(all.subarray(start, end).toString('utf8'));
    });
    child.once('exit', () => reject(new Error('the program ended without the reply')));
  });
  child.stdin.write(`${JSON.stringify({ id: 'req_1', cmd: 'ping', params: {} })}\n`);
  try {
    return await line;
  } finally {
    child.stdin.end();
    child.kill();
  }
}

let pair;
try {
  const line = await replyLine();
  pair = await launchPair({ env: FAULT_ENV });
  // Signed out, the shell starts no engine: the page's own client starts it here.
  await inPage(pair.app.driver, `${CLIENT_IN_PAGE}
    await client.init('');
    window.__bench = async () => {
      const reply = await client.ping();
      if (reply.blob.length !== args[0]) throw new Error('short reply: ' + reply.blob.length);
    };`, BYTES);
  await inPage(pair.bare.driver, `await fetch('/__keep__', { method: 'POST', body: args[1] });
    window.__bench = async () => {
      const text = await (await fetch('/__kept__')).text();
      if (text.length <= args[0] || typeof JSON.parse(text) !== 'object') throw new Error('short reply: ' + text.length);
    };`, BYTES, line);
  const times = await timeInTurn(pair, { blocks: BLOCKS, rounds: 1 });
  report(resultLine({ what: `${what} (median)`, app: median(times.app), baseline: median(times.bare),
    does: 'a bare fetch of the same line from the app scheme of a bare WebKitGTK page plus JSON.parse of it there',
    goal: 3 }));
} catch (e) {
  notMeasured(what, e);
} finally {
  await pair?.stop();
}
