// The one format of a benchmark's result line, and where everything else goes.
// A result line, on standard output:
//   <what>: <ratio>× (app <figure>, baseline <figure>) — baseline: <what it does>; goal ≤ <g>× — meets|misses
// Times are compared with ≤ (lower is better), throughputs with ≥ and given in MB/s. Everything
// else a benchmark says goes to standard error, which `make bench` keeps in its log file.
import { fileURLToPath } from 'node:url';
import path from 'node:path';

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const median = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

export const ms = (value) => `${value < 10 ? value.toFixed(2) : value.toFixed(1)} ms`;
export const mbps = (value) => `${value.toFixed(0)} MB/s`;

export function resultLine({ what, app, baseline, format = ms, does, goal, higherIsBetter = false }) {
  const ratio = app / baseline;
  const meets = higherIsBetter ? ratio >= goal : ratio <= goal;
  return `${what}: ${ratio.toFixed(2)}× (app ${format(app)}, baseline ${format(baseline)}) — baseline: ${does}; ` +
    `goal ${higherIsBetter ? '≥' : '≤'} ${goal}× — ${meets ? 'meets' : 'misses'}`;
}

export const report = (line) => console.log(line);
export const log = (...args) => console.error(...args);
// A benchmark that could not run says so on its result line; the details go to the log.
export function notMeasured(what, error) {
  log(`${what}:`, error);
  console.log(`${what}: not measured (${String(error?.message ?? error).split('\n')[0]})`);
}
