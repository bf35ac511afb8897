// The stand-in maker's service on the port of the build's SERVICE_ORIGIN, and the test keyring.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { APP } from './harness.mjs';

const SERVER = fileURLToPath(new URL('../../../tools/stand-in-service/server.mjs', import.meta.url));

// The origin the application was built to talk to, from the build's cache beside bin/.
export function serviceOrigin() {
  const cache = path.resolve(path.dirname(APP), '..', 'CMakeCache.txt');
  const line = existsSync(cache) && readFileSync(cache, 'utf8').match(/^SERVICE_ORIGIN:STRING=(.*)$/m);
  return line ? line[1].trim() : 'https://127.0.0.1:47631';
}

// Starts the service; resolves once it has written ready.json. A port still held by an earlier
// run is waited for rather than failed on.
export async function startService({ tokens = ['e2e-token'], mode = 'ok', timeoutMs = 20000 } = {}) {
  const { port } = new URL(serviceOrigin());
  const stateDir = mkdtempSync(path.join(tmpdir(), 'lumora-stand-in-'));
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const child = spawn(process.execPath, [SERVER, '--port', port, '--state-dir', stateDir, '--tokens', tokens.join(','),
      '--mode', mode], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    let gone = false;
    exited.then(() => { gone = true; });
    while (!gone && !existsSync(path.join(stateDir, 'ready.json')) && Date.now() < deadline) await sleep(50);
    if (!gone && existsSync(path.join(stateDir, 'ready.json'))) {
      const ready = JSON.parse(readFileSync(path.join(stateDir, 'ready.json'), 'utf8'));
      return {
        ...ready,
        tokens,
        // The environment that makes the application trust the service's certificate.
        appEnv: { LUMORA_EXTRA_CA_FILE: ready.caFile },
        setMode: (next) => switchMode(ready, next),
        async stop() {
          if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
          await exited;
          rmSync(stateDir, { recursive: true, force: true });
        },
      };
    }
    if (!gone) child.kill('SIGKILL');
    await exited;
    if (!stderr.includes('EADDRINUSE') || Date.now() >= deadline) {
      rmSync(stateDir, { recursive: true, force: true });
      throw new Error(`the stand-in service did not start: ${stderr}`);
    }
    await sleep(200);
  }
}

// Switches how "/api/*" answers while the service runs.
function switchMode(ready, next) {
  return new Promise((resolve, reject) => {
    const options = { method: 'POST', ca: readFileSync(ready.caFile) };
    const req = https.request(`${ready.origin}/__stand-in/mode`, options, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`mode switch: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(next);
  });
}

const run = promisify(execFile);

// The sign-in item as the application stores it, in the run's own keyring.
const TOKEN_ITEM = ['xdg:schema', 'com.lumora.omr.SignInToken', 'service', 'com.lumora.omr'];

export async function keyringToken() {
  try {
    const { stdout } = await run('secret-tool', ['lookup', ...TOKEN_ITEM]);
    return stdout;
  } catch {
    return null; // secret-tool exits with 1 when there is no such item
  }
}

export async function storeKeyringToken(token) {
  const child = execFile('secret-tool', ['store', '--label', 'e2e sign-in', ...TOKEN_ITEM]);
  child.stdin.end(token);
  await new Promise((resolve, reject) =>
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`secret-tool store exited ${code}`)))));
}

export async function clearKeyringToken() {
  await run('secret-tool', ['clear', ...TOKEN_ITEM]).catch(() => {});
}
