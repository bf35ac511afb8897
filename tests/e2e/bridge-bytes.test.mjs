// Byte replies of the bridge reach the real page as bytes, whatever the bytes look like: a file
// that reads as JSON, a number or HTML must not come back parsed or as text.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, makeHome, waitInPage } from './lib/harness.mjs';

// Reads `file` with read_text_file in the page; gives the reply's kind and its bytes.
const readInPage = (driver, file) =>
  driver.executeAsyncScript((p, done) => {
    window.__LUMORA_IPC__.invoke('plugin:fs|read_text_file', { path: p }).then(
      (v) => done({ kind: Object.prototype.toString.call(v), bytes: v instanceof ArrayBuffer ? [...new Uint8Array(v)] : v }),
      (e) => done({ kind: 'error', bytes: String(e) }),
    );
  }, file);

describe('byte replies', () => {
  let home;
  let app;
  let dir;
  before(async () => {
    home = makeHome();
    dir = path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr');
    mkdirSync(dir, { recursive: true });
    app = await launchApp({ home });
    await waitInPage(app.driver, () => !!window.__LUMORA_IPC__);
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('read_text_file gives back the file\'s exact bytes', async () => {
    const cases = {
      'history.json': '[{"id":"a","status":"success"}]',
      'number.txt': '12345',
      'quoted.txt': '"quoted"',
      'page.html': '<!doctype html><p>x</p>',
      'binary.bin': Buffer.from([0, 1, 2, 0xff, 0xfe, 0x0a]),
      'empty.txt': '',
    };
    for (const [name, content] of Object.entries(cases)) {
      writeFileSync(path.join(dir, name), content);
      assert.deepEqual(await readInPage(app.driver, path.join(dir, name)),
        { kind: '[object ArrayBuffer]', bytes: [...Buffer.from(content)] }, name);
    }
  });

  test('bytes written with write_file come back unchanged, on disk and through the page', async () => {
    const file = path.join(dir, 'random.bin');
    const bytes = randomBytes(64 * 1024);
    const written = await app.driver.executeAsyncScript((p, data, done) => {
      const body = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      window.__LUMORA_IPC__.invoke('plugin:fs|write_file', body, { headers: { path: encodeURIComponent(p), options: 'null' } })
        .then(() => done('ok'), (e) => done(String(e)));
    }, file, bytes.toString('base64'));
    assert.equal(written, 'ok');
    assert.deepEqual(readFileSync(file), bytes);
    const back = await readInPage(app.driver, file);
    assert.equal(back.kind, '[object ArrayBuffer]');
    assert.deepEqual(Buffer.from(back.bytes), bytes);
  });
});
