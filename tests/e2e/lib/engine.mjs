// The recognition program as the running application sees it: its process and the page's client.
import { readdirSync, readFileSync } from 'node:fs';

// The pids of the running children of `parentPid` whose executable path contains `name`.
export function childPids(parentPid, name = 'omr-sidecar') {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      // Fields after the parenthesised command: state, ppid.
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(ppid) !== parentPid || state === 'Z') continue;
      if (readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0')[0].includes(name)) pids.push(Number(entry));
    } catch {
      // the process ended while it was being read
    }
  }
  return pids;
}

// True while `pid` names a process that has not ended (a zombie has ended).
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

export function environment(pid) {
  return Object.fromEntries(readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean)
    .map((entry) => [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)]));
}

// In the page: the one recognition-program client, found among the entry module's exports (the
// page imports it again under the same URL, so this is the instance the views use).
export const CLIENT_IN_PAGE = `
  const entry = document.querySelector('script[type=module][src*="/assets/index-"]').src;
  const client = Object.values(await import(entry)).find((v) => v && typeof v.prepareFiles === 'function');
  if (!client) throw new Error('no recognition-program client among the entry module exports');`;

// The client's engine status, {state, message}.
export function engineStatus(driver) {
  return driver.executeAsyncScript(`const done = arguments[0];
    (async () => { ${CLIENT_IN_PAGE} return { ...client.status }; })().then(done, (e) => done({ error: String(e) }));`);
}

// A Pinia store's state by its id, read through the mounted application.
export function storeState(driver, id) {
  return driver.executeScript((storeId) => {
    const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
    return JSON.parse(JSON.stringify(pinia.state.value[storeId] ?? null));
  }, id);
}
