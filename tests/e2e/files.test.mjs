// Files and dialogs from the real page: the local-asset protocol, the file-system plug-in's raw-body
// writes and its refusals, native file choosers and message boxes driven through xdotool.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, makeHome, waitInPage } from './lib/harness.mjs';
import { choosePath, pressKeys, visibleWindows, waitForNewWindow, waitForWindowGone } from './lib/xdotool.mjs';

const APP_DATA = 14;

const settle = (promiseSource) => `
  Promise.resolve().then(() => ${promiseSource}).then(
    (value) => done({ ok: true, value: value === undefined ? null : value }),
    (error) => done({ ok: false, error: typeof error === 'string' ? error : \`not a text: \${error}\` }))`;

// `invoke(cmd, args)` in the page, as the page modules make it.
const call = (driver, cmd, args) =>
  driver.executeAsyncScript(`const [c, a, done] = arguments; ${settle('window.__LUMORA_IPC__.invoke(c, a)')}`, cmd, args);

// A raw-body write as platform/fs.ts sends it: the bytes as the body, path and options as headers.
const writeRaw = (driver, cmd, filePath, text, options = null) =>
  driver.executeAsyncScript(`const [c, p, t, o, done] = arguments; ${settle(`window.__LUMORA_IPC__.invoke(c,
    new TextEncoder().encode(t), { headers: { path: encodeURIComponent(p), options: JSON.stringify(o) } })`)}`,
  cmd, filePath, text, options);

const readText = (driver, filePath, options = null) =>
  driver.executeAsyncScript(`const [p, o, done] = arguments; ${settle(`window.__LUMORA_IPC__.invoke(
    'plugin:fs|read_text_file', { path: p, options: o }).then((bytes) => new TextDecoder().decode(bytes))`)}`,
  filePath, options);

// Loads a local file into an <img> of the page through the asset protocol.
const loadImage = (driver, filePath) =>
  driver.executeAsyncScript((p, done) => {
    const img = document.createElement('img');
    const finish = (loaded) => { done({ loaded, width: img.naturalWidth, height: img.naturalHeight }); img.remove(); };
    img.onload = () => finish(true);
    img.onerror = () => finish(false);
    img.src = window.__LUMORA_IPC__.convertFileSrc(p, 'asset');
    document.body.appendChild(img);
  }, filePath);

// Starts a call whose answer waits for a native box; `answer()` later gives its settlement.
async function startCall(driver, cmd, args) {
  const slot = `__pending_${Math.random().toString(36).slice(2)}`;
  await driver.executeScript(`const [c, a, s] = arguments; window[s] = null;
    window.__LUMORA_IPC__.invoke(c, a).then((value) => { window[s] = { ok: true, value }; },
      (error) => { window[s] = { ok: false, error }; });`, cmd, args, slot);
  return { answer: () => waitInPage(driver, (s) => window[s], [slot]) };
}

const png = (file, size) => {
  mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('convert', ['-size', size, 'xc:#c04000', `png:${file}`]);
};

