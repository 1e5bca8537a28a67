// The self-view test in the real program under Xvfb: started by the development autostart, the Test tab goes
// live, reads its latency strip out of the video of its own screen and logs "viewer stats" lines with a
// measured latency. Prints the median and 95th percentile of the logged medians for each screen size.
// Usage: node --experimental-websocket selfview_e2e.mjs <nimbrolan> [SIZES]   (SIZES like "1920x1080,1280x720"; run in the namespace)
import { startProgramPage, startScreen, testRun, waitFor } from './cdp.mjs';

const [program, sizes = '1920x1080,1280x720'] = process.argv.slice(2);
const WARMUP_MS = 5_000;
const MEASURE_MS = 15_000;
const run = testRun(270_000);
const { check, cleanup, fail } = run;
let output = null;

const rank = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

async function measure(size) {
  const x = await startScreen(run, size);
  const page = await startProgramPage(run, program, x.display, { NIMBROLAN_AUTOSTART: 'selfview' });
  output = run.output;

  await waitFor(
    'the self-view to go live',
    () => page.evaluate(`document.querySelector('.status[data-phase="live"]')?.textContent ?? null`).catch(() => null),
    60_000,
  ).then((text) => check(text.startsWith('Canlı.'), `${size}: the Test tab is live: "${text}"`));

  // Xvfb has no GPU: Qt Quick's software renderer draws the page (through the OpenGL path a change on the page
  // reached the screen 80-150 ms late, and every sample with it).
  const software = output.lines.find((l) => /shell: no GPU: the page is drawn in software opengl_renderer="[^"]*"/.test(l));
  check(software !== undefined, `${size}: the page is drawn in software: ${software?.replace(/^.*no GPU/, 'no GPU')}`);

  const pattern = /viewer stats source=selfview latency_ms="(\d+(?:\.\d+)?)" latency_p95_ms="(\d+(?:\.\d+)?)" probe=(ok offset=\(-?\d+,-?\d+\)) resolution=(\d+x\d+)/;
  const first = await waitFor('a measured latency', () => output.lines.find((l) => pattern.test(l)), 60_000);
  check(true, `${size}: a "viewer stats" line carries a measured latency: ${first.replace(/^.*viewer stats /, '')}`);
  // The first seconds of a stream are slower while the receiver settles; measure after them.
  await new Promise((r) => setTimeout(r, WARMUP_MS));
  const since = output.lines.length;
  await new Promise((r) => setTimeout(r, MEASURE_MS));
  const lines = output.lines.slice(since).filter((l) => l.includes('viewer stats source=selfview'));
  const measured = lines.map((l) => l.match(pattern)).filter(Boolean);
  check(
    measured.length >= lines.length * 0.8 && measured.length >= MEASURE_MS / 1000 / 2,
    `${size}: ${measured.length} of ${lines.length} lines in ${MEASURE_MS / 1000} s carry a latency and an ok probe`,
  );
  check(measured.every((m) => m[4] === size), `${size}: the stream has the screen's size`);
  const cells = await page.evaluate(`[...document.querySelectorAll('.stats dt')].map((e) => e.textContent).join('|')`);
  check(cells === 'Gecikme (ölçülen)|Çözünürlük|FPS|Bit hızı|Çözme|Jitter tamponu', `${size}: the statistics panel shows its six cells`);

  // Each line's median and p95 cover about a second's samples; pool the medians and the p95s.
  const medians = measured.map((m) => Number(m[1]));
  const p95s = measured.map((m) => Number(m[2]));
  console.log(
    `figures ${size}: p50 ${rank(medians, 0.5)} ms, p95 ${rank(p95s, 0.95)} ms ` +
      `(per-second medians ${Math.min(...medians)}..${Math.max(...medians)} ms, ${measured.length} s)`,
  );

  // "Durdur" ends the stream and the statistics.
  // (The host panel has a "Durdur" and a status line of its own: look inside the Test tab's panel.)
  const panel = `document.querySelector('.clock').closest('.toolbar').parentElement`;
  await page.evaluate(`[...${panel}.querySelectorAll('button')].find((b) => b.textContent === 'Durdur').click(); true`);
  await waitFor('the idle status', () =>
    page.evaluate(`${panel}.querySelector('.status').dataset.phase === 'idle' && !${panel}.querySelector('.stats')`),
  );
  check(true, `${size}: "Durdur" returns the panel to idle and removes the statistics`);
  page.close();
  cleanup();
}

try {
  for (const size of sizes.split(',')) await measure(size);
  console.log('PASS');
  process.exit(0);
} catch (error) {
  fail(error);
}
