// The settings view as a signed-in user reaches it: version, the recognition program's devices,
// shortcut switches across a restart, and the update check against the stand-in's signed builds,
// which must replace a copy of the executable only when the signature holds.
// This file uses the stand-in service.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { APP, launchApp, makeHome, startService, waitInPage } from './lib/harness.mjs';
import { copyAppTree, servedBuild, setUpdateMode, sha256, updateRequests } from './lib/updates.mjs';

const CALLBACK = 'lumora-omr-dev://callback?token=e2e-token';

let service;
before(async () => {
  service = await startService();
});
after(async () => {
  await service?.stop();
});

const signedIn = (home, app = APP) => launchApp({ home, app, args: [CALLBACK], env: service.appEnv });

// Opens the settings through the user menu, closing the first-run guide on the way as a user would.
async function openSettings(driver) {
  // The guide, when it comes, comes at the end of the shell's mount, after the sign-in.
  const guide = await waitInPage(driver, () => {
    if (!document.querySelector('.user-trigger')) return null;
    if (document.querySelector('.onboarding-overlay')) return 'shown';
    return localStorage.getItem('onboarding_completed') ? 'done' : null;
  }, [], 20000);
  if (guide === 'shown') {
    await driver.findElement(By.css('.onboarding-close')).click();
    await waitInPage(driver, () => !document.querySelector('.onboarding-overlay'));
  }
  await driver.findElement(By.css('.user-trigger')).click();
  const items = await driver.findElements(By.css('.user-menu-item'));
  const labels = await Promise.all(items.map((i) => i.getText()));
  await items[labels.findIndex((l) => l.includes('设置'))].click();
  await waitInPage(driver, () => document.querySelector('.settings-view') && location.hash === '#/settings');
}

// The device choices once detection has finished.
const deviceChoices = (driver) =>
  waitInPage(driver, () => {
    if (document.querySelector('.settings-view .detecting')) return null;
    const choices = [...document.querySelectorAll('.device-choice')].map((label) => {
      const input = label.querySelector('input');
      return { name: label.textContent.trim(), checked: input.checked, disabled: input.disabled };
    });
    return choices.length ? choices : null;
  }, [], 20000);

// Presses each chord on the page; gives which shortcut events the shell dispatched for them.
async function pressShortcuts(driver, chords) {
  await driver.executeScript(() => {
    window.__shortcutEvents = [];
    window.__keysSeen = 0;
    for (const name of ['shortcut:openFiles', 'shortcut:startRecognition']) {
      window.addEventListener(name, () => window.__shortcutEvents.push(name));
    }
    // On the window, so it runs after the shell's document listener has handled the same key.
    window.addEventListener('keydown', (e) => { if (e.key.length === 1) window.__keysSeen += 1; });
  });
  for (const chord of chords) await driver.actions().keyDown(Key.META).sendKeys(chord).keyUp(Key.META).perform();
  await waitInPage(driver, (n) => window.__keysSeen >= n, [chords.length]);
  return driver.executeScript(() => window.__shortcutEvents);
}

const switchState = (driver, id) =>
  driver.executeScript((i) => {
    const row = document.querySelector(`.shortcut-row[data-id="${i}"]`);
    return { checked: row.querySelector('.switch').getAttribute('aria-checked'), dimmed: row.querySelector('.key-button').classList.contains('off') };
  }, id);

