// The desktop program's CPU as a host, on a 1920x1080 Xvfb screen: idle on each of its tabs (not hosting,
// not connected, no test running; the host tab is the program's idle state), 
// hosting with no viewer, streaming a still screen to a viewer, and streaming a screen that changes in
// every frame (a full-screen page scrolling under the program's window), the last two beside the
// reference GStreamer host (ximagesrc at 30 fps ! videoconvert ! openh264enc with our encoder's
// settings ! rtph264pay ! webrtcbin) streaming the same screen to its own viewer in the same windows.
//
// CPU is read from /proc/PID/stat (user + system time) over fixed windows, several rounds per state;
// each row gives the median and the min-max across rounds, for the host's own process (where capture,
// encoding and WebRTC run) and for its whole process tree (the program with its engine's renderer and
// GPU processes), and, while streaming, the frames its viewer decoded per second and the CPU
// milliseconds of the host's process per frame. The viewers (scripted webrtcbin viewers) and the
// painters run in processes of their own, outside what is measured.
//
// Usage (in the loopback-only namespace, with a keyring of its own):
//   bash scripts/in-netns.sh bash tests/desktop/shell/in_keyring_session.sh node --experimental-websocket \
//     benchmarks/host_cpu.mjs build/desktop/nimbrolan build/tests/support/nimbrolan-signaling-test-server \
//     build/benchmarks/host_bench_peer
// CPU_ROUNDS (default 5) windows of CPU_WINDOW_S (default 10) seconds per state; CPU_SIZE (1920x1080);
// CPU_IDLE_ONLY=1 measures only the idle tabs (about a minute with CPU_ROUNDS=3 CPU_WINDOW_S=5).
import { sleep, startProgramPage, startScreen, startSignalingServer, testRun, waitFor } from '../tests/desktop/shell/cdp.mjs';
import { startPeer } from './bench_peer.mjs';
import { TICKS_PER_SECOND, cpuTicks, loadAverage, median, threadTicks, tree } from './proc.mjs';

const [program, serverProgram, peerProgram] = process.argv.slice(2);
const ROUNDS = Number(process.env.CPU_ROUNDS ?? 5);
const WINDOW_S = Number(process.env.CPU_WINDOW_S ?? 10);
const [WIDTH, HEIGHT] = (process.env.CPU_SIZE ?? '1920x1080').split('x').map(Number);
const IDLE_ONLY = process.env.CPU_IDLE_ONLY === '1';
const run = testRun((ROUNDS * WINDOW_S * 6 + 300) * 1000);

const peer = (args, env = {}) => startPeer(run, peerProgram, args, env);

function painter(display, what) {
  const p = peer(['paint', display, what, String(WIDTH), String(HEIGHT)]);
  return p;
}

const fmt = (v, digits = 1) => (v === null || v === undefined || Number.isNaN(v) ? '-' : v.toFixed(digits));
const spread = (values, digits = 1) => values.length
  ? `${fmt(median(values), digits)} (${fmt(Math.min(...values), digits)}-${fmt(Math.max(...values), digits)})`
  : '-';

// One window: CPU of each measured host over the same WINDOW_S seconds, and its viewer's frames.
async function window_(hosts) {
  const before = [];
  for (const h of hosts) {
    before.push({
      own: cpuTicks([h.pid]),
      treePids: tree(h.pid),
      frames: h.viewer ? (await h.viewer.ask({ status: true })).frames : null,
    });
    before.at(-1).tree = cpuTicks(before.at(-1).treePids);
  }
  const t0 = performance.now();
  await sleep(WINDOW_S * 1000);
  const seconds = (performance.now() - t0) / 1000;
  const out = [];
  for (const [i, h] of hosts.entries()) {
    const b = before[i];
    const own = (cpuTicks([h.pid]) - b.own) / TICKS_PER_SECOND;
    const whole = (cpuTicks(b.treePids) - b.tree) / TICKS_PER_SECOND;
    let fps = null, msPerFrame = null, gap = null;
    if (h.viewer) {
      const s = await h.viewer.ask({ status: true });
      const frames = s.frames - b.frames;
      fps = frames / seconds;
      msPerFrame = frames > 0 ? (1000 * own) / frames : null;
      gap = s.since_last_ms;
    }
    out.push({ cpu: (100 * own) / seconds, tree: (100 * whole) / seconds, fps, msPerFrame, gap });
  }
  return out;
}

