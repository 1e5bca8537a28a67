// Start-up time of the desktop program to a painted page, and its idle CPU and memory (the program with
// its engine processes) with the host tab idle and with hosting online and no viewer.
// Usage (in the loopback-only namespace, with a keyring of its own):
//   bash scripts/in-netns.sh bash tests/desktop/shell/in_keyring_session.sh node --experimental-websocket \
//     benchmarks/desktop_startup.mjs build/desktop/nimbrolan build/tests/support/nimbrolan-signaling-test-server
// STARTUP_RUNS (default 5) and IDLE_SECONDS (default 10) change the length.
import { spawn } from 'node:child_process';
import {
  connectPage, freePort, sleep, startProgram, startXvfb, waitFor, waitForDisplay,
} from '../tests/desktop/shell/cdp.mjs';
import { TICKS_PER_SECOND as TICKS, cpuTicks, memory, tree } from './proc.mjs';

const [program, serverProgram] = process.argv.slice(2);
const RUNS = Number(process.env.STARTUP_RUNS ?? 5);
const IDLE_SECONDS = Number(process.env.IDLE_SECONDS ?? 10);

async function idle(pid, what) {
  await sleep(2000); // let start-up work settle
  const pids = tree(pid);
  const before = cpuTicks(pids);
  const t0 = Date.now();
  await sleep(IDLE_SECONDS * 1000);
  const seconds = (Date.now() - t0) / 1000;
  const cpu = ((cpuTicks(pids) - before) / TICKS / seconds) * 100;
  const mem = memory(tree(pid));
  console.log(
    `${what}: CPU ${cpu.toFixed(1)} % of one core over ${seconds.toFixed(0)} s; memory PSS ${mem.pssMiB.toFixed(0)} MiB ` +
      `(RSS ${mem.rssMiB.toFixed(0)} MiB summed over ${pids.length} processes)`,
  );
}

const x = startXvfb();
await waitForDisplay(x.display);
const signalPort = freePort();
const server = spawn(serverProgram, [String(signalPort)], { stdio: ['ignore', 'pipe', 'ignore'] });
await new Promise((resolve) => server.stdout.once('data', resolve));

const baseEnv = {
  DISPLAY: x.display,
  QTWEBENGINE_DISABLE_SANDBOX: '1',
  QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection',
  NIMBROLAN_LOG: 'warn',
};
const PAINTED = `new Promise((resolve) => {
  const check = () => document.querySelector('.app .toolbar')
    ? requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now())))
    : setTimeout(check, 2);
  check();
})`;

try {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const debugPort = freePort();
    const started = performance.timeOrigin + performance.now();
    const run = startProgram(program, { ...baseEnv, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` });
    const page = await connectPage(debugPort, 'nimbrolan://app/');
    // The target shows up while its first document is still loading; ask again in the new one.
    const painted = await waitFor('a painted page', () => page.evaluate(PAINTED).catch(() => null), 30_000, 5);
    times.push(painted - started);
    if (i === RUNS - 1) await idle(run.child.pid, 'host tab idle');
    page.close();
    run.child.kill('SIGKILL');
    await sleep(500);
  }
  times.sort((a, b) => a - b);
  console.log(
    `start-up to a painted page over ${RUNS} runs: median ${times[Math.floor(RUNS / 2)].toFixed(0)} ms, ` +
      `min ${times[0].toFixed(0)} ms, max ${times[RUNS - 1].toFixed(0)} ms`,
  );

  const debugPort = freePort();
  const run = startProgram(program, {
    ...baseEnv,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    NIMBROLAN_AUTOSTART: 'host',
    NIMBROLAN_SERVER: `ws://127.0.0.1:${signalPort}`,
  });
  const page = await connectPage(debugPort, 'nimbrolan://app/');
  await waitFor('hosting online', () => page.evaluate(`!!document.querySelector('.credentials')`), 30_000);
  await idle(run.child.pid, 'hosting online, no viewer');
  page.close();
  run.child.kill('SIGKILL');
} finally {
  server.kill('SIGKILL');
  x.process.kill('SIGKILL');
}
process.exit(0);
