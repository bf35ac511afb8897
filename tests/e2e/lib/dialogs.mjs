// The application's native dialogs (GTK file choosers and message boxes), watched per application
// so a test can wait for the next one it opens.
import { waitFor } from './harness.mjs';
import { pressKeys, typeAndAccept, visibleWindows, waitForNewWindow, waitForWindowGone, xdotool } from './xdotool.mjs';

async function windowName(id) {
  return xdotool('getwindowname', id).catch(() => null);
}

// Watches one application for the dialogs it opens over the windows it has now (its main window).
export async function dialogWatcher(pid) {
  const known = await waitFor('the main window', () => visibleWindows(pid).then((w) => w.length > 0 && w), 10000);
  return {
    pid,
    // Waits for a new window; with `title`, for one of that title.
    async next({ title, timeoutMs = 10000 } = {}) {
      return waitFor(title ? `a dialog titled ${title}` : 'a dialog', async () => {
        for (const id of await visibleWindows(pid)) {
          if (known.includes(id)) continue;
          if (title === undefined || (await windowName(id)) === title) return id;
        }
        return null;
      }, timeoutMs);
    },
    gone: (id, timeoutMs = 10000) => waitForWindowGone(pid, id, timeoutMs),
    async shown(id) {
      return (await visibleWindows(pid)).includes(id);
    },
  };
}

// Open chooser: the location entry (ctrl+l) takes the whole path.
export function chooseFile(watcher, id, filePath, timeoutMs = 10000) {
  return typeAndAccept(watcher.pid, id, 'ctrl+l', filePath, timeoutMs);
}

// Save chooser: the name entry has the focus and the proposed name; a full path replaces it.
export function saveAs(watcher, id, filePath, timeoutMs = 10000) {
  return typeAndAccept(watcher.pid, id, 'ctrl+a', filePath, timeoutMs);
}

// Save chooser onto a name that exists: the chooser asks whether to replace it, and Return there
// takes "Replace".
export async function saveOver(watcher, id, filePath, timeoutMs = 10000) {
  const windows = await visibleWindows(watcher.pid);
  await pressKeys(id, 'ctrl+a');
  await xdotool('type', '--clearmodifiers', '--delay', '5', filePath);
  // As in typeAndAccept, Return is ignored until the chooser has looked the typed path up.
  const box = await waitFor(`the question whether to replace ${filePath}`, async () => {
    await pressKeys(id, 'Return');
    return waitForNewWindow(watcher.pid, windows, 300).catch(() => null);
  }, timeoutMs);
  await pressKeys(box, 'Return');
  await watcher.gone(box);
  await watcher.gone(id);
}

// Message box: Return takes the affirmative (default) button, Escape dismisses it.
export async function answerBox(watcher, id, ...names) {
  await pressKeys(id, ...names);
  await watcher.gone(id);
}