const rows = [];
async function measure(state, hosts) {
  const rounds = hosts.map(() => []);
  const loads = [];
  const threadsBefore = threadTicks(hosts[0].pid);
  const t0 = performance.now();
  for (let r = 0; r < ROUNDS; r++) {
    const result = await window_(hosts);
    result.forEach((x, i) => rounds[i].push(x));
    loads.push(loadAverage().split(' ')[0]);
  }
  const seconds = (performance.now() - t0) / 1000;
  const threadsAfter = threadTicks(hosts[0].pid);
  for (const [i, h] of hosts.entries()) {
    const rs = rounds[i];
    const row = `${state.padEnd(34)} ${h.name.padEnd(9)} ${spread(rs.map((x) => x.cpu)).padStart(18)} `
      + `${spread(rs.map((x) => x.tree)).padStart(20)} ${spread(rs.filter((x) => x.fps !== null).map((x) => x.fps)).padStart(18)} `
      + `${spread(rs.filter((x) => x.msPerFrame !== null).map((x) => x.msPerFrame), 2).padStart(20)}`;
    rows.push(row);
    console.log(row);
    console.log(`  rounds (process CPU %): ${rs.map((x) => fmt(x.cpu)).join(' ')}; load average ${loads.join(' ')}`);
    if (i === 0) {
      // Where our process's time went, by thread name, over all the rounds.
      const byName = new Map();
      for (const [tid, { name, ticks }] of threadsAfter) {
        const used = ticks - (threadsBefore.get(tid)?.ticks ?? 0);
        if (used > 0) byName.set(name, (byName.get(name) ?? 0) + used);
      }
      const top = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 6);
      console.log(`  ${h.name}'s threads, % of one core: ${top.map(([n, t]) => `${n} ${fmt((100 * t) / TICKS_PER_SECOND / seconds, 2)}`).join(', ') || 'none'}`);
    }
  }
}

try {
  const x = await startScreen(run, `${WIDTH}x${HEIGHT}`);
  const still = painter(x.display, 'static');
  const serverUrl = await startSignalingServer(run, serverProgram);
  const signalPort = new URL(serverUrl).port;
  // The empty autostart mode: the page gets the server as its default and starts nothing.
  const page = await startProgramPage(run, program, x.display, {
    NIMBROLAN_AUTOSTART: '',
    NIMBROLAN_SERVER: serverUrl,
    NIMBROLAN_LOG: 'warn',
  });
  const pid = run.output.child.pid;
  console.log(`${ROUNDS} rounds of ${WINDOW_S} s per state, ${WIDTH}x${HEIGHT} screen; load average at start ${loadAverage()}`);
  console.log('CPU in % of one core, median (min-max) over the rounds; ms per frame: the host process\'s CPU time per frame its viewer decoded');
  console.log(`${'state'.padEnd(34)} ${'host'.padEnd(9)} ${'process CPU %'.padStart(18)} ${'process tree CPU %'.padStart(20)} ${'frames/s'.padStart(18)} ${'CPU ms per frame'.padStart(20)}`);
  await sleep(3000); // start-up work settles
  const ours = { name: 'ours', pid };
  // Idle on each tab in turn, then back on the host tab for the rest.
  const tabs = await page.evaluate(`[...document.querySelectorAll('nav.tabs button')].map((b) => b.textContent)`);
  for (const label of [...tabs.slice(1), tabs[0]]) {
    await page.evaluate(`[...document.querySelectorAll('nav.tabs button')].find((b) => b.textContent === ${JSON.stringify(label)}).click(); true`);
    await sleep(2000);
    await measure(`idle, tab "${label}"`, [ours]);
  }
  if (IDLE_ONLY) {
    console.log(`\nload average at the end ${loadAverage()}`);
    still.end();
    page.close();
    await sleep(500);
    run.cleanup();
    process.exit(0);
  }

  await page.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent === 'Paylaşımı başlat').click(); true`);
  const credentials = async () => page.evaluate(`(() => {
    const v = [...document.querySelectorAll('.credential .credential-value')].map((e) => e.textContent);
    return v.length >= 2 && v[1] !== '…' ? { id: v[0].replace(/ /g, ''), password: v[1] } : null;
  })()`);
  const { id, password } = await waitFor('the device ID and password', credentials, 30_000);
  await sleep(2000);
  await measure('hosting, no viewer', [ours]);

  // Our viewer, through the signalling server; the reference's viewer, offer and answer handed over here.
  ours.viewer = peer(['viewer', signalPort, id, x.display]);
  const connected = await ours.viewer.ask({ connect: password });
  if (!connected.connected) throw new Error(`our viewer did not connect: ${connected.why}`);
  const refViewer = peer(['viewer', signalPort, id, x.display]);
  const offer = await refViewer.ask({ offer: true });
  const reference = peer(['reference'], { DISPLAY: x.display });
  const answer = await reference.ask({ offer: offer.offer, candidates: offer.candidates });
  const refConnected = await refViewer.ask({ answer: answer.answer });
  if (!refConnected.connected) throw new Error(`the reference's viewer did not connect: ${refConnected.why}`);
  const ref = { name: 'reference', pid: reference.child.pid, viewer: refViewer };
  await sleep(3000);
  await measure('streaming a still screen', [ours, ref]);

  const moving = painter(x.display, 'changing');
  await sleep(3000);
  await measure('streaming a screen changing per frame', [ours, ref]);
  moving.end();

  console.log(`\nload average at the end ${loadAverage()}`);
  console.log(`encoder, reference: ${answer.encoder}`);
  const longest = (await ours.viewer.ask({ status: true })).longest_gap_ms;
  console.log(`longest time without a frame at our viewer over the whole run: ${longest} ms (a still screen sends no frames)`);
  ours.viewer.end();
  refViewer.end();
  reference.end();
  still.end();
  page.close();
  await sleep(500);
  run.cleanup();
  process.exit(0);
} catch (error) {
  run.fail(error);
}
