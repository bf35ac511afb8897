// Child processes asked for by the real page as an attacker would: a library of its own preloaded into
// the recognition program, a working folder of its choosing, anything handed to the system opener,
// and output sent to a channel it never made. The front end's own calls keep working.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { childPids, environment } from './lib/engine.mjs';
import { invokeInPage, launchApp, makeHome, waitFor, waitInPage } from './lib/harness.mjs';
import { appDataOf, prepareHome } from './lib/road.mjs';

const call = invokeInPage;

// Spawns `program` with a channel made through the page's channel interface; the channel's
// messages collect in window.__spawned[pid].
const spawnWithChannel = (driver, program, options) =>
  driver.executeAsyncScript((p, o, done) => {
    const messages = [];
    const onEvent = new window.__LUMORA__.core.Channel((m) => messages.push(m));
    window.__LUMORA_IPC__.invoke('plugin:shell|spawn', { program: p, args: [], options: o, onEvent }).then(
      (pid) => {
        (window.__spawned ??= {})[pid] = messages;
        done({ ok: true, value: pid });
      },
      (error) => done({ ok: false, error }),
    );
  }, program, options);

const REFUSED_CWD = (command) =>
  `invalid args \`options\` for command \`${command}\`: cwd: a page cannot choose the working directory of a program`;

describe('child processes from the page', () => {
  let home;
  let files;
  let app;
  before(async () => {
    home = makeHome();
    files = prepareHome(home);
    // "open" runs xdg-open from PATH: here the stand-in editor, which records what it was given.
    app = await launchApp({ home, env: { PATH: `${files.bin}:${process.env.PATH}` } });
    await waitInPage(app.driver, () => document.querySelector('.recognize-view') !== null);
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('the recognition program takes the front end\'s two variables, no library and no working folder', async () => {
    const { driver } = app;
    // A library that leaves a mark when it is loaded, written where the page may write.
    const marker = path.join(home.root, 'preloaded');
    const source = path.join(home.root, 'mark.c');
    writeFileSync(source, `#include <stdio.h>
__attribute__((constructor)) static void mark(void) { FILE* f = fopen("${marker}", "w"); if (f) fclose(f); }\n`);
    execFileSync('cc', ['-shared', '-fPIC', '-o', path.join(home.root, 'mark.so'), source]);
    const library = path.join(appDataOf(home), 'lib', 'mark.so');
    assert.deepEqual(await call(driver, 'plugin:fs|mkdir', { path: path.dirname(library), options: { recursive: true } }),
      { ok: true, value: null });
    const bytes = [...readFileSync(path.join(home.root, 'mark.so'))];
    assert.deepEqual(await call(driver, 'plugin:fs|write_file', bytes, { headers: { path: encodeURIComponent(library) } }),
      { ok: true, value: null });

    const env = { OMR_DEVICE: 'cpu', LD_PRELOAD: library };
    const refusedEnv = 'environment variable not allowed on the configured shell scope: LD_PRELOAD';
    assert.deepEqual(await spawnWithChannel(driver, 'omr-sidecar-bin', { env }), { ok: false, error: refusedEnv });
    assert.deepEqual(await call(driver, 'plugin:shell|execute', { program: 'omr-sidecar-bin', args: [], options: { env } }),
      { ok: false, error: refusedEnv });
    assert.deepEqual(await spawnWithChannel(driver, 'omr-sidecar-bin', { cwd: appDataOf(home) }),
      { ok: false, error: REFUSED_CWD('spawn') });
    assert.deepEqual(await call(driver, 'plugin:shell|execute', { program: 'omr-sidecar-bin', options: { cwd: '/' } }),
      { ok: false, error: REFUSED_CWD('execute') });
    await sleep(300);
    assert.deepEqual(childPids(app.process.pid), []);
    assert.equal(existsSync(marker), false);

    // As the front end starts it.
    const modelDir = (await call(driver, 'get_model_dir')).value;
    const spawned = await spawnWithChannel(driver, 'omr-sidecar-bin', { env: { OMR_MODEL_DIR: modelDir, OMR_DEVICE: 'cpu' } });
    assert.equal(spawned.ok, true, spawned.error);
    const started = await waitInPage(driver, (pid) => (window.__spawned[pid] || [])
      .find((m) => m.event === 'Stdout' && m.payload.includes('"started"')), [spawned.value]);
    assert.match(started.payload, new RegExp(`"pid":${spawned.value}`));
    const programEnv = environment(spawned.value);
    assert.deepEqual([programEnv.OMR_MODEL_DIR, programEnv.OMR_DEVICE, programEnv.LD_PRELOAD], [modelDir, 'cpu', undefined]);
    assert.deepEqual(await call(driver, 'plugin:shell|kill', { pid: spawned.value }), { ok: true, value: null });
    await waitInPage(driver, (pid) => window.__spawned[pid].some((m) => m.event === 'Terminated'), [spawned.value]);
    assert.equal(existsSync(marker), false);
  });

  test('spawn names only a channel that the page made through the channel interface', async () => {
    const { driver } = app;
    const forged = await call(driver, 'plugin:shell|spawn', { program: 'omr-sidecar-bin', args: [], onEvent: '__CHANNEL__:99999' });
    assert.deepEqual(forged, { ok: false, error: 'invalid args `onEvent` for command `spawn`: expected an IPC channel' });
    // One made and given up again is no longer the page's.
    const withdrawn = await driver.executeAsyncScript((done) => {
      const ipc = window.__LUMORA_IPC__;
      const id = ipc.transformCallback(() => {});
      ipc.unregisterCallback(id);
      ipc.invoke('plugin:shell|spawn', { program: 'omr-sidecar-bin', args: [], onEvent: `__CHANNEL__:${id}` })
        .then((pid) => done({ ok: true, pid }), (error) => done({ ok: false, error }));
    });
    assert.deepEqual(withdrawn, { ok: false, error: 'invalid args `onEvent` for command `spawn`: expected an IPC channel' });
    await sleep(300);
    assert.deepEqual(childPids(app.process.pid), []);
  });

  test('the entry "open" takes one existing file by its absolute path, or an address of the open rule', async () => {
    const { driver } = app;
    const file = path.join(home.env.TMPDIR, 'omr_export_1.musicxml');
    writeFileSync(file, '<score-partwise/>');
    const refused = ['file:///etc/passwd', 'smb://host/share', 'javascript:alert(1)', '--manual', '-h', home.root,
      path.join(home.env.TMPDIR, 'missing.musicxml'), 'omr_export_1.musicxml'];
    for (const target of refused) {
      const answer = await call(driver, 'plugin:shell|execute', { program: 'open', args: [target] });
      assert.equal(answer.ok, false, target);
      assert.equal(answer.error, `refused to open ${target}: only an existing file by its absolute path, or a web ` +
        '(http, https), mail or telephone address may be opened');
    }
    assert.deepEqual(await call(driver, 'plugin:shell|execute', { program: 'open', args: [file, '--manual'] }),
      { ok: false, error: 'open takes exactly one argument: the file or address to open' });
    assert.equal(existsSync(files.editorLog), false);

    for (const target of [file, 'https://例子.cn/']) {
      const answer = await call(driver, 'plugin:shell|execute', { program: 'open', args: [target] });
      assert.equal(answer.ok, true, JSON.stringify(answer));
      assert.equal(answer.value.code, 0);
    }
    const opened = await waitFor('the opener', () => existsSync(files.editorLog) && readFileSync(files.editorLog, 'utf8'));
    assert.deepEqual(opened.trim().split('\n'), [file, 'https://例子.cn/']);
  });
});
