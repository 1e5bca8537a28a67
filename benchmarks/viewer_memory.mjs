// What each viewer session leaves behind in the desktop program's renderer: its viewer tab connects to a
// host (nimbrolan-host-runner on an Xvfb screen of its own) through the signalling test server, waits for
// the first video frame, and disconnects, VIEWER_CYCLES times (default 200). Before the first session and
// after sessions 20, 100 and the last it forces a full garbage collection in the page (over DevTools, twice,
// with a pause) and prints the renderer process's resident, proportional and private set sizes and the page's
// JavaScript heap; then the growth per session. With VIEWER_PRESSURE=1 it also reads the renderer's resident
// size after a simulated critical memory pressure (the engine then gives back its allocators' free pages
// and caches), which also lowers every later reading. Each reading is also split by mapping kind (anonymous
// memory, which holds the C library's per-thread allocation arenas, the heap, shared memory and files) with
// the shared memory segments counted by size: the engine's discardable cache comes in 4100 KB segments,
// rasterised tiles in 256 KB ones.
// Usage (in the loopback-only namespace, with a keyring of its own):
//   bash scripts/in-netns.sh bash tests/desktop/shell/in_keyring_session.sh node --experimental-websocket \
//     benchmarks/viewer_memory.mjs build/desktop/nimbrolan build/tests/support/nimbrolan-signaling-test-server \
//     build/tests/support/nimbrolan-host-runner
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  sleep, startProgramPage, startSignalingServer, startXvfb, testRun, viewerTab, waitFor, waitForDisplay,
} from '../tests/desktop/shell/cdp.mjs';
import { startHost } from './host_runner.mjs';
import { loadAverage, memory, rendererPids } from './proc.mjs';

const [program, serverProgram, runnerProgram] = process.argv.slice(2);
const CYCLES = Number(process.env.VIEWER_CYCLES ?? 200);
const PRESSURE = process.env.VIEWER_PRESSURE === '1';
const CHECKPOINTS = [...new Set([0, 20, 100, CYCLES].filter((n) => n <= CYCLES))];
// The renderer's resident kB by mapping kind, and its shared memory segments as "count x size kB".
function mappings(pid) {
  const kinds = { anonymous: 0, heap: 0, shared: 0, files: 0, other: 0 };
  const segments = new Map();
  let kind = 'other';
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      const name = head[3];
      if (name === '') kind = 'anonymous';
      else if (name === '[heap]') kind = 'heap';
      else if (name.startsWith('/dev/shm/')) {
        kind = 'shared';
        const kb = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024;
        segments.set(kb, (segments.get(kb) ?? 0) + 1);
      } else if (name.startsWith('/')) kind = 'files';
      else kind = 'other';
      continue;
    }
    const rss = line.match(/^Rss:\s+(\d+)/);
    if (rss) kinds[kind] += Number(rss[1]);
  }
  const sizes = [...segments].sort(([a], [b]) => a - b).map(([kb, n]) => `${n}x${kb}`).join(' ');
  return { kinds, sizes };
}

const run = testRun(CYCLES * 30_000 + 120_000);
const scratch = mkdtempSync(join(tmpdir(), 'viewer-memory-'));

