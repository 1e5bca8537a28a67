// Many viewer sessions in a row against one desktop program hosting on an Xvfb screen whose corner
// keeps changing: each viewer proves the password the program's page shows at that moment (the host
// renews it after every answer), streams for a while, takes the local input block, checks that another
// client can no longer grab the display's keyboard and mouse, and leaves; the block must be released
// and the session's threads gone before the next one. Prints the host process's threads, descriptors
// and resident memory at the start, along the way and at the end, every session's longest time without
// a frame, and what did not hold.
//
// Usage (in the loopback-only namespace, with a keyring of its own):
//   bash scripts/in-netns.sh bash tests/desktop/shell/in_keyring_session.sh node --experimental-websocket \
//     benchmarks/host_soak.mjs build/desktop/nimbrolan build/tests/support/nimbrolan-signaling-test-server \
//     build/benchmarks/host_bench_peer
// SOAK_SESSIONS (default 500), SOAK_STREAM_MS (each session's streaming after its first frame, 1000),
// SOAK_EVERY (a figures row every this many sessions, 25).
import { sleep, startProgramWithServer, testRun, waitFor } from '../tests/desktop/shell/cdp.mjs';
import { startPeer } from './bench_peer.mjs';
import { descriptors, loadAverage, median, memory, rssKb, threads, tree } from './proc.mjs';

const [program, serverProgram, peerProgram] = process.argv.slice(2);
const SESSIONS = Number(process.env.SOAK_SESSIONS ?? 500);
const STREAM_MS = Number(process.env.SOAK_STREAM_MS ?? 1000);
const EVERY = Number(process.env.SOAK_EVERY ?? 25);
const GAP_LIMIT_MS = 1000;
const WARM_UP = 20; // GStreamer, the engine and the allocator fill their pools first
const run = testRun(SESSIONS * 60_000 + 120_000);
const ALREADY_GRABBED = 1; // X's GrabSuccess is 0

const peer = (args) => startPeer(run, peerProgram, args);

