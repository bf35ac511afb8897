// A 10 MB reply line of the recognition program, from its standard output to the resolved promise of
// the page's client in the real application, against the floor of the same work: the same line read
// whole from a bare pipe of the same program here, plus JSON.parse of the same bytes in the same page.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { CLIENT_IN_PAGE } from '../tests/e2e/lib/engine.mjs';
import { APP, launchApp, makeHome } from '../tests/e2e/lib/harness.mjs';

const BYTES = Number(process.env.SIDECAR_BENCH_BYTES ?? 10 * 1024 * 1024);
const ROUNDS = Number(process.env.SIDECAR_BENCH_ROUNDS ?? 5);
const PROGRAM = path.join(path.dirname(APP), 'sidecar-dist/omr-sidecar-aarch64-apple-darwin');
// The stand-in answers "ping" with a `blob` of this many bytes, in one line.
const FAULT_ENV = { OMR_STANDIN_FAULT: 'huge-line', OMR_STANDIN_HUGE_BYTES: String(BYTES) };

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The program on a bare pipe: each "ping" timed from the request written to the whole reply line read.
async function pipeBaseline() {
  const child = spawn(PROGRAM, [], {
    env: { ...process.env, ...FAULT_ENV, OMR_MODEL_DIR: path.join(path.dirname(APP), 'model-weights') },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const lines = [];
  let waiting = null;
  let pieces = [];
  child.stdout.on('data', (chunk) => {
    let start = 0;
    for (let end = chunk.indexOf(10); end !== -1; end = chunk.indexOf(10, start)) {
      pieces.push(chunk.subarray(start, end));
      lines.push(Buffer.concat(pieces));
      pieces = [];
      start = end + 1;
    }
    if (start < chunk.length) pieces.push(chunk.subarray(start));
    if (waiting && lines.some((l) => l.length > BYTES)) waiting();
  });
  const ping = async (n) => {
    lines.length = 0;
    const whole = new Promise((resolve) => { waiting = resolve; });
    const start = performance.now();
    child.stdin.write(`${JSON.stringify({ id: `req_${n}`, cmd: 'ping', params: {} })}\n`);
    await whole;
    const ms = performance.now() - start;
    return { ms, line: lines.find((l) => l.length > BYTES).toString('utf8') };
  };
  try {
    let last = await ping(0); // warm-up
    const times = [];
    for (let i = 1; i <= ROUNDS; i += 1) {
      last = await ping(i);
      times.push(last.ms);
    }
    return { ms: median(times), line: last.line };
  } finally {
    child.stdin.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  }
}

const mib = (BYTES / 1024 / 1024).toFixed(0);
const home = makeHome();
let app;
try {
  const pipe = await pipeBaseline();
  app = await launchApp({ home, env: FAULT_ENV });
  const { driver } = app;
  await driver.manage().setTimeouts({ script: 300000 });
  await driver.wait(async () => driver.executeScript(() => !!window.__LUMORA_IPC__), 20000);

  // Signed out, the shell starts no engine: the page's own client starts it here.
  const page = await driver.executeAsyncScript(`const [rounds, bytes, done] = arguments;
    (async () => {
      ${CLIENT_IN_PAGE}
      await client.init('');
      const times = [];
      for (let i = 0; i <= rounds; i += 1) {
        const start = performance.now();
        const reply = await client.ping();
        if (reply.blob.length !== bytes) throw new Error('short reply: ' + reply.blob.length);
        if (i > 0) times.push(performance.now() - start);  // the first warms up
      }
      return times;
    })().then((times) => done({ times }), (e) => done({ error: String(e) }));`, ROUNDS, BYTES);
  if (page.error) throw new Error(page.error);

  const parse = await driver.executeScript(`const [line, rounds] = arguments;
    JSON.parse(line);
    const times = [];
    for (let i = 0; i < rounds; i += 1) {
      const start = performance.now();
      JSON.parse(line);
      times.push(performance.now() - start);
    }
    return times;`, pipe.line, ROUNDS);

  const client = median(page.times);
  const floor = pipe.ms + median(parse);
  console.log(`sidecar ${mib} MB reply line: ${client.toFixed(1)} ms to the resolved promise vs ` +
    `pipe ${pipe.ms.toFixed(1)} ms + JSON.parse ${median(parse).toFixed(1)} ms = ${(client / floor).toFixed(2)}x`);
} catch (e) {
  console.log(`sidecar ${mib} MB reply line: not measured (${e.message})`);
} finally {
  await app?.stop();
  home.remove();
}
