// Whole-tree memory (PSS of the application and every process below it, the stand-in recognition
// program left out): at idle against a bare WebKitGTK window loading the same built files, after
// walking every view, and after 50 one-page recognitions against the same run after 5.
// Result lines on stdout; anything else on stderr.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { CLIENT_IN_PAGE } from '../tests/e2e/lib/engine.mjs';
import { APP, launchApp, makeHome, waitInPage } from '../tests/e2e/lib/harness.mjs';
import { startService } from '../tests/e2e/lib/stand-in.mjs';
import { click, launchSignedIn, prepareHome, runEnded } from '../tests/e2e/lib/road.mjs';

const SAMPLES = Number(process.env.MEMORY_BENCH_SAMPLES ?? 5);
const RECOGNITIONS = Number(process.env.MEMORY_BENCH_RECOGNITIONS ?? 50);
const SETTLE_MS = Number(process.env.MEMORY_BENCH_SETTLE_MS ?? 10000);
const BARE = path.join(path.dirname(APP), 'bare_window');
const DIST = process.env.LUMORA_DIST ?? path.resolve(path.dirname(APP), '../../../app/dist');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

function processes() {
  const all = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const command = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      all.push({ pid: Number(name), ppid, command });
    } catch {
      // gone meanwhile
    }
  }
  return all;
}

function pssKib(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// The tree under `root`; the stand-in recognition program stands for what lies outside the system.
function tree(root) {
  const all = processes();
  const members = [all.find((p) => p.pid === root) ?? { pid: root, command: '?' }];
  for (let i = 0; i < members.length; i += 1)
    for (const p of all) if (p.ppid === members[i].pid && !p.command.startsWith('omr-sidecar')) members.push(p);
  return members;
}

const treePssKib = (root) => tree(root).reduce((sum, p) => sum + pssKib(p.pid), 0);

// Each process of the tree, for the log.
const breakdown = (root) => tree(root).map((p) => `${p.command} ${mib(pssKib(p.pid))}`).join(', ');

// Readings a second apart once the tree has settled: the web process hands memory back for up to
// about 15 s after a burst of work, so after the first wait the readings go on until the last
// SAMPLES of them lie within 1 MiB of each other (or a minute has passed); their median.
async function settledPss(pid) {
  await sleep(SETTLE_MS);
  const readings = [];
  const last = () => readings.slice(-SAMPLES);
  for (let i = 0; i < 60; i += 1) {
    readings.push(treePssKib(pid));
    if (readings.length >= SAMPLES && Math.max(...last()) - Math.min(...last()) <= 1024) break;
    await sleep(1000);
  }
  return median(last());
}

// One fresh start of `launch` per sample, each measured once it shows the recognize view.
async function idlePss(launch) {
  const home = makeHome();
  const app = await launch(home);
  try {
    await waitInPage(app.driver, () => document.querySelector('.recognize-view') !== null, [], 20000);
    await sleep(SETTLE_MS);
    return treePssKib(app.process.pid);
  } finally {
    await app.stop();
    home.remove();
  }
}

// A click from page script: the driver's own clicks keep a handle on every element they found for
// the session's life, and with it every view those elements belonged to.
const clickInPage = (driver, css) => driver.executeScript((selector) => document.querySelector(selector).click(), css);

async function recognizeOnce(app, file) {
  const { driver } = app;
  const started = await driver.executeAsyncScript(`const [file, done] = arguments;
    (async () => {
      ${CLIENT_IN_PAGE}
      const pages = await client.prepareFiles([file]);
      const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
      pinia._s.get('recognition').addPages(pages.map((p) => ({ ...p, preview: p.preview || p.thumbnail })));
      return pages.length;
    })().then(done, (e) => done({ error: String(e) }));`, file);
  if (started?.error) throw new Error(started.error);
  await waitInPage(driver, () => document.querySelectorAll('.thumb-grid .thumb').length > 0 &&
    document.querySelector('.btn-start:not([disabled])') !== null, [], 60000);
  await clickInPage(driver, '.btn-start');
  try {
    await runEnded(driver, 60000);
  } catch (error) {
    const seen = await driver.executeScript(() => `${location.hash}: ${document.querySelector('#app')?.textContent?.slice(0, 300)}`);
    throw new Error(`${error.message}; the page shows ${seen}`);
  }
  // Counted, not found: a found element's wrapper would keep the drawn page alive after the view
  // released it, until the page's garbage is next collected.
  await waitInPage(driver, () => document.querySelector('.result-view .score')?.getElementsByTagName('svg').length > 0 ||
    document.querySelector('.result-view .error-box') !== null, [], 60000);
  if (await driver.executeScript(() => document.querySelector('.result-view .error-box')?.textContent))
    throw new Error('a recognition failed');
  await clickInPage(driver, '.result-view .header .btn-ghost');
  await waitInPage(driver, () => document.querySelector('.recognize-view .empty-state') !== null, [], 60000);
}

async function walkViews(app) {
  const { driver } = app;
  await click(driver, '.nav-link[href="#/history"]');
  await waitInPage(driver, () => document.querySelector('.history-view .card .card-title') !== null, [], 20000);
  await click(driver, '.history-view .card .card-title');
  await waitInPage(driver, () => document.querySelector('.result-view .score svg') !== null, [], 30000);
  await click(driver, '.result-view .header .btn-ghost');
  await waitInPage(driver, () => document.querySelector('.history-view .card') !== null, [], 20000);
  await driver.executeScript(() => { location.hash = '#/settings'; });
  await waitInPage(driver, () => document.querySelector('.settings-view') !== null, [], 20000);
  await driver.executeScript(() => { location.hash = '#/recognize'; });
  await waitInPage(driver, () => document.querySelector('.recognize-view') !== null, [], 20000);
}

// `goal` null: a figure for the record, which no goal has been set for.
const line = (what, app, baseline, baselineText, goal) => {
  const ratio = app / baseline;
  const verdict = goal === null ? 'goal: none set, for the record' : `goal ≤ ${goal}× — ${ratio <= goal ? 'meets' : 'misses'}`;
  return `${what}: ${ratio.toFixed(2)}× (app ${mib(app)}, baseline ${mib(baseline)}) — baseline: ${baselineText}; ${verdict}`;
};

// As in the end-to-end runs: a keyring of its own, unlocked, owning the session bus's secret
// service before the signed-in app asks it for the token, so no unlock prompt ever waits.
async function startKeyring() {
  const dir = path.join(tmpdir(), `lumora-bench-keyring-${process.pid}`);
  mkdirSync(path.join(dir, 'run'), { recursive: true });
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), XDG_RUNTIME_DIR: path.join(dir, 'run') },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  daemon.stdin.end('\n');
  const owned = () => new Promise((resolve) => execFile('dbus-send', ['--session', '--print-reply',
    '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
  (error, stdout) => resolve(!error && stdout.includes('boolean true'))));
  for (let i = 0; i < 100 && !(await owned()); i += 1) await sleep(50);
  return () => {
    daemon.kill();
    rmSync(dir, { recursive: true, force: true });
  };
}