try {
  const { screen: x, signalPort, page, output } = await startProgramWithServer(run, program, serverProgram, {
    NIMBROLAN_AUTOSTART: '',
    NIMBROLAN_LOG: 'info',
  }, '1280x720');
  const pid = output.child.pid;
  // Painted after the program's window is up, so that it lies above it.
  const ticker = peer(['paint', x.display, 'ticker', '1280', '720']);
  // Hosting with the viewer allowed to lock local input, as a person sets it.
  await page.evaluate(`[...document.querySelectorAll('label.check')].find((l) => l.textContent.includes('kilitlemesine izin ver'))
    .querySelector('input').click(); true`);
  await sleep(300); // the page renders the choice before the start reads it
  await page.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent === 'Paylaşımı başlat').click(); true`);
  const credentials = () => page.evaluate(`(() => {
    const v = [...document.querySelectorAll('.credential .credential-value')].map((e) => e.textContent);
    return v.length >= 2 && v[1] !== '…' ? { id: v[0].replace(/ /g, ''), password: v[1] } : null;
  })()`);
  const { id } = await waitFor('the device ID and password', credentials, 30_000);
  const viewer = peer(['viewer', signalPort, id, x.display]);
  const count = (text) => output.lines.reduce((n, l) => n + (l.includes(text) ? 1 : 0), 0);
  const sessionThreads = () => threads(pid, 'nimbrolan-enc') + threads(pid, 'nimbrolan-input') + threads(pid, 'nimbrolan-block');
  const figures = () => ({ threads: threads(pid), fds: descriptors(pid), rssKb: rssKb(pid) });

  await sleep(2000);
  const start = figures();
  const startTree = memory(tree(pid));
  console.log(`${SESSIONS} sessions, ${STREAM_MS} ms of streaming each; load average at start ${loadAverage()}`);
  console.log('session  threads  fds  rss_kB  tree_rss_MiB  longest_gap_ms(last rows)  load');
  console.log(`${'0'.padStart(7)}  ${String(start.threads).padStart(7)}  ${String(start.fds).padStart(3)}  ${String(start.rssKb).padStart(6)}  ${startTree.rssMiB.toFixed(0).padStart(12)}`);
  const problems = [];
  const gaps = [];
  const rss = [];
  const setup = [];
  let lastPassword = null;
  let warm = null;
  let blocked = 0, released = 0;
  for (let i = 1; i <= SESSIONS; i++) {
    const problem = (what) => problems.push(`session ${i}: ${what}`);
    // The password the page shows now; a new one after every answer.
    const { password } = await waitFor('a new password', async () => {
      const c = await credentials();
      return c && c.password !== lastPassword ? c : null;
    }, 20_000, 20);
    lastPassword = password;
    const connected = await viewer.ask({ connect: password });
    if (!connected.connected) {
      problem(`did not connect: ${connected.why}`);
      await viewer.ask({ end: true });
      continue;
    }
    setup.push(connected.ms);
    await sleep(STREAM_MS);
    const streamed = await viewer.ask({ status: true });
    gaps.push(streamed.longest_gap_ms);
    if (streamed.longest_gap_ms > GAP_LIMIT_MS) problem(`no frame for ${streamed.longest_gap_ms} ms (${streamed.frames} frames)`);

    const blocks = count('local input blocked for the remote session');
    const restores = count('local input restored');
    await viewer.ask({ block: true });
    // Probing the grab while the block starts would race it: the log says when it has.
    const took = await waitFor('the block', () => count('local input blocked for the remote session') > blocks, 20_000, 20).catch(() => false);
    if (!took) problem('the block was not taken');
    else {
      const probe = await viewer.ask({ probe: true });
      if (probe.keyboard === ALREADY_GRABBED && probe.mouse === ALREADY_GRABBED) blocked++;
      else problem(`blocked, yet another client grabs the keyboard (${probe.keyboard}) or mouse (${probe.mouse})`);
    }
    await viewer.ask({ end: true });
    const restored = await waitFor('the block to end', () => count('local input restored') > restores, 20_000, 20).catch(() => false);
    if (took && !restored) problem('the block was not released');
    const free = await waitFor('the keyboard and mouse to be free', async () => {
      const p = await viewer.ask({ probe: true });
      return p.keyboard === 0 && p.mouse === 0;
    }, 10_000, 50).catch(() => false);
    if (free && restored) released++;
    if (!free) problem('the keyboard or mouse stays grabbed after the session');
    const gone = await waitFor('the session threads to end', () => sessionThreads() === 0, 20_000, 20).catch(() => false);
    if (!gone) problem(`the session's threads are still there (${sessionThreads()})`);

    const now = figures();
    rss.push(now.rssKb);
    if (i === WARM_UP) warm = now;
    if (i % EVERY === 0 || i === SESSIONS) {
      console.log(`${String(i).padStart(7)}  ${String(now.threads).padStart(7)}  ${String(now.fds).padStart(3)}  ${String(now.rssKb).padStart(6)}`
        + `  ${memory(tree(pid)).rssMiB.toFixed(0).padStart(12)}  ${String(Math.max(...gaps.slice(-EVERY))).padStart(25)}  ${loadAverage().split(' ')[0]}`);
    }
  }
  const end = figures();
  const W = Math.min(20, Math.floor(rss.length / 4));
  const early = median(rss.slice(WARM_UP, WARM_UP + W));
  const late = Math.min(...rss.slice(-W));
  console.log(`\nsessions connected: ${setup.length}/${SESSIONS}; set-up (join to first decoded frame) median ${median(setup)} ms, max ${Math.max(...setup)} ms`);
  console.log(`blocks taken and checked: ${blocked}; released (log and grab): ${released}`);
  console.log(`longest time without a frame: median over sessions ${median(gaps)} ms, worst ${Math.max(...gaps)} ms; sessions over ${GAP_LIMIT_MS} ms: ${gaps.filter((g) => g > GAP_LIMIT_MS).length}`);
  console.log(`host process: threads ${start.threads} at start, ${warm?.threads} after ${WARM_UP} sessions, ${end.threads} at the end; `
    + `descriptors ${start.fds}, ${warm?.fds}, ${end.fds}; resident ${start.rssKb}, ${warm?.rssKb}, ${end.rssKb} kB`);
  console.log(`resident memory, median of sessions ${WARM_UP + 1}-${WARM_UP + W}: ${early} kB; least of the last ${W}: ${late} kB `
    + `(growth ${late - early} kB, ${((late - early) / Math.max(1, rss.length - WARM_UP - W)).toFixed(1)} kB per session)`);
  // The pools fill over the first sessions; growth that goes on shows between the middle and the end.
  const half = Math.floor(rss.length / 2);
  const middle = median(rss.slice(Math.max(0, half - W), half));
  console.log(`resident memory, median of the ${W} sessions before the middle (${half}): ${middle} kB; least of the last ${W}: ${late} kB `
    + `(second half ${late - middle} kB, ${((late - middle) / Math.max(1, rss.length - half)).toFixed(1)} kB per session)`);
  console.log(`load average at the end ${loadAverage()}`);
  console.log(problems.length ? `problems (${problems.length}):\n  ${problems.slice(0, 30).join('\n  ')}` : 'problems: none');
  if (process.env.SOAK_DUMP) console.log(output.lines.join('\n'));
  viewer.end();
  ticker.end();
  page.close();
  await sleep(500);
  run.cleanup();
  process.exit(0);
} catch (error) {
  run.fail(error);
}
