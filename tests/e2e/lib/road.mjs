// Shared steps of the main road on the real app: a home with the samples and a stand-in editor,
// signing in, picking files through the real open dialog, reading the history files.
import { copyFileSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { launchApp, waitInPage } from './harness.mjs';
import { chooseFile, dialogWatcher } from './dialogs.mjs';

export const SAMPLES = fileURLToPath(new URL('../../../tools/omr-sidecar/samples/', import.meta.url));

// Copies the samples (each image beside the MusicXML the stand-in answers with) into the home, and
// writes the stand-in editor: a script that records the file it was asked to open.
export function prepareHome(home) {
  const samples = path.join(home.root, 'samples');
  mkdirSync(samples);
  for (const name of readdirSync(SAMPLES).filter((n) => !n.endsWith('.mjs'))) {
    copyFileSync(path.join(SAMPLES, name), path.join(samples, name));
  }
  const editor = path.join(home.root, 'editor.sh');
  const editorLog = path.join(home.root, 'editor-opened.txt');
  writeFileSync(editor, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${editorLog}'\n`, { mode: 0o755 });
  // The same editor as the system's file opener, for a PATH that puts `bin` first.
  const bin = path.join(home.root, 'bin');
  mkdirSync(bin);
  symlinkSync(editor, path.join(bin, 'xdg-open'));
  return { samples, editor, editorLog, bin };
}

export const appDataOf = (home) => path.join(home.env.XDG_DATA_HOME, 'com.lumora.omr');
export const historyFile = (home) => path.join(appDataOf(home), 'db', 'history.json');
export const readHistory = (home) => JSON.parse(readFileSync(historyFile(home), 'utf8'));

// The file a prepared page image came from (the stand-in keeps it in "<id>.source").
export const sourceOf = (imagePath) => readFileSync(imagePath.replace(/\.png$/, '.source'), 'utf8').trim();

// The bytes of a data: URL's payload, as the result view stores them.
export const dataUrlBytes = (url) => Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');

// Launches the app signed in through a cold-start callback and waits until the engine is ready
// and the first-start guide is out of the way.
export async function launchSignedIn({ home, service, env = {} }) {
  const app = await launchApp({
    home,
    args: [`lumora-omr-dev://callback?token=${service.tokens[0]}`],
    env: { ...service.appEnv, ...env },
  });
  const { driver } = app;
  await waitInPage(driver, () => document.querySelector('.recognize-view .recognition-section') !== null, [], 20000);
  // A fresh home shows the guide once; the shell opens it as it starts the engine, long before the
  // engine is ready.
  await closeGuide(driver);
  app.dialogs = await dialogWatcher(app.process.pid);
  return app;
}

// Closes the guide that a fresh home shows once. It opens at the end of the shell's start, a frame
// after the first view is drawn; a home where it was completed shows none.
export async function closeGuide(driver) {
  const guide = await waitInPage(driver, () => {
    if (document.querySelector('.onboarding-close')) return 'shown';
    return localStorage.getItem('onboarding_completed') ? 'done' : null;
  }, [], 20000);
  if (guide === 'shown') {
    await (await driver.findElement({ css: '.onboarding-close' })).click();
    await waitInPage(driver, () => document.querySelector('.onboarding-overlay') === null);
  }
}

// Clicks the element `css` selects. WebKitWebDriver checks the element in the page before it
// clicks; when the page's one thread is busy (engraving) or the element was re-rendered, that check
// fails without a click, so only those failures are tried again.
export async function click(driver, css, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      await (await driver.findElement({ css })).click();
      return;
    } catch (error) {
      const beforeClick = error.name === 'StaleElementReferenceError' ||
        /element file upload information/.test(error.message);
      if (!beforeClick || Date.now() > deadline) throw error;
      await sleep(100);
    }
  }
}

export const thumbnailSources = (driver) =>
  driver.executeScript(() => [...document.querySelectorAll('.thumb-grid .thumb img')].map((img) => img.src));

// Clicks `selector` (a control that runs the pick), chooses `file` in the real open dialog and
// waits until the grid holds `pagesAfter` pages.
export async function pickFile(app, selector, file, pagesAfter) {
  await click(app.driver, selector);
  const chooser = await app.dialogs.next({ title: 'Open File' });
  await chooseFile(app.dialogs, chooser, file);
  await app.dialogs.gone(chooser);
  await waitInPage(app.driver, (n) => document.querySelectorAll('.thumb-grid .thumb').length === n &&
    document.querySelector('.loading-row') === null, [pagesAfter], 20000);
}

// Waits for the result view to finish its run (the progress bar gone).
export const runEnded = (driver, timeoutMs = 30000) =>
  waitInPage(driver, () => document.querySelector('.result-view') !== null &&
    document.querySelector('.result-view .progress-bar') === null, [], timeoutMs);
