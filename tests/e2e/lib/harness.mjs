// Starts the real application under WebKitWebDriver with a home of its own, and stops all of it.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Builder } from 'selenium-webdriver';

export const APP = process.env.LUMORA_APP;
if (!APP) throw new Error('LUMORA_APP must name the built executable');

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`${what} did not listen on port ${port}`);
}

// A temporary home with its own XDG and temporary folders; remove() deletes it.
export function makeHome() {
  const root = mkdtempSync(path.join(tmpdir(), 'lumora-e2e-'));
  const env = {
    HOME: root,
    XDG_DATA_HOME: path.join(root, '.local/share'),
    XDG_CONFIG_HOME: path.join(root, '.config'),
    XDG_STATE_HOME: path.join(root, '.local/state'),
    XDG_CACHE_HOME: path.join(root, '.cache'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    // The temporary directory is a granted place of its own, so it must not contain the home.
    TMPDIR: path.join(root, 'tmp'),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return { root, env, remove: () => rmSync(root, { recursive: true, force: true }) };
}

// Starts the executable (`app`, the build's by default) with `args` and a driver attached to it;
// `browserName` is the name the executable gives its automation session.
export async function launchApp({ home, args = [], env = {}, app: executable = APP, browserName = 'lumora-omr-desktop' } = {}) {
  const inspectorPort = await freePort();
  const app = spawn(executable, ['--automation', ...args], {
    env: { ...process.env, ...home.env, ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  app.stderr.on('data', (chunk) => { stderr += chunk; });
  app.stdout.on('data', () => {});
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));

  await waitForPort(inspectorPort, 'the application');
  const driverPort = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
    stdio: 'ignore',
  });
  await waitForPort(driverPort, 'WebKitWebDriver');
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${driverPort}`)
    .withCapabilities({ browserName })
    .build();

  let stopped = false;
  return {
    driver,
    process: app,
    exited,
    stderr: () => stderr,
    // Ends the session, the driver and the application (if it still runs).
    async stop() {
      if (stopped) return;
      stopped = true;
      await driver.quit().catch(() => {});
      driverProcess.kill();
      if (app.exitCode === null && app.signalCode === null) {
        app.kill('SIGTERM');
        await Promise.race([exited, sleep(5000)]);
        if (app.exitCode === null) app.kill('SIGKILL');
      }
    },
  };
}

// Waits until `fn` (run in the page) returns a truthy value.
export async function waitInPage(driver, fn, args = [], timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await driver.executeScript(fn, ...args);
    if (last) return last;
    await sleep(50);
  }
  throw new Error(`condition not met in the page; last value: ${JSON.stringify(last)}`);
}

// Runs `invoke(cmd, args, options)` in the page; resolves to {ok, value} or {ok: false, error}.
export const invokeInPage = (driver, cmd, args, options) =>
  driver.executeAsyncScript((c, a, o, done) => {
    window.__LUMORA_IPC__.invoke(c, a, o).then(
      (value) => done({ ok: true, value }),
      (error) => done({ ok: false, error }),
    );
  }, cmd, args, options ?? {});

// Waits until `fn` (run here) resolves to a truthy value, and answers it.
export async function waitFor(what, fn, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The stand-in maker's service. ctest runs the files that call it one at a time (they share its port).
export { startService } from './stand-in.mjs';
