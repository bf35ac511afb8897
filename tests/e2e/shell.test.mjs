// The application shell on the real app: the first-run guide across restarts and from the user menu,
// the signed-in user area, Escape going back a route, and a start against a service that never
// answers. The file uses the stand-in service.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { engineStatus } from './lib/engine.mjs';
import { launchApp, makeHome, startService, waitFor, waitInPage } from './lib/harness.mjs';
import { clearKeyringToken, storeKeyringToken } from './lib/stand-in.mjs';

// The guide as shown: its title, the index of the current step's dot, its two buttons.
const guideShown = (driver) =>
  waitInPage(driver, () => {
    const card = document.querySelector('.onboarding-overlay .onboarding-card');
    if (!card) return null;
    const dots = [...card.querySelectorAll('.onboarding-dot')];
    return {
      title: card.querySelector('.onboarding-title').textContent,
      step: dots.findIndex((d) => d.getAttribute('aria-current') === 'step'),
      of: dots.length,
      buttons: [...card.querySelectorAll('.onboarding-actions button')].map((b) => b.textContent),
    };
  });

const guideGone = (driver) => waitInPage(driver, () => document.querySelector('.onboarding-overlay') === null);

const routeShown = (driver, name) =>
  waitInPage(driver, (n) => document.querySelector(`.${n}-view`) !== null && location.hash, [name]);

const FIRST_STEP = { title: '欢迎使用澄星乐笺', step: 0, of: 5, buttons: ['跳过', '下一步'] };

describe('application shell', () => {
  let service;
  before(async () => { service = await startService(); });
  after(async () => { await service?.stop(); });

  test('the guide opens at the first start; "跳过" keeps it closed at the next start', async () => {
    await clearKeyringToken();
    const home = makeHome();
    try {
      const first = await launchApp({ home });
      try {
        assert.deepEqual(await guideShown(first.driver), FIRST_STEP);
        await first.driver.findElement(By.xpath('//div[@class="onboarding-actions"]/button[text()="跳过"]')).click();
        await guideGone(first.driver);
        assert.equal(await first.driver.executeScript(() => localStorage.getItem('onboarding_completed')), 'true');
        await first.driver.close();
        assert.deepEqual(await first.exited, { code: 0, signal: null });
      } finally {
        await first.stop();
      }

      const second = await launchApp({ home });
      try {
        const { driver } = second;
        await routeShown(driver, 'recognize');
        await driver.findElement(By.css('a.nav-link[href="#/history"]')).click();
        assert.equal(await routeShown(driver, 'history'), '#/history');
        // The shortcuts are bound last in the shell's start, after the guide was or was not opened.
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        assert.equal(await routeShown(driver, 'recognize'), '#/recognize');
        assert.equal(await driver.executeScript(() => document.querySelector('.onboarding-overlay')), null);
      } finally {
        await second.stop();
      }
    } finally {
      home.remove();
    }
  });

  test('a service that accepts and never answers still lets the engine, the guide and the shortcuts start', async () => {
    await storeKeyringToken('e2e-token');
    await service.setMode('silent');
    const home = makeHome();
    // A short total time-out setting, so that the profile request at start gives up soon.
    const app = await launchApp({ home, env: { ...service.appEnv, LUMORA_HTTP_TIMEOUT_MS: '3000' } });
    try {
      const { driver } = app;
      assert.deepEqual(await guideShown(driver), FIRST_STEP);
      await waitFor('the engine to start', async () => (await engineStatus(driver)).state === 'ready', 20000);
      // Still signed in, with no profile: the avatar's fallback letter.
      assert.equal(await driver.executeScript(() => document.querySelector('.user-trigger .avatar')?.textContent), '?');
      await driver.findElement(By.css('.onboarding-close')).click();
      await guideGone(driver);
      await driver.findElement(By.css('a.nav-link[href="#/history"]')).click();
      assert.equal(await routeShown(driver, 'history'), '#/history');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      assert.equal(await routeShown(driver, 'recognize'), '#/recognize');
    } finally {
      await app.stop();
      home.remove();
      await service.setMode('ok');
      await clearKeyringToken();
    }
  });

  describe('signed in through the service', () => {
    let home;
    let app;
    before(async () => {
      home = makeHome();
      app = await launchApp({ home, args: ['lumora-omr-dev://callback?token=e2e-token'], env: service.appEnv });
    });
    after(async () => {
      await app?.stop();
      home?.remove();
    });

    const openMenu = async (driver) => {
      await driver.findElement(By.css('.user-trigger')).click();
      return waitInPage(driver, () => {
        const menu = document.querySelector('.user-menu');
        return menu && {
          name: menu.querySelector('.user-menu-name').textContent,
          phone: menu.querySelector('.user-menu-phone')?.textContent,
          items: [...menu.querySelectorAll('.user-menu-item')].map((i) => i.innerText.replace(/\s+/g, ' ').trim()),
        };
      });
    };
    const menuItem = (driver, label) =>
      driver.findElement(By.xpath(`//div[@class="user-menu"]//button[span[text()="${label}"]]`));

    test('the user menu\'s "新手引导" opens the guide again at its first step', async () => {
      const { driver } = app;
      // Left at the third step and closed.
      assert.deepEqual(await guideShown(driver), FIRST_STEP);
      for (let i = 0; i < 2; i += 1) await driver.findElement(By.css('.onboarding-primary')).click();
      assert.deepEqual(await guideShown(driver), { title: '开始识别', step: 2, of: 5, buttons: ['上一步', '下一步'] });
      await driver.findElement(By.css('.onboarding-close')).click();
      await guideGone(driver);

      const trigger = await waitInPage(driver, () => {
        const t = document.querySelector('.user-trigger');
        return t && t.querySelector('.avatar').textContent === '测' && t.querySelector('.user-phone').textContent;
      });
      assert.equal(trigger, '138****5678');
      assert.deepEqual(await openMenu(driver), {
        name: '测试用户',
        phone: '13812345678',
        items: ['⚙ 设置', '? 联系我们', '🧭 新手引导', '→ 退出登录'],
      });
      await menuItem(driver, '新手引导').click();
      assert.deepEqual(await guideShown(driver), FIRST_STEP);
      assert.equal(await driver.executeScript(() => document.querySelector('.user-menu')), null);
      await driver.findElement(By.css('.onboarding-close')).click();
      await guideGone(driver);
    });

    test('Escape on /history goes back to the route before it', async () => {
      const { driver } = app;
      await openMenu(driver);
      await menuItem(driver, '设置').click();
      assert.equal(await routeShown(driver, 'settings'), '#/settings');
      await driver.findElement(By.css('a.nav-link[href="#/history"]')).click();
      assert.equal(await routeShown(driver, 'history'), '#/history');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      assert.equal(await routeShown(driver, 'settings'), '#/settings');
    });
  });
});
