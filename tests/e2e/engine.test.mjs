// The recognition program in the real application: started by the shell once signed in, pages from
// a sample PDF through the native chooser, a killed program and its retry, and the program ending
// with the window.
// This file uses the stand-in service (the sign-in that starts the engine).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { alive, childPids, engineStatus, environment, storeState } from './lib/engine.mjs';
import { APP, launchApp, makeHome, startService, waitFor, waitInPage } from './lib/harness.mjs';
import { choosePath, visibleWindows, waitForNewWindow } from './lib/xdotool.mjs';

const SAMPLES = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../tools/omr-sidecar/samples');
const SIGN_IN = ['lumora-omr-dev://callback?token=e2e-token'];
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// The state area's own text, with the ready section reported by its class.
const stateArea = (driver) =>
  driver.executeScript(() => {
    const area = document.querySelector('.recognize-view .state-area');
    if (!area) return null;
    return { ready: area.querySelector('.recognition-section') !== null, text: area.innerText.trim() };
  });

const waitForProgram = (appPid) => waitFor('the recognition program', () => {
  const pids = childPids(appPid);
  return pids.length > 0 && pids;
}, 20000);

let service;
before(async () => { service = await startService(); });
after(async () => { await service?.stop(); });

describe('recognition program in the application', () => {
  let home;
  let app;
  let programPid;
  before(async () => {
    home = makeHome();
    app = await launchApp({ home, args: SIGN_IN, env: service.appEnv });
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('signed in, the shell starts the program and the engine becomes ready with no click', async () => {
    const { driver } = app;
    const area = await waitInPage(driver, () => document.querySelector('.recognition-section')
      && document.querySelector('.state-area').innerText.trim(), [], 20000);
    assert.match(area, /尚未选择文件\s+选择图片或 PDF/);
    assert.deepEqual(await engineStatus(driver), { state: 'ready', message: '引擎就绪' });

    const pids = childPids(app.process.pid);
    assert.equal(pids.length, 1, `one program, not ${pids}`);
    [programPid] = pids;
    assert.equal(readFileSync(`/proc/${programPid}/cmdline`, 'utf8').split('\0')[0],
      path.join(path.dirname(APP), 'sidecar-dist/omr-sidecar-aarch64-apple-darwin'));
    const env = environment(programPid);
    assert.equal(env.OMR_MODEL_DIR, path.join(path.dirname(APP), 'model-weights'));
    assert.equal(env.OMR_DEVICE, 'cpu');
  });

  test('the sample PDF picked in the native chooser becomes its two pages', async () => {
    const { driver } = app;
    // The first-run guide covers the page until it is skipped.
    await driver.findElement(By.xpath('//button[text()="跳过"]')).click();
    await waitInPage(driver, () => document.querySelector('.onboarding-overlay') === null);
    const windows = await visibleWindows(app.process.pid);
    await driver.findElement(By.xpath('//button[text()="选择图片或 PDF"]')).click();
    const chooser = await waitForNewWindow(app.process.pid, windows);
    const pdf = path.join(SAMPLES, 'twinkle.pdf');
    await choosePath(app.process.pid, chooser, pdf);

    const shown = await waitInPage(driver, () => {
      const thumbs = [...document.querySelectorAll('.thumb')];
      const start = document.querySelector('.btn-start');
      return thumbs.length > 0 && start && !start.disabled && {
        badges: thumbs.map((t) => t.querySelector('.thumb-badge').textContent),
        images: thumbs.map((t) => t.querySelector('img').src.slice(0, 22)),
        start: start.textContent.trim(),
      };
    }, [], 20000);
    assert.deepEqual(shown, {
      badges: ['1', '2'],
      images: ['data:image/png;base64,', 'data:image/png;base64,'],
      start: '开始识别（2 页）',
    });

    const { pages } = await storeState(driver, 'recognition');
    assert.equal(new Set(pages.map((p) => p.id)).size, 2);
    for (const page of pages) {
      assert.equal(page.originalPath, pdf);
      assert.ok(page.imagePath.startsWith(path.join(home.env.XDG_CACHE_HOME, 'omr-sidecar/pages/')), page.imagePath);
      assert.deepEqual(readFileSync(page.imagePath).subarray(0, 8), PNG_SIGNATURE, page.imagePath);
      assert.ok(page.preview.length > page.thumbnail.length, 'the preview is the larger picture');
    }
    assert.equal(await driver.executeScript(() => document.querySelector('.load-error')), null);
  });

  test('a killed program shows the engine stopped with its exit and 重试, which brings it back to ready', async () => {
    const { driver } = app;
    assert.ok(programPid && alive(programPid));
    process.kill(programPid, 'SIGKILL');
    const row = await waitInPage(driver, () => {
      const error = document.querySelector('.state-area .engine-error');
      return error && [error.querySelector('.engine-error-text').textContent, error.querySelector('button').textContent];
    });
    assert.deepEqual(row, ['进程退出 (code=null, signal=9)', '重试']);
    assert.deepEqual(await engineStatus(driver), { state: 'stopped', message: '进程退出 (code=null, signal=9)' });
    assert.equal((await stateArea(driver)).ready, false);
    assert.equal(alive(programPid), false);
    assert.deepEqual(childPids(app.process.pid), [], 'nothing restarted the program by itself');

    await driver.findElement(By.css('.state-area .engine-error button')).click();
    await waitInPage(driver, () => document.querySelector('.recognition-section') !== null, [], 20000);
    assert.deepEqual(await engineStatus(driver), { state: 'ready', message: '引擎就绪' });
    const [restarted, ...more] = childPids(app.process.pid);
    assert.deepEqual(more, []);
    assert.ok(restarted !== programPid && alive(restarted));
    // The picked pages waited for the engine.
    assert.equal(await driver.findElement(By.css('.btn-start')).getText(), '开始识别（2 页）');
  });
});

describe('recognition program and the window', () => {
  test('closing the window ends the running program and the application exits with 0', async () => {
    const home = makeHome();
    const app = await launchApp({ home, args: SIGN_IN, env: service.appEnv });
    try {
      const { driver } = app;
      await waitInPage(driver, () => document.querySelector('.recognition-section') !== null, [], 20000);
      const [pid] = await waitForProgram(app.process.pid);
      assert.ok(alive(pid));
      await driver.close();
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      assert.equal(alive(pid), false, `program ${pid} outlived the application`);
    } finally {
      await app.stop();
      home.remove();
    }
  });
});