describe('files and dialogs', () => {
  let home;
  let app;
  let appData;
  let documents;
  let outside;
  let mainWindows;
  before(async () => {
    home = makeHome();
    appData = path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr');
    documents = path.join(home.root, '文档');
    outside = path.join(home.root, 'outside');
    mkdirSync(documents);
    writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), `XDG_DOCUMENTS_DIR="${documents}"\n`);
    png(path.join(appData, 'history', 'rec-1_thumb.png'), '7x5');
    png(path.join(appData, 'history', '第 2 页 thumb.png'), '3x4');
    png(path.join(outside, 'secret.png'), '7x5');
    png(path.join(outside, 'picked.png'), '6x2');
    symlinkSync(path.join(outside, 'secret.png'), path.join(appData, 'history', 'linked_thumb.png'));
    app = await launchApp({ home });
    await waitInPage(app.driver, () => document.querySelector('.recognize-view') !== null);
    mainWindows = await visibleWindows(app.process.pid);
    assert.ok(mainWindows.length > 0, 'the main window is visible to xdotool');
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('history thumbnails under the application data folder load as images; files outside do not', async () => {
    const { driver } = app;
    const cases = [
      [path.join(appData, 'history', 'rec-1_thumb.png'), { loaded: true, width: 7, height: 5 }],
      [path.join(appData, 'history', '第 2 页 thumb.png'), { loaded: true, width: 3, height: 4 }],
      [path.join(outside, 'secret.png'), { loaded: false, width: 0, height: 0 }],
      [`${appData}/history/../../../../outside/secret.png`, { loaded: false, width: 0, height: 0 }],
      [path.join(appData, 'history', 'linked_thumb.png'), { loaded: false, width: 0, height: 0 }],
      [path.join(appData, 'history', 'missing.png'), { loaded: false, width: 0, height: 0 }],
    ];
    for (const [file, expected] of cases) assert.deepEqual(await loadImage(driver, file), expected, file);
  });

  test('write_text_file and read_text_file round trip through the application data folder', async () => {
    const { driver } = app;
    const text = '{"曲名":"小星星","pages":[1,2]}\n第二行\u0000end';
    assert.deepEqual(await call(driver, 'plugin:fs|mkdir', { path: 'history', options: { baseDir: APP_DATA, recursive: true } }),
      { ok: true, value: null });
    assert.deepEqual(await writeRaw(driver, 'plugin:fs|write_text_file', 'history/index.json', text, { baseDir: APP_DATA }),
      { ok: true, value: null });
    assert.equal(readFileSync(path.join(appData, 'history', 'index.json'), 'utf8'), text);
    assert.deepEqual(await readText(driver, 'history/index.json', { baseDir: APP_DATA }), { ok: true, value: text });

    // A shorter text replaces the file as a whole, under its absolute path as well.
    const absolute = path.join(appData, 'history', 'index.json');
    assert.deepEqual(await writeRaw(driver, 'plugin:fs|write_text_file', absolute, '[]'), { ok: true, value: null });
    assert.deepEqual(await readText(driver, absolute), { ok: true, value: '[]' });

    // The documents folder takes text files but not write_file.
    const note = path.join(documents, '导出.musicxml');
    assert.deepEqual(await writeRaw(driver, 'plugin:fs|write_text_file', note, '<score/>'), { ok: true, value: null });
    assert.equal(readFileSync(note, 'utf8'), '<score/>');
  });

  test('refuses calls outside the grants with the exact texts and writes nothing', async () => {
    const { driver } = app;
    const cases = [
      ['plugin:fs|write_file', path.join(documents, 'scan.png'), null, `forbidden path: ${path.join(documents, 'scan.png')}`],
      ['plugin:fs|write_text_file', path.join(home.root, 'loose.txt'), null, `forbidden path: ${path.join(home.root, 'loose.txt')}`],
      ['plugin:fs|write_file', '../escape.png', { baseDir: APP_DATA }, `forbidden path: ${path.join(home.env.XDG_DATA_HOME, 'escape.png')}`],
    ];
    for (const [cmd, file, options, error] of cases) {
      assert.deepEqual(await writeRaw(driver, cmd, file, 'x', options), { ok: false, error }, `${cmd} ${file}`);
    }
    assert.deepEqual(
      [path.join(documents, 'scan.png'), path.join(home.root, 'loose.txt'), path.join(home.env.XDG_DATA_HOME, 'escape.png')]
        .filter(existsSync), []);
    assert.deepEqual(await call(driver, 'plugin:fs|read_file', { path: path.join(appData, 'history', 'index.json') }),
      { ok: false, error: 'Command plugin:fs|read_file not allowed by ACL' });
  });

  test('an open dialog answers the typed path, which then becomes writable and loadable', async () => {
    const { driver, process: { pid } } = app;
    const picked = path.join(outside, 'picked.png');
    assert.equal((await loadImage(driver, picked)).loaded, false);
    assert.deepEqual(await writeRaw(driver, 'plugin:fs|write_file', picked, 'x'), { ok: false, error: `forbidden path: ${picked}` });

    const open = await startCall(driver, 'plugin:dialog|open', { options: { title: 'Open a scan', filters: [{ name: 'Images', extensions: ['png'] }] } });
    const chooser = await waitForNewWindow(pid, mainWindows);
    await choosePath(pid, chooser, picked);
    assert.deepEqual(await open.answer(), { ok: true, value: picked });
    await waitForWindowGone(pid, chooser);

    assert.deepEqual(await loadImage(driver, picked), { loaded: true, width: 6, height: 2 });
    assert.deepEqual(await writeRaw(driver, 'plugin:fs|write_file', picked, 'replaced'), { ok: true, value: null });
    assert.equal(readFileSync(picked, 'utf8'), 'replaced');
    // Only the picked file: its neighbour stays out of reach.
    const neighbour = path.join(outside, 'secret.png');
    assert.deepEqual(await writeRaw(driver, 'plugin:fs|write_file', neighbour, 'x'), { ok: false, error: `forbidden path: ${neighbour}` });
  });

  test('a cancelled open dialog answers null', async () => {
    const { driver, process: { pid } } = app;
    const open = await startCall(driver, 'plugin:dialog|open', { options: { multiple: true } });
    const chooser = await waitForNewWindow(pid, mainWindows);
    await pressKeys(chooser, 'Escape');
    assert.deepEqual(await open.answer(), { ok: true, value: null });
    await waitForWindowGone(pid, chooser);
  });

  test('an OK/Cancel message box answers the button chosen with the keyboard', async () => {
    const { driver, process: { pid } } = app;
    // The affirmative button is the default; Tab moves to the other one; Escape closes the box.
    const cases = [[['Return'], 'Ok'], [['Tab', 'Return'], 'Cancel'], [['Escape'], 'Cancel']];
    for (const [keys, expected] of cases) {
      const asked = await startCall(driver, 'plugin:dialog|message',
        { message: '确定删除选中的 2 条记录吗？', title: '确认删除', kind: 'warning', buttons: 'OkCancel' });
      const box = await waitForNewWindow(pid, mainWindows);
      await pressKeys(box, ...keys);
      assert.deepEqual(await asked.answer(), { ok: true, value: expected }, keys.join(' '));
      await waitForWindowGone(pid, box);
    }
  });

  test('window.alert returns at once while its box is shown', async () => {
    const { driver, process: { pid } } = app;
    const returned = await driver.executeScript(() => {
      window.__afterAlert = false;
      const value = window.alert('识别完成');
      window.__afterAlert = true;
      return { value: value === undefined ? 'undefined' : value };
    });
    assert.deepEqual(returned, { value: 'undefined' });
    const box = await waitForNewWindow(pid, mainWindows);
    // The page keeps running while the box is up.
    assert.equal(await driver.executeScript(() => window.__afterAlert), true);
    assert.deepEqual(await call(driver, 'plugin:app|version'), { ok: true, value: '0.2.1' });
    await pressKeys(box, 'Return');
    await waitForWindowGone(pid, box);
  });
});
