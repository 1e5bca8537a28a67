// Glass-to-glass latency as the desktop program's own self-view measures it: the real program under Xvfb,
// its Test tab started as a person would ("Başlat"), reading its latency strip out of the video of its own
// screen. Its "viewer stats" lines give, once a second, the median and 95th percentile of that second's
// samples; a run's p50 is the median of its per-second medians, its p95 the 95th percentile of its
// per-second 95th percentiles. Several runs per screen size (a fresh Xvfb and program each), each run's
// figures and the spread across runs, with the load average before and after each run (the machine is
// shared).
//
// The same measurement with the reference GStreamer host behind the page (when session_latency_host is
// given): the page's offer goes to `session_latency_host reference-on <display>` (ximagesrc at 30 fps and
// openh264enc with our encoder's settings, on the program's own screen) and its answer is applied in place
// of the program's. So both hosts are measured by one instrument: the same strip drawn by the same page,
// the same engine receiving and presenting, the same sampler. Runs of the two hosts alternate, and which
// goes first alternates by round. The program's own session for that offer still starts (the page's
// command is the program's, not ours to replace); it never connects, gives up its prepared capture after
// 10 s, and the warm-up lasts past that for both hosts.
//
// Beside it, in the same run and for the same screen size, the session latency benchmark
// (session_latency.mjs: headless Chromium viewing nimbrolan-host-runner and the reference host, a time code
// painted on X directly), when its programs are given. Its figures are ages at the frame callback, read
// before the picture is drawn, with no page painting the code and another engine receiving: they are not
// comparable with the self-view's, only with each other.
//
// Usage (in the namespace, with a session bus):
//   bash scripts/in-netns.sh bash tests/desktop/shell/in_keyring_session.sh node --experimental-websocket
//     benchmarks/selfview_latency.mjs build/desktop/nimbrolan
//     [build/benchmarks/session_latency_host [build/tests/support/nimbrolan-host-runner]]
// Environment: SELFVIEW_SIZES ("1920x1080,1280x720"), SELFVIEW_RUNS (3 per host), SELFVIEW_WARMUP_S (15,
// from "Canlı."), SELFVIEW_MEASURE_S (20); for the session benchmark SELFVIEW_SESSION_PAINTING
// ("continuous,scroll"; empty: none), SELFVIEW_SESSION_ROUNDS (3), SELFVIEW_SESSION_WARMUP_S (10).
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { startProgramPage, startScreen, testRun, waitFor, sleep } from '../tests/desktop/shell/cdp.mjs';
import { endHost, startReferenceOn } from './latency_host.mjs';
import { loadAverage } from './proc.mjs';

const [program, sessionHost, runner] = process.argv.slice(2);
if (!program) {
  console.error('usage: selfview_latency.mjs <nimbrolan> [<session_latency_host> [<nimbrolan-host-runner>]]');
  process.exit(2);
}
const SIZES = (process.env.SELFVIEW_SIZES || '1920x1080,1280x720').split(',');
const RUNS = Number(process.env.SELFVIEW_RUNS || 3);
const WARMUP_MS = 1000 * Number(process.env.SELFVIEW_WARMUP_S || 15);
const MEASURE_MS = 1000 * Number(process.env.SELFVIEW_MEASURE_S || 20);
const SESSION_PAINTING = process.env.SELFVIEW_SESSION_PAINTING ?? 'continuous,scroll';
const SESSION_ROUNDS = process.env.SELFVIEW_SESSION_ROUNDS || '3';
const SESSION_WARMUP_S = process.env.SELFVIEW_SESSION_WARMUP_S || '10';
const here = dirname(fileURLToPath(import.meta.url));

const run = testRun(4 * 3600_000);
const rank = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const STATS = /viewer stats source=selfview latency_ms="(\d+(?:\.\d+)?)" latency_p95_ms="(\d+(?:\.\d+)?)" probe=ok offset=\(-?\d+,-?\d+\) resolution=(\d+x\d+) fps="([\d.]+)" mbps="([\d.]+)" decode_ms="([\d.]+)" jitter_ms="([\d.]+)"/;

// The page's answer from the reference: the page's own setRemoteDescription is wrapped so that it hands
// its offer out (window.__benchOffer) and applies the answer given back (window.__benchAnswer) instead of
// the program's.
const TAKE_OVER_ANSWER = `(() => {
  const apply = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = function () {
    return new Promise((resolve, reject) => {
      window.__benchAnswer = (sdp) => apply.call(this, { type: 'answer', sdp }).then(resolve, reject);
      window.__benchOffer = this.localDescription.sdp;
    });
  };
  return true;
})()`;
const SELFVIEW_PANEL = `document.querySelectorAll('.app > div')[2]`;

