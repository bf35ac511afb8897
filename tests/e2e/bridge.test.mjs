// The IPC bridge on the real page: granted, host and refused calls, events, the link-click script,
// and pages that are not the application's own, which get nothing through.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { APP, launchApp, makeHome, waitInPage } from './lib/harness.mjs';

// Runs `invoke(cmd, args)` in the page; resolves to {ok, value} or {ok: false, error}.
const call = (driver, cmd, args) =>
  driver.executeAsyncScript((c, a, done) => {
    window.__LUMORA_IPC__.invoke(c, a).then(
      (value) => done({ ok: true, value }),
      (error) => done({ ok: false, error }),
    );
  }, cmd, args);

// A plain fetch to the bridge path, as a page without the bridge could make it.
const forgedCall = (driver, url) =>
  driver.executeAsyncScript((u, done) => {
    fetch(u, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"name":"x"}' }).then(
      async (r) => done({ status: r.status, text: await r.text() }),
      (e) => done({ status: 0, text: String(e) }),
    );
  }, url);

describe('bridge', () => {
  let home;
  let app;
  let server;
  let remote;
  before(async () => {
    home = makeHome();
    server = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      if (req.url === '/framed.html') res.end('<!doctype html><p>framed</p>');
      else res.end(`<!doctype html><p>remote</p><iframe id="own" src="app://localhost/index.html"></iframe>
        <iframe id="foreign" src="http://localhost:${server.address().port}/framed.html"></iframe>`);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    remote = `http://127.0.0.1:${server.address().port}`;
    app = await launchApp({ home });
    await waitInPage(app.driver, () => document.querySelector('.recognize-view') !== null);
  });
  after(async () => {
    await app?.stop();
    server?.close();
    home?.remove();
  });

  test('answers granted core calls and the host commands', async () => {
    const { driver } = app;
    assert.deepEqual(await call(driver, 'plugin:app|version'), { ok: true, value: '0.2.1' });
    assert.deepEqual(await call(driver, 'plugin:app|name'), { ok: true, value: '澄星乐笺' });
    assert.deepEqual(await call(driver, 'plugin:path|resolve_directory', { directory: 14 }), {
      ok: true,
      value: path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr'),
    });
    assert.deepEqual(await call(driver, 'plugin:path|join', { paths: ['/a', 'b', '../c.txt'] }), { ok: true, value: '/a/c.txt' });
    assert.deepEqual(await call(driver, 'greet', { name: '小明' }), { ok: true, value: '你好，小明！澄星乐笺桌面端已就绪。' });
    assert.deepEqual(await call(driver, 'get_model_dir'), { ok: true, value: path.join(path.dirname(APP), 'model-weights') });
    assert.deepEqual(await call(driver, 'no_such_command'), { ok: false, error: 'Command no_such_command not found' });
  });

  test('gives the page the global object with one member per service', async () => {
    const { driver } = app;
    const members = await driver.executeScript(() => Object.keys(window.__LUMORA__).sort());
    assert.deepEqual(members, ['app', 'core', 'deepLink', 'dialog', 'event', 'fs', 'http', 'image', 'menu', 'path',
      'process', 'resources', 'shell', 'sql', 'updater', 'webview', 'window']);
    const version = await driver.executeAsyncScript((done) => { window.__LUMORA__.app.getVersion().then(done, done); });
    assert.equal(version, '0.2.1');
    assert.equal(await driver.executeScript(() => window.__LUMORA__.core.convertFileSrc('/a b/乐.png')),
      'asset://localhost/%2Fa%20b%2F%E4%B9%90.png');
  });

  test('refuses what the table does not grant, with the table\'s text', async () => {
    const { driver } = app;
    for (const key of ['plugin:fs|read_file', 'plugin:FS|exists', 'plugin:window|close']) {
      assert.deepEqual(await call(driver, key, { path: '/etc/passwd' }), { ok: false, error: `Command ${key} not allowed by ACL` });
    }
    const confirmed = await driver.executeAsyncScript((done) => {
      Promise.resolve(window.confirm('删除?')).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e }));
    });
    assert.deepEqual(confirmed, { ok: false, e: 'Command plugin:dialog|confirm not allowed by ACL' });
    // Granted, but nothing runs it.
    const tray = await call(driver, 'plugin:tray|new', {});
    assert.deepEqual(tray, { ok: false, error: 'plugin not found or command not implemented: plugin:tray|new' });
  });

  test('rejects malformed calls clearly', async () => {
    const { driver } = app;
    assert.deepEqual(await call(driver, 'greet', [1, 2, 3]), {
      ok: false,
      error: 'invalid args `name` for command `greet`: command greet missing required key name',
    });
    const listen = await call(driver, 'plugin:event|listen', { event: 'bad name!', handler: 1 });
    assert.equal(listen.ok, false);
    assert.match(listen.error, /invalid args `event`/);
  });

  test('delivers an emitted event to a listener, and no more after unlisten', async () => {
    const { driver } = app;
    const got = await driver.executeAsyncScript((done) => {
      const ipc = window.__LUMORA_IPC__;
      const seen = [];
      const handler = ipc.transformCallback((e) => seen.push(e));
      ipc.invoke('plugin:event|listen', { event: 'bridge-test', target: { kind: 'Any' }, handler })
        .then((eventId) => ipc.invoke('plugin:event|emit', { event: 'bridge-test', payload: { n: 1 } })
          .then(() => ipc.invoke('plugin:event|emit_to', { target: { kind: 'Window', label: 'main' }, event: 'bridge-test', payload: { n: 2 } }))
          .then(() => ipc.invoke('plugin:event|emit_to', { target: { kind: 'Window', label: 'other' }, event: 'bridge-test', payload: { n: 3 } }))
          .then(() => new Promise((r) => setTimeout(r, 200)))
          .then(() => ipc.invoke('plugin:event|unlisten', { event: 'bridge-test', eventId }))
          .then(() => ipc.invoke('plugin:event|emit', { event: 'bridge-test', payload: { n: 4 } }))
          .then(() => setTimeout(() => done(seen.map((e) => [e.event, e.payload.n])), 200)))
        .catch((e) => done(String(e)));
    });
    assert.deepEqual(got, [['bridge-test', 1], ['bridge-test', 2]]);
  });

  test('the link-click script leaves a link without target _blank alone', async () => {
    const { driver } = app;
    const prevented = await driver.executeScript(() => {
      const results = [];
      for (const target of ['', '_blank']) {
        const a = document.createElement('a');
        a.href = 'https://127.0.0.1:9/page';
        if (target) a.target = target;
        a.textContent = 'x';
        document.body.appendChild(a);
        let seen = null;
        const after = (e) => { seen = e.defaultPrevented; e.preventDefault(); };
        document.addEventListener('click', after);
        a.click();
        document.removeEventListener('click', after);
        a.remove();
        results.push(seen);
      }
      return results;
    });
    assert.deepEqual(prevented, [false, true]);
    assert.match(await driver.getCurrentUrl(), /^app:\/\/localhost\//);
  });

  test('page script that hooks the prototypes never receives the bridge secret, and calls still work', async () => {
    const { driver } = app;
    const got = await driver.executeAsyncScript((done) => {
      const seen = [];
      const hooks = [];
      const hook = (target, name, descriptor) => {
        Object.defineProperty(target, name, { ...descriptor, configurable: true });
        hooks.push(() => delete target[name]);
      };
      // A setter for the header's name catches an assignment to a plain object.
      for (const name of ['X-Bridge-Token', 'x-bridge-token'])
        hook(Object.prototype, name, { set(value) { seen.push(`setter: ${value}`); } });
      // fetch reads every member of its options it was not given: a getter can look at the rest.
      const getHeader = Headers.prototype.get;
      const look = (init) => {
        const { headers } = Object.getOwnPropertyDescriptors(init);
        const value = headers?.value;
        if (value instanceof Headers) seen.push(`headers: ${getHeader.call(value, 'X-Bridge-Token')}`);
        else if (value) seen.push(`record: ${Object.values(value).join(',')}`);
      };
      for (const name of ['signal', 'mode', 'credentials', 'redirect', 'referrer', 'referrerPolicy', 'integrity',
        'keepalive', 'priority', 'window', 'duplex'])
        hook(Object.prototype, name, { get() { look(this); return undefined; } });
      for (const name of ['append', 'set'])
        hook(Headers.prototype, name, { value() { seen.push(`${name}: ${[...arguments].join(',')}`); }, writable: true });
      const ipc = window.__LUMORA_IPC__;
      Promise.all([ipc.invoke('greet', { name: 'x' }), ipc.invoke('plugin:app|version')])
        .then((values) => ({ values }), (error) => ({ error: String(error) }))
        .then((result) => {
          hooks.forEach((undo) => undo());
          done({ ...result, seen });
        });
    });
    assert.deepEqual(got, { values: ['你好，x！澄星乐笺桌面端已就绪。', '0.2.1'], seen: [] });
  });

  test('a page without the bridge token is refused, even on the application\'s own origin', async () => {
    const { driver } = app;
    const forged = await forgedCall(driver, '/__bridge__/greet');
    assert.equal(forged.status, 403);
    assert.match(JSON.parse(forged.text), /^bridge call refused/);
  });

  test('a remote page and the frames in it get no bridge and every call refused', async () => {
    const { driver } = app;
    await driver.get(`${remote}/`);
    await waitInPage(driver, () => document.readyState === 'complete');
    assert.deepEqual(await driver.executeScript(() => [typeof window.__LUMORA_IPC__, typeof window.__LUMORA__]),
      ['undefined', 'undefined']);
    const forged = await forgedCall(driver, 'app://localhost/__bridge__/plugin%3Aapp%7Cversion');
    assert.notEqual(forged.status, 200);

    const frames = { own: /^app:\/\/localhost\/index\.html/, foreign: /^http:\/\/localhost:\d+\/framed\.html/ };
    for (const [frame, url] of Object.entries(frames)) {
      await driver.switchTo().frame(await driver.findElement({ id: frame }));
      await waitInPage(driver, () => document.readyState === 'complete' && location.href !== 'about:blank');
      assert.match(await driver.executeScript(() => location.href), url);
      assert.deepEqual(await driver.executeScript(() => [typeof window.__LUMORA_IPC__, typeof window.__LUMORA__]),
        ['undefined', 'undefined'], frame);
      const inFrame = await forgedCall(driver, 'app://localhost/__bridge__/get_model_dir');
      assert.notEqual(inFrame.status, 200, frame);
      await driver.switchTo().defaultContent();
    }
    await driver.get('app://localhost/index.html');
    await waitInPage(driver, () => document.querySelector('.recognize-view') !== null);
    assert.deepEqual(await call(driver, 'plugin:app|version'), { ok: true, value: '0.2.1' });
  });
});
