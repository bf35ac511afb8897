// The IPC bridge on the real page: granted, host and refused calls, events, the link-click script,
// pages that are not the application's own, which never reach the window, and frames, which get
// nothing through.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { APP, invokeInPage, launchApp, makeHome, waitFor, waitInPage } from './lib/harness.mjs';
import { prepareHome } from './lib/road.mjs';

const call = invokeInPage;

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
  let files;
  before(async () => {
    home = makeHome();
    // A remote page that would take the main window over.
    server = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><p>remote</p><script>location.href = "app://localhost/index.html#/settings?x=1"</script>');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    remote = `http://127.0.0.1:${server.address().port}`;
    files = prepareHome(home);
    // The system's browser is xdg-open from PATH: here the stand-in editor, which records what it was given.
    app = await launchApp({ home, env: { PATH: `${files.bin}:${process.env.PATH}` } });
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

  test('the main window stays on its own pages; another page goes to the system\'s browser through the open rule', async () => {
    const { driver } = app;
    const navigate = (url) => driver.executeScript((u) => { location.href = u; }, url);
    // What the system's browser was given from here on (the link-click test opened a page before).
    const earlier = existsSync(files.editorLog) ? readFileSync(files.editorLog, 'utf8') : '';
    const opened = () => (existsSync(files.editorLog) ? readFileSync(files.editorLog, 'utf8') : '')
      .slice(earlier.length).split('\n').filter(Boolean);
    await navigate(`${remote}/?next=app://localhost/%23/settings`);
    await waitFor('the system\'s browser', () => opened().length > 0);
    // A link the user clicks, without target _blank, goes the same way.
    await driver.executeScript((u) => {
      const a = document.createElement('a');
      a.id = 'remote-link';
      a.href = u;
      a.textContent = 'remote';
      a.style.cssText = 'position: fixed; top: 0; left: 0; z-index: 2147483647';  // above the first-run guide
      document.body.append(a);
    }, `${remote}/linked`);
    await driver.findElement({ id: 'remote-link' }).click();
    await waitFor('the system\'s browser', () => opened().length > 1);
    await driver.executeScript(() => document.getElementById('remote-link').remove());
    const handedOn = [`${remote}/?next=app://localhost/%23/settings`, `${remote}/linked`];
    assert.deepEqual(opened(), handedOn);
    // Refused as well, and not handed on: the open rule takes none of them.
    for (const url of ['file:///etc/passwd', 'asset://localhost/%2Fetc%2Fpasswd', 'data:text/html,<p>x</p>', 'about:blank',
      'lumora-omr://callback?token=x']) {
      await navigate(url);
    }
    await sleep(500);
    assert.deepEqual(opened(), handedOn);
    assert.match(await driver.getCurrentUrl(), /^app:\/\/localhost\/index\.html/);
    assert.deepEqual(await call(driver, 'plugin:app|version'), { ok: true, value: '0.2.1' });

    // Within the application's own origin the window still moves.
    await navigate('app://localhost/index.html#/history');
    await waitInPage(driver, () => document.querySelector('.history-view') !== null);
    await navigate('app://localhost/index.html#/recognize');
    await waitInPage(driver, () => document.querySelector('.recognize-view') !== null);
  });

  test('frames in the application\'s page get no bridge and every call refused, of its origin or another', async () => {
    const { driver } = app;
    await driver.executeScript(() => {
      for (const [id, sandbox] of [['own', null], ['opaque', 'allow-scripts']]) {
        const frame = document.createElement('iframe');
        frame.id = id;
        if (sandbox) frame.setAttribute('sandbox', sandbox);
        frame.src = 'app://localhost/index.html';
        document.body.appendChild(frame);
      }
    });
    for (const frame of ['own', 'opaque']) {
      await driver.switchTo().frame(await driver.findElement({ id: frame }));
      await waitInPage(driver, () => document.readyState === 'complete' && location.href !== 'about:blank');
      assert.match(await driver.executeScript(() => location.href), /^app:\/\/localhost\/index\.html/);
      assert.deepEqual(await driver.executeScript(() => [typeof window.__LUMORA_IPC__, typeof window.__LUMORA__]),
        ['undefined', 'undefined'], frame);
      const inFrame = await forgedCall(driver, 'app://localhost/__bridge__/get_model_dir');
      assert.notEqual(inFrame.status, 200, frame);
      await driver.switchTo().defaultContent();
    }
    await driver.executeScript(() => document.querySelectorAll('iframe').forEach((f) => f.remove()));
    assert.deepEqual(await call(driver, 'plugin:app|version'), { ok: true, value: '0.2.1' });
  });
});
