// The real window: its size and title, the route table, lazy view chunks, the policy, storage, exit.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { APP, launchApp, makeHome, waitInPage } from './lib/harness.mjs';

const routeShown = (driver, name) =>
  waitInPage(driver, (n) => document.querySelector(`.${n}-view`) !== null && location.hash, [name]);

describe('main window', () => {
  let home;
  let app;
  before(async () => {
    home = makeHome();
    app = await launchApp({ home });
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('opens titled 澄星乐笺 at 1200 x 800 and shows /recognize for an empty fragment', async () => {
    const { driver } = app;
    assert.equal(await routeShown(driver, 'recognize'), '#/recognize');
    assert.equal(await driver.getTitle(), '澄星乐笺');
    const size = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
    assert.deepEqual(size, [1200, 800]);
  });

  test('cannot be made smaller than 900 x 600', async () => {
    const { driver } = app;
    await driver.manage().window().setRect({ width: 500, height: 400 });
    const size = await waitInPage(driver, () => window.innerWidth !== 1200 && [window.innerWidth, window.innerHeight]);
    assert.deepEqual(size, [900, 600]);
    await driver.manage().window().setRect({ width: 1200, height: 800 });
  });

  test('loads the result view chunk only when /result is entered, and links its style sheet once', async () => {
    const { driver } = app;
    // The view loader links a view's files in the head before it imports them.
    const resultLinks = () =>
      driver.executeScript(() =>
        [...document.head.querySelectorAll('link')]
          .filter((l) => l.href.includes('/assets/ResultView-'))
          .map((l) => `${l.rel} ${l.href.split('.').pop()}`)
          .sort(),
      );
    await driver.executeScript(() => { location.hash = '#/history'; });
    await routeShown(driver, 'history');
    assert.deepEqual(await resultLinks(), []);

    // A history record keeps the result view open without a recognition.
    const paths = { result: 'result?historyId=e2e&musicXmlPath=', recognize: 'recognize' };
    for (const route of ['result', 'recognize', 'result']) {
      await driver.executeScript((r) => { location.hash = `#/${r}`; }, paths[route]);
      await routeShown(driver, route);
    }
    assert.deepEqual(await resultLinks(), ['modulepreload js', 'stylesheet css']);
  });

  test('keeps the route across a reload, loading the history view\'s chunks in their order', async () => {
    const { driver } = app;
    await driver.executeScript(() => { location.hash = '#/history'; });
    await routeShown(driver, 'history');
    await driver.navigate().refresh();
    assert.equal(await routeShown(driver, 'history'), '#/history');
    // The entry page links the UI framework runtime and the global style sheet; the view loader adds
    // the rest, each once. Chunk names without their eight-character content hash.
    const links = await driver.executeScript(() =>
      [...document.head.querySelectorAll('link[href*="/assets/"]')].map((l) =>
        l.href.replace(/^.*\/assets\/(.*)-[\w-]{8}\.(js|css)$/, '$1 $2'),
      ),
    );
    assert.deepEqual(links, [
      'vue js', 'index css',
      'HistoryView js', 'path js', 'history js', 'dialog js', 'HistoryView css',
    ]);
  });

  test('never runs an inline script inserted into the page', async () => {
    const { driver } = app;
    const ran = await driver.executeAsyncScript((done) => {
      window.__inlineRan = false;
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(script);
      setTimeout(() => done(window.__inlineRan), 200);
    });
    assert.equal(ran, false);
  });
});

describe('application life', () => {
  test('registers both URL schemes with the desktop at start', async () => {
    const home = makeHome();
    const app = await launchApp({ home });
    try {
      await routeShown(app.driver, 'recognize');
      const apps = path.join(home.env.XDG_DATA_HOME, 'applications');
      const entries = readdirSync(apps).sort();
      assert.deepEqual(entries, ['com.lumora.omr-lumora-omr-dev.desktop', 'com.lumora.omr-lumora-omr.desktop']);
      const entry = readFileSync(path.join(apps, entries[1]), 'utf8');
      assert.match(entry, /MimeType=x-scheme-handler\/lumora-omr;/);
      assert.ok(entry.includes(`Exec="${APP}" %u`), entry);
      const defaults = readFileSync(path.join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'), 'utf8');
      assert.match(defaults, /x-scheme-handler\/lumora-omr=com\.lumora\.omr-lumora-omr\.desktop/);
    } finally {
      await app.stop();
      home.remove();
    }
  });

  test('a failed scheme registration writes one line and the application still starts', async () => {
    const home = makeHome();
    // A file where the desktop entries go makes the first registration fail.
    writeFileSync(path.join(home.env.XDG_DATA_HOME, 'applications'), '');
    const app = await launchApp({ home });
    try {
      await routeShown(app.driver, 'recognize');
      const lines = app.stderr().split('\n').filter((l) => l.includes('deep-link registration skipped'));
      assert.equal(lines.length, 1, app.stderr());
    } finally {
      await app.stop();
      home.remove();
    }
  });

  test('keeps local storage across a restart and exits with status 0 when the window closes', async () => {
    const home = makeHome();
    try {
      const first = await launchApp({ home });
      await routeShown(first.driver, 'recognize');
      await first.driver.executeScript(() => localStorage.setItem('e2e-probe', 'kept'));
      await first.driver.close();
      assert.deepEqual(await first.exited, { code: 0, signal: null });
      await first.stop();

      const second = await launchApp({ home });
      try {
        await routeShown(second.driver, 'recognize');
        assert.equal(await second.driver.executeScript(() => localStorage.getItem('e2e-probe')), 'kept');
      } finally {
        await second.stop();
      }
    } finally {
      home.remove();
    }
  });
});
