// Native windows of the application under test, found and driven with xdotool.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { waitFor } from './harness.mjs';

const run = promisify(execFile);

export async function xdotool(...args) {
  const { stdout } = await run('xdotool', args.map(String));
  return stdout.trim();
}

// The mapped top-level windows of `pid` (dialogs belong to the application's own process).
export async function visibleWindows(pid) {
  try {
    return (await xdotool('search', '--onlyvisible', '--pid', pid, '.')).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits with 1 when nothing matches
  }
}

// Waits for a visible window of `pid` that is not among `known`, and answers its id.
export function waitForNewWindow(pid, known, timeoutMs = 10000) {
  return waitFor('a new window', async () => (await visibleWindows(pid)).find((w) => !known.includes(w)), timeoutMs);
}

export function waitForWindowGone(pid, id, timeoutMs = 10000) {
  return waitFor(`window ${id} to close`, async () => !(await visibleWindows(pid)).includes(id), timeoutMs);
}

export async function focus(id) {
  await xdotool('windowfocus', '--sync', id);
}

// A real pointer click at (x, y) inside window `id`. Clicks sent through the driver never reach GTK,
// so only such a click gives the main window's web view the keyboard focus.
export async function clickInWindow(id, x, y) {
  await xdotool('mousemove', '--window', id, x, y);
  await xdotool('click', '1');
}

// Keys go to the focused window; `keys` are xdotool key names such as "Tab" or "ctrl+l".
export async function pressKeys(id, ...keys) {
  await focus(id);
  await xdotool('key', '--clearmodifiers', ...keys);
}

// Presses Return until the dialog has closed: a GTK chooser looks a typed path up before its accept
// button works, and ignores Return until then.
export async function acceptUntilClosed(pid, id, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while ((await visibleWindows(pid)).includes(id)) {
    if (Date.now() > deadline) throw new Error(`the dialog did not accept ${what}`);
    try {
      await pressKeys(id, 'Return');
    } catch {
      break; // closed between the look-up and the key
    }
    await waitForWindowGone(pid, id, 300).catch(() => {});
  }
}

// Types into a dialog after `keys` (ctrl+l: the chooser's location entry; ctrl+a: a save name) and
// accepts it.
export async function typeAndAccept(pid, id, keys, text, timeoutMs = 10000) {
  await pressKeys(id, keys);
  await xdotool('type', '--clearmodifiers', '--delay', '5', text);
  await acceptUntilClosed(pid, id, text, timeoutMs);
}

// Types a path into a GTK file chooser's location entry and accepts it.
export function choosePath(pid, id, filePath, timeoutMs = 10000) {
  return typeAndAccept(pid, id, 'ctrl+l', filePath, timeoutMs);
}
