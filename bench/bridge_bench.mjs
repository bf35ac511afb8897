// Small-call round trip through the bridge from the real page, against a bare fetch on the same scheme
// that the native side answers at once (a request without the bridge token). Prints the ratio.
import { launchApp, makeHome } from '../tests/e2e/lib/harness.mjs';

const rounds = Number(process.env.BRIDGE_BENCH_ROUNDS ?? 2000);
const home = makeHome();
const app = await launchApp({ home });
try {
  const { driver } = app;
  await driver.wait(async () => driver.executeScript(() => !!window.__LUMORA_IPC__), 20000);
  const result = await driver.executeAsyncScript(async (n, done) => {
    const ipc = window.__LUMORA_IPC__;
    const bare = () => fetch('/__bridge__/greet', { method: 'POST', body: '{"name":"x"}' }).then((r) => r.text());
    const bridged = () => ipc.invoke('greet', { name: 'x' });
    const time = async (fn) => {
      const start = performance.now();
      for (let i = 0; i < n; i += 1) await fn();
      return (performance.now() - start) / n;
    };
    await time(bare);
    await time(bridged);  // warm both paths
    const samples = { bare: [], bridged: [] };
    for (let i = 0; i < 5; i += 1) {
      samples.bare.push(await time(bare));
      samples.bridged.push(await time(bridged));
    }
    const median = (xs) => xs.sort((a, b) => a - b)[2];
    done({ bare: median(samples.bare), bridged: median(samples.bridged) });
  }, Math.max(50, Math.floor(rounds / 5)));
  const ratio = result.bridged / result.bare;
  console.log(`bridge small call: ${result.bridged.toFixed(3)} ms vs bare fetch ${result.bare.toFixed(3)} ms` +
    ` = ${ratio.toFixed(2)}x (goal <= 1.3x)`);
} catch (e) {
  console.log(`bridge small call: not measured (${e.message})`);
} finally {
  await app.stop();
  home.remove();
}