try {
  const viewerScreen = startXvfb('1280x800');
  run.children.push(viewerScreen.process);
  const hostScreen = startXvfb('1280x720');
  run.children.push(hostScreen.process);
  await waitForDisplay(viewerScreen.display);
  await waitForDisplay(hostScreen.display);

  const serverUrl = await startSignalingServer(run, serverProgram);
  const host = startHost(run, runnerProgram, hostScreen.display, serverUrl, scratch, 'host');
  await waitFor('the host online', () => host.id && host.passwords.length > 0, 30_000);

  const page = await startProgramPage(run, program, viewerScreen.display, { NIMBROLAN_LOG: 'warn' });
  const { panel, status, button, type, open } = viewerTab(page);
  await open();
  await type(0, serverUrl);
  await type(1, host.id);
  const [renderer] = rendererPids(run.output.child.pid);
  if (!renderer) throw new Error('no renderer process below the program');

  const readings = [];
  const measure = async (cycle) => {
    for (let i = 0; i < 2; i++) {
      await page.send('HeapProfiler.collectGarbage');
      await sleep(1000);
    }
    const { rssMiB, pssMiB, privateMiB } = memory([renderer]);
    const { usedSize } = await page.send('Runtime.getHeapUsage');
    // Then what the engine gives back when told memory is short: its allocators' free pages and caches.
    let pressedMiB = NaN;
    if (PRESSURE) {
      await page.send('Memory.simulatePressureNotification', { level: 'critical' });
      await sleep(1000);
      await page.send('HeapProfiler.collectGarbage');
      await sleep(1000);
      pressedMiB = memory([renderer]).rssMiB;
    }
    const { kinds, sizes } = mappings(renderer);
    console.log(`session ${cycle}: resident MiB by kind ${Object.entries(kinds).map(([k, v]) => `${k} ${(v / 1024).toFixed(1)}`).join(', ')}`
      + `; shared memory segments (kB) ${sizes}`);
    readings.push({ cycle, rssMiB, pssMiB, privateMiB, heapMiB: usedSize / 1048576, pressedMiB });
  };

  console.log(`${CYCLES} viewer session(s); load average at start ${loadAverage()}`);
  let failures = 0;
  await measure(0);
  for (let cycle = 1; cycle <= CYCLES; cycle++) {
    const used = host.passwords.length;
    try {
      await type(2, host.passwords.at(-1));
      await page.evaluate(`${button('Bağlan')}.click(); true`);
      await waitFor('the first frame', () =>
        page.evaluate(`${panel}.querySelector('.status').textContent === 'Canlı.' && ${panel}.querySelector('video.screen').readyState >= 2`),
      20_000, 20);
    } catch (e) {
      failures++;
      console.log(`session ${cycle}: ${e.message} (status "${await status().catch(() => '?')}")`);
    }
    await page.evaluate(`${button('Bağlantıyı kes')}?.click(); true`);
    await waitFor('the session to end', async () => !(await page.evaluate(`${button('Bağlantıyı kes')}.disabled === false`)), 10_000, 20);
    await waitFor("the host's next password", () => host.passwords.length > used, 10_000, 20).catch(() => {});
    if (CHECKPOINTS.includes(cycle)) await measure(cycle);
  }

  const mib = (v) => v.toFixed(1).padStart(7);
  console.log('\nafter a forced garbage collection (renderer process; page heap):');
  console.log('  session   RSS MiB   PSS MiB   private MiB   JS heap MiB   RSS after memory pressure MiB');
  for (const r of readings) {
    console.log(`  ${String(r.cycle).padStart(7)}   ${mib(r.rssMiB)}   ${mib(r.pssMiB)}       ${mib(r.privateMiB)}       ${mib(r.heapMiB)}`
      + `       ${mib(r.pressedMiB)}`);
  }
  console.log('\ngrowth per session:');
  for (let i = 1; i < readings.length; i++) {
    const a = readings[i - 1];
    const b = readings[i];
    const per = (x, y) => (((y - x) * 1024) / (b.cycle - a.cycle)).toFixed(1).padStart(7);
    console.log(`  sessions ${a.cycle}-${b.cycle}: RSS ${per(a.rssMiB, b.rssMiB)} KB  PSS ${per(a.pssMiB, b.pssMiB)} KB`
      + `  private ${per(a.privateMiB, b.privateMiB)} KB  RSS after pressure ${per(a.pressedMiB, b.pressedMiB)} KB`);
  }
  const from = readings.find((r) => r.cycle === 20);
  const to = readings.at(-1);
  if (from && to !== from) {
    const slope = ((to.rssMiB - from.rssMiB) * 1024) / (to.cycle - from.cycle);
    const kbPer = (key) => (((to[key] - from[key]) * 1024) / (to.cycle - from.cycle)).toFixed(1);
    console.log(`\nslope over sessions 20-${to.cycle}: ${slope.toFixed(1)} KB RSS per session`
      + ` (${kbPer('pssMiB')} KB PSS, ${kbPer('privateMiB')} KB private, ${kbPer('pressedMiB')} KB RSS after memory pressure)`);
  }
  console.log(`failed sessions: ${failures}; load average at the end ${loadAverage()}`);
  host.child.stdin.end('stop\n');
  await sleep(500);
  run.cleanup();
  rmSync(scratch, { recursive: true, force: true });
  process.exit(0);
} catch (error) {
  rmSync(scratch, { recursive: true, force: true });
  run.fail(error);
}