// One self-view run of `host` ("ours" or "reference"): a fresh Xvfb of `size` and a fresh program; the
// seconds after the warm-up.
async function selfViewRun(size, host) {
  let reference = null;
  try {
    const x = await startScreen(run, size);
    const page = await startProgramPage(run, program, x.display, { NIMBROLAN_AUTOSTART: '' });
    const output = run.output;
    await page.evaluate(`[...document.querySelectorAll('.tabs button')].find((b) => b.textContent === 'Test').click(); true`);
    if (host === 'reference') {
      reference = startReferenceOn(sessionHost, x.display);
      await reference.waitFor('ready');
      await page.evaluate(TAKE_OVER_ANSWER);
    }
    await page.evaluate(`[...${SELFVIEW_PANEL}.querySelectorAll('button')].find((b) => b.textContent === 'Başlat').click(); true`);
    if (host === 'reference') {
      await waitFor('the page\'s offer', () => page.evaluate(`typeof window.__benchOffer === 'string'`), 30_000);
      reference.child.stdin.write(JSON.stringify({ offer: await page.evaluate('window.__benchOffer') }) + '\n');
      const answer = await reference.waitFor('answer');
      await page.evaluate(`window.__benchAnswer(${JSON.stringify(answer.sdp)}); true`);
    }
    await waitFor('the self-view to go live',
      () => page.evaluate(`document.querySelector('.status[data-phase="live"]') !== null`).catch(() => false), 60_000);
    await waitFor('a measured latency', () => output.lines.some((l) => STATS.test(l)), 60_000);
    await sleep(WARMUP_MS);
    const loadBefore = loadAverage();
    const since = output.lines.length;
    await sleep(MEASURE_MS);
    const loadAfter = loadAverage();
    const lines = output.lines.slice(since).filter((l) => l.includes('viewer stats source=selfview'));
    const seconds = lines.map((l) => l.match(STATS)).filter(Boolean);
    page.close();
    if (seconds.length === 0) return { error: `no measured second in ${lines.length} lines`, loadBefore, loadAfter };
    const column = (i) => seconds.map((m) => Number(m[i]));
    const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
    return {
      host,
      p50: rank(column(1), 0.5),
      p95: rank(column(2), 0.95),
      measured: seconds.length,
      lines: lines.length,
      resolution: seconds[0][3],
      fps: mean(column(4)).toFixed(0),
      jitter: mean(column(7)).toFixed(0),
      decode: mean(column(6)).toFixed(1),
      loadBefore,
      loadAfter,
    };
  } finally {
    if (reference) await endHost(reference, `reference self-view ${size}`);
    run.cleanup();
  }
}

async function selfView(size) {
  const hosts = sessionHost ? ['ours', 'reference'] : ['ours'];
  const results = [];
  for (let i = 0; i < RUNS; i++) {
    for (const host of i % 2 === 0 ? hosts : [...hosts].reverse()) {
      try {
        results.push(await selfViewRun(size, host));
      } catch (error) {
        results.push({ host, error: error.message, loadBefore: loadAverage(), loadAfter: loadAverage() });
      }
    }
  }
  console.log(`\nself-view in the program, ${size}: ${RUNS} run(s) per host, ${WARMUP_MS / 1000} s warm-up, ${MEASURE_MS / 1000} s measured each`);
  console.log('run  host       seconds  p50 ms  p95 ms | fps  jitter ms  decode ms | load average before -> after');
  results.forEach((r, i) => {
    const head = `${String(i + 1).padStart(3)}  ${r.host.padEnd(9)}`;
    if (r.error) {
      console.log(`${head}  failed: ${r.error} | ${r.loadBefore} -> ${r.loadAfter}`);
      return;
    }
    console.log(`${head}  ${`${r.measured}/${r.lines}`.padStart(7)}  ${String(r.p50).padStart(6)}  ${String(r.p95).padStart(6)} |`
      + ` ${r.fps.padStart(3)}  ${r.jitter.padStart(9)}  ${r.decode.padStart(9)} | ${r.loadBefore} -> ${r.loadAfter}`
      + (r.resolution === size ? '' : ` (stream ${r.resolution})`));
  });
  for (const host of hosts) {
    const good = results.filter((r) => r.host === host && !r.error);
    if (!good.length) continue;
    const p50s = good.map((r) => r.p50);
    const p95s = good.map((r) => r.p95);
    console.log(`self-view ${size} ${host}: p50 ${rank(p50s, 0.5)} ms (runs ${p50s.join(' ')}; spread ${Math.min(...p50s)}-${Math.max(...p50s)}),`
      + ` p95 ${rank(p95s, 0.5)} ms (runs ${p95s.join(' ')}; spread ${Math.min(...p95s)}-${Math.max(...p95s)})`);
  }
}

// The session benchmark for one size, its output passed through.
function sessionBenchmark(size) {
  return new Promise((resolve) => {
    console.log(`\nsession latency benchmark, ${size} (${SESSION_PAINTING}; load average at its start ${loadAverage()})`);
    const child = spawn(process.execPath, [join(here, 'session_latency.mjs'), sessionHost, runner], {
      env: {
        ...process.env,
        LATENCY_SIZES: size,
        LATENCY_PAINTING: SESSION_PAINTING,
        LATENCY_ROUNDS: SESSION_ROUNDS,
        LATENCY_WARMUP_S: SESSION_WARMUP_S,
      },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    createInterface({ input: child.stdout }).on('line', (line) => console.log(`  ${line}`));
    child.on('exit', (code) => {
      console.log(`(session benchmark ended with ${code}; load average ${loadAverage()})`);
      resolve();
    });
  });
}

console.log(`self-view latency; load average at the start ${loadAverage()} (${(await import('node:os')).cpus().length} cores)`);
for (const size of SIZES) {
  await selfView(size);
  if (sessionHost && runner && SESSION_PAINTING) await sessionBenchmark(size);
}
console.log(`\nload average at the end ${loadAverage()}`);
process.exit(0);
