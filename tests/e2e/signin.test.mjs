// Sign-in on the real app against the stand-in service over HTTPS: the cold-start callback URL,
// the token in the secret store across restarts, a rejected token, and no token in the web view's files.
// Every test that talks to the service lives in this file: the service must hold the build's port
// (it uses the stand-in service, so ctest runs it apart from the other files that do).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { lstatSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, makeHome, waitFor, waitInPage } from './lib/harness.mjs';
import { clearKeyringToken, keyringToken, startService, storeKeyringToken } from './lib/stand-in.mjs';

const KNOWN = `e2e-${randomUUID()}`;

// The user area once the profile has arrived: avatar letter and masked phone.
const profileShown = (driver) =>
  waitInPage(driver, () => {
    const phone = document.querySelector('.user-trigger .user-phone')?.textContent;
    return phone ? [document.querySelector('.user-trigger .avatar').textContent, phone] : null;
  });

const signInShown = (driver) =>
  waitInPage(driver, () => document.querySelector('.recognize-view') !== null &&
    document.querySelector('.user-area .sign-in')?.textContent === '登录' &&
    document.querySelector('.user-trigger') === null);

// A fresh home shows the first-start guide over the shell; skip it.
async function skipGuide(driver) {
  await waitInPage(driver, () => document.querySelector('.onboarding-close') !== null);
  await driver.findElement({ css: '.onboarding-close' }).click();
  await waitInPage(driver, () => document.querySelector('.onboarding-overlay') === null);
}

// The running engine creates and removes journal files while we look: one gone by the time it is
// read has been folded into its database, which is read too.
function filesUnder(dir) {
  return readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f))
    .filter((f) => lstatSync(f, { throwIfNoEntry: false })?.isFile());
}

function bytesOf(file) {
  try {
    return readFileSync(file);
  } catch (e) {
    if (e.code === 'ENOENT') return Buffer.alloc(0);
    throw e;
  }
}

// The files under `dirs` whose bytes hold `text` as UTF-8 or UTF-16 (WebKit stores local storage values in UTF-16).
function filesHolding(dirs, text) {
  const forms = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  return dirs.flatMap(filesUnder).filter((f) => {
    const bytes = bytesOf(f);
    return forms.some((form) => bytes.includes(form));
  });
}

describe('sign-in', () => {
  let service;
  let env;
  before(async () => {
    service = await startService({ tokens: [KNOWN] });
    env = { LUMORA_EXTRA_CA_FILE: service.caFile };
  });
  after(async () => {
    await service?.stop();
  });

  describe('through a cold-start callback URL', () => {
    let home;
    let app;
    before(async () => {
      await clearKeyringToken();
      home = makeHome();
      app = await launchApp({ home, env, args: [`lumora-omr-dev://callback?token=${encodeURIComponent(KNOWN)}`] });
    });
    after(async () => {
      await app?.stop();
      home?.remove();
    });

    test('signs in and shows the profile from the service in the user area', async () => {
      const { driver } = app;
      assert.deepEqual(await profileShown(driver), ['测', '138****5678']);
      await skipGuide(driver);
      await driver.findElement({ css: '.user-trigger' }).click();
      const menu = await waitInPage(driver, () => {
        const name = document.querySelector('.user-menu .user-menu-name')?.textContent;
        return name && [name, document.querySelector('.user-menu .user-menu-phone').textContent];
      });
      assert.deepEqual(menu, ['测试用户', '13812345678']);
      assert.equal(await keyringToken(), KNOWN);
    });

    test('keeps the token out of the web view\'s files and out of the log', async () => {
      const { driver } = app;
      // A value the page does store, to show that the search below reads what the web view wrote.
      const probe = `probe-${randomUUID()}`;
      await driver.executeScript((p) => localStorage.setItem('e2e-probe', p), probe);
      const webData = [path.join(home.env.XDG_STATE_HOME, 'com.lumora.omr'), path.join(home.env.XDG_CACHE_HOME, 'com.lumora.omr')];
      // The engine writes local storage to disk in its own time; on a loaded machine that can be after
      // the window is gone.
      await waitFor('the local storage probe on disk', () => filesHolding(webData, probe).length > 0);
      await driver.close();
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      assert.deepEqual(filesHolding([home.root], KNOWN), []);
      assert.ok(!app.stderr().includes(KNOWN), 'the log names the token');
    });

    test('stays signed in across a restart, from the secret store', async () => {
      await app.stop();
      app = await launchApp({ home, env });
      assert.deepEqual(await profileShown(app.driver), ['测', '138****5678']);
      assert.equal(await app.driver.executeScript(() => localStorage.getItem('omr_token')), null);
    });

    test('signing out from the user menu removes the token from the secret store', async () => {
      const { driver } = app;
      await driver.findElement({ css: '.user-trigger' }).click();
      const signOut = await driver.findElement({ css: '.user-menu .user-menu-item.danger' });
      assert.match(await signOut.getText(), /退出登录/);
      await signOut.click();
      await waitFor('the token to leave the secret store', async () => (await keyringToken()) === null);
      await signInShown(driver);
    });
  });

  test('a stored token the service rejects signs out at start', async () => {
    const unknown = `unknown-${randomUUID()}`;
    await storeKeyringToken(unknown);
    assert.equal(await keyringToken(), unknown);
    const home = makeHome();
    const app = await launchApp({ home, env });
    try {
      // Only the sign-out after the 401 removes the stored token.
      await waitFor('the rejected token to leave the secret store', async () => (await keyringToken()) === null);
      await signInShown(app.driver);
    } finally {
      await app.stop();
      home.remove();
    }
  });
});