async function main() {
  const bare = [];
  const idle = [];
  for (let i = 0; i < SAMPLES; i += 1) {
    bare.push(await idlePss((home) => launchApp({ home, app: BARE, args: [DIST], browserName: 'bare-window' })));
    idle.push(await idlePss((home) => launchApp({ home })));
    console.error(`memory: idle sample ${i + 1}: app ${mib(idle.at(-1))}, bare ${mib(bare.at(-1))}`);
  }
  const bareText = `a bare WebKitGTK window loading the same built files, median of ${SAMPLES} starts each`;
  console.log(line('memory at idle (PSS of the whole process tree)', median(idle), median(bare), bareText, null));

  const stopKeyring = await startKeyring();
  const service = await startService();
  const home = makeHome();
  const files = prepareHome(home);
  const sample = path.join(files.samples, 'ode-to-joy.png');
  const app = await launchSignedIn({ home, service });
  try {
    await recognizeOnce(app, sample);
    await walkViews(app);
    const walked = await settledPss(app.process.pid);
    console.log(line('memory after walking every view (recognize, result with a score, history, a history record, settings)',
      walked, median(bare), bareText, null));
    for (let n = 2; n <= 5; n += 1) await recognizeOnce(app, sample);
    const afterFive = await settledPss(app.process.pid);
    console.error(`memory: 5 recognitions, settled: ${breakdown(app.process.pid)}`);
    for (let n = 6; n <= RECOGNITIONS; n += 1) {
      await recognizeOnce(app, sample);
      if (n % 5 === 0) console.error(`memory: ${n} recognitions: ${breakdown(app.process.pid)}`);
    }
    const afterAll = await settledPss(app.process.pid);
    console.log(line(`memory after ${RECOGNITIONS} one-page recognitions`, afterAll, afterFive,
      'the same run after 5 recognitions', 1.1));
  } finally {
    await app.stop();
    await service.stop();
    stopKeyring();
    home.remove();
  }
}

try {
  await main();
} catch (e) {
  console.error(`memory: could not run (${e.stack ?? e})`);
  process.exit(1);
}