describe('settings view, signed in', () => {
  let home;
  let app;
  before(async () => {
    home = makeHome();
    app = await signedIn(home);
    await openSettings(app.driver);
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('shows the account, the version 0.2.1 and the devices the recognition program reports', async () => {
    const { driver } = app;
    await waitInPage(driver, () => document.querySelector('.app-version')?.textContent === '0.2.1');
    // The profile arrives after the sign-in; until then the row reads "已登录".
    const account = await waitInPage(driver, () => {
      const rows = [...document.querySelectorAll('.panel-account .row-value')].map((e) => e.textContent.trim());
      return rows[0] !== '已登录' && rows;
    });
    assert.deepEqual(account, ['测试用户', '13812345678']);
    // Three choices: the program answered "detect_devices" (its failure would leave "CPU" alone).
    assert.deepEqual(await deviceChoices(driver), [
      { name: 'CPU', checked: true, disabled: false },
      { name: 'NVIDIA CUDA', checked: false, disabled: true },
      { name: 'Apple Metal (MPS)', checked: false, disabled: true },
    ]);
  });

  test('a shortcut switched off stays off after a restart, and only that one', async () => {
    assert.deepEqual(await pressShortcuts(app.driver, ['o']), ['shortcut:openFiles']);
    await app.driver.findElement(By.css('.shortcut-row[data-id="open_files"] .switch')).click();
    assert.deepEqual(await switchState(app.driver, 'open_files'), { checked: 'false', dimmed: true });
    await app.stop();

    app = await signedIn(home);
    const { driver } = app;
    await openSettings(driver);
    assert.deepEqual(await switchState(driver, 'open_files'), { checked: 'false', dimmed: true });
    assert.deepEqual(await switchState(driver, 'start_recognition'), { checked: 'true', dimmed: false });
    assert.deepEqual(await pressShortcuts(driver, ['o', 'r']), ['shortcut:startRecognition']);
  });
});

describe('update check against the stand-in endpoint, on a copy of the executable', () => {
  let home;
  let app;
  let copy;
  let originalHash;
  before(async () => {
    home = makeHome();
    const dir = path.join(home.root, 'install');
    mkdirSync(dir);
    copy = copyAppTree(dir);
    originalHash = sha256(APP);
    app = await signedIn(home, copy);
    await openSettings(app.driver);
  });
  after(async () => {
    await app?.stop();
    await setUpdateMode(service, 'none').catch(() => {});
    home?.remove();
  });

  // Clicks "检查更新" and waits for the check (and any installation) to end; gives the message shown.
  async function checkForUpdate(driver) {
    const asked = (await updateRequests(service)).length;
    await driver.findElement(By.css('.check-update')).click();
    await waitInPage(driver, () => {
      const button = document.querySelector('.check-update');
      return !button.disabled && button.textContent.trim() === '检查更新';
    }, [], 20000);
    const requests = await updateRequests(service);
    assert.equal(requests.length, asked + 1);
    assert.match(requests.at(-1), /^\/api\/updater\/linux\/[\w]+\/0\.2\.1$/);
    return driver.executeScript(() => {
      const shown = document.querySelector('.update-message');
      return shown ? { text: shown.textContent.trim(), kind: shown.className.replace('update-message', '').trim() } : null;
    });
  }

  const leftovers = () => readdirSync(path.dirname(copy)).filter((n) => n.includes('.update-'));

  test('no update, a downgrade and a mis-signed build each leave the installed copy as it was', async () => {
    const cases = [
      { mode: 'none', shown: { text: '已是最新版本', kind: 'up-to-date' } },
      { mode: 'downgrade', shown: { text: '已是最新版本', kind: 'up-to-date' } },
      { mode: 'mis-signed', shown: { text: '检查更新失败', kind: 'error' } },
    ];
    for (const { mode, shown } of cases) {
      await setUpdateMode(service, mode);
      assert.deepEqual(await checkForUpdate(app.driver), shown, mode);
      assert.equal(sha256(copy), originalHash, mode);
      assert.deepEqual(leftovers(), [], mode);
    }
  });

  test('a signed newer build is downloaded and replaces the copy, not the build', async () => {
    const mode = statSync(copy).mode;
    await setUpdateMode(service, 'newer');
    // Installed: the view goes back to idle and shows no message.
    assert.equal(await checkForUpdate(app.driver), null);
    assert.deepEqual(readFileSync(copy), await servedBuild(service, 'build-0.3.0'));
    assert.equal(statSync(copy).mode, mode);
    assert.deepEqual(leftovers(), []);
    assert.equal(sha256(APP), originalHash);
    // The running program keeps its own image and still answers.
    assert.equal(await app.driver.executeScript(() => document.querySelector('.app-version').textContent), '0.2.1');
  });
});
