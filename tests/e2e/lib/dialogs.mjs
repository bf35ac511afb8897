// The application's native dialogs (GTK file choosers and message boxes) driven through xdotool.
// Self-contained on purpose: it needs nothing from the other helpers, so it stays stable while they change.
import { execFile } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);

async function xdotool(...args) {
  const { stdout } = await run('xdotool', args.map(String));
  return stdout.trim();
}

async function until(what, fn, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The mapped top-level windows of `pid`; dialogs belong to the application's own process.
export async function windowsOf(pid) {
  try {
    return (await xdotool('search', '--onlyvisible', '--pid', pid, '.')).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits with 1 when nothing matches
  }
}

async function windowName(id) {
  return xdotool('getwindowname', id).catch(() => null);
}

// Watches one application for the dialogs it opens over the windows it has now (its main window).
export async function dialogWatcher(pid) {
  const known = await until('the main window', () => windowsOf(pid).then((w) => w.length > 0 && w), 10000);
  return {
    pid,
    // Waits for a new window; with `title`, for one of that title.
    async next({ title, timeoutMs = 10000 } = {}) {
      return until(title ? `a dialog titled ${title}` : 'a dialog', async () => {
        for (const id of await windowsOf(pid)) {
          if (known.includes(id)) continue;
          if (title === undefined || (await windowName(id)) === title) return id;
        }
        return null;
      }, timeoutMs);
    },
    gone(id, timeoutMs = 10000) {
      return until(`window ${id} to close`, async () => !(await windowsOf(pid)).includes(id), timeoutMs);
    },
    async shown(id) {
      return (await windowsOf(pid)).includes(id);
    },
  };
}

async function keys(id, ...names) {
  await xdotool('windowfocus', '--sync', id);
  await xdotool('key', '--clearmodifiers', ...names);
}

// Presses Return until the dialog closes: a GTK chooser ignores it while it is still looking up the
// typed path.
async function acceptUntilClosed(watcher, id, what, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (await watcher.shown(id)) {
    if (Date.now() > deadline) throw new Error(`the dialog did not accept ${what}`);
    try {
      await keys(id, 'Return');
    } catch {
      break; // closed between the look-up and the key
    }
    await watcher.gone(id, 300).catch(() => {});
  }
}

// Open chooser: the location entry (ctrl+l) takes the whole path.
export async function chooseFile(watcher, id, filePath, timeoutMs = 10000) {
  await keys(id, 'ctrl+l');
  await xdotool('type', '--clearmodifiers', '--delay', '5', filePath);
  await acceptUntilClosed(watcher, id, filePath, timeoutMs);
}

// Save chooser: the name entry has the focus and the proposed name; a full path replaces it.
export async function saveAs(watcher, id, filePath, timeoutMs = 10000) {
  await keys(id, 'ctrl+a');
  await xdotool('type', '--clearmodifiers', '--delay', '5', filePath);
  await acceptUntilClosed(watcher, id, filePath, timeoutMs);
}

// Message box: Return takes the affirmative (default) button, Escape dismisses it.
export async function answerBox(watcher, id, ...names) {
  await keys(id, ...names);
  await watcher.gone(id);
}
