// Session set-up time: headless Chromium sends an offer to a host on an Xvfb screen (our runner, after
// the key exchange through the signalling test server, or the reference GStreamer pipeline of
// session_latency_host) and times, per session: offer handed over -> answer; answer -> the page's
// connection "connected"; "connected" -> the first video frame received and presented; offer -> first
// presented frame. The first frame's picture shows the wall clock as a time code, so its age when
// presented (how old the screen it shows is) is printed too. Hosts alternate per round; every round's
// figure is printed with the median and the spread.
//
// Usage (in the namespace): node session_setup.mjs <session_latency_host> <nimbrolan-host-runner>
// Environment: SETUP_ROUNDS (10), SETUP_SIZE ("1920x1080"), SETUP_PAINTING ("continuous"; or "sparse",
// "scroll"), SETUP_HOSTS ("ours,reference"); SETUP_BASELINE_RUNNER, a second nimbrolan-host-runner (another
// build) measured as the host "baseline" in the same rounds; LATENCY_LOG_DIR keeps each session's host log;
// HOST_IDLE_MS (0), how long every host has been up before the viewer comes (session_latency_host).
//
// Stages: for our runner, the host's log stamps the stream's start (begun, encoder ready, first picture,
// capture started, first access unit encoded) and the way from "connected" to the first frame (the stack
// saw "connected", the session was told, streaming began, the first access unit handed to the track, the
// first RTP packet out of the payloader and onto the wire); each is printed in milliseconds after the
// page's "connected" (negative: before it), beside the page's own first frame received.
import { mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from '../tests/support/chromium.mjs';
import { loadAverage, printFigures } from './proc.mjs';

// The host logs are read for the stage stamps: kept in a directory of our own unless one is given.
if (!process.env.LATENCY_LOG_DIR) process.env.LATENCY_LOG_DIR = mkdtempSync(join(tmpdir(), 'session-setup-'));
const LOG_DIR = process.env.LATENCY_LOG_DIR;
const { endHost, leakedXvfb, startHost } = await import('./latency_host.mjs');

const [hostProgram, runner] = process.argv.slice(2);
const ROUNDS = Number(process.env.SETUP_ROUNDS || 10);
const [W, H] = (process.env.SETUP_SIZE || '1920x1080').split('x').map(Number);
const PAINTING = process.env.SETUP_PAINTING || 'continuous';
const BASELINE = process.env.SETUP_BASELINE_RUNNER;
const HOSTS = (process.env.SETUP_HOSTS || 'ours,reference').split(',').concat(BASELINE ? ['baseline'] : []);
const CELL = 24, BITS = 32;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The stage stamps of the newest host log (the session just ended): name -> wall-clock ms. The log is
// written by a pipe that may still be draining when the host has ended.
async function stageStamps() {
  const newest = readdirSync(LOG_DIR).filter((f) => f.endsWith('.log')).sort().pop();
  if (!newest) return {};
  const stamps = {};
  for (let i = 0; i < 20; i++) {
    const text = readFileSync(join(LOG_DIR, newest), 'utf8');
    for (const line of text.split('\n')) {
      if (!line.includes('first frame stages')) continue;
      for (const m of line.matchAll(/ (\w+)_us=(\d+)/g)) stamps[m[1]] = Number(m[2]) / 1000;
    }
    if (stamps.wire_out !== undefined && stamps.first_write_done !== undefined) break;
    await sleep(50);
  }
  return stamps;
}
const STAGES = ['start_begun', 'encoder_ready', 'first_grab', 'capture_started', 'first_encoded', 'stack_connected', 'connected_reported', 'media_woken', 'stream_ready', 'display_awake_held', 'gate_opened',
  'first_unit_taken', 'sample_pushed', 'first_write_done', 'payloader_out', 'wire_out'];

// One session: the figures in milliseconds, or an error.
async function session(page, mode) {
  const host = mode === 'baseline' ? startHost(hostProgram, BASELINE, 'ours', PAINTING, W, H)
    : startHost(hostProgram, runner, mode, PAINTING, W, H);
  let ended = false;
  try {
    const ready = await host.waitFor('ready');
    host.xvfbPid = ready.xvfb_pid;
    const offer = await page.evaluate(async ({ cell, bits }) => {
      if (window.pc) window.pc.close();
      const pc = new RTCPeerConnection();
      window.pc = pc;
      const marks = { connected: null, received: null, presented: null, code: null };
      window.marks = marks;
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'connected' && marks.connected === null) marks.connected = Date.now();
      };
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.createDataChannel('control');
      const video = document.getElementById('v');
      const canvas = document.getElementById('c');
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      // The first frame: when it arrived and was presented, and the time code it shows.
      const onFrame = (_, meta) => {
        if (marks.presented !== null || meta.width === 0) return;
        marks.presented = Date.now();
        if (meta.receiveTime !== undefined) marks.received = Math.round(performance.timeOrigin + meta.receiveTime);
        canvas.width = cell * bits;
        canvas.height = cell * 2;
        ctx.drawImage(video, 0, 0, cell * bits, cell * 2, 0, 0, cell * bits, cell * 2);
        const data = ctx.getImageData(0, 0, cell * bits, cell * 2).data;
        const lum = (x, y) => data[(y * cell * bits + x) * 4 + 1];
        let code = 0;
        for (let i = 0; i < bits; i++) {
          const x = i * cell + cell / 2;
          const top = lum(x, cell / 2) > 128, bottom = lum(x, cell + cell / 2) > 128;
          if (top === bottom) return;  // caught mid-repaint: no age for this session
          code = code * 2 + (top ? 1 : 0);
        }
        marks.code = code;
      };
      pc.ontrack = (e) => {
        video.srcObject = e.streams[0] || new MediaStream([e.track]);
        video.requestVideoFrameCallback(onFrame);
        video.play().catch(() => {});
      };
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
        setTimeout(resolve, 3000);
      });
      return pc.localDescription.sdp;
    }, { cell: CELL, bits: BITS });
    const offered = Date.now();
    host.child.stdin.write(JSON.stringify({ offer }) + '\n');
    const answer = await host.waitFor('answer');
    const answered = Date.now();
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.sdp);
    const deadline = Date.now() + 20_000;
    let marks;
    while (Date.now() < deadline) {
      for (let i; (i = host.events.findIndex((e) => e.event === 'candidate')) >= 0;) {
        const c = host.events.splice(i, 1)[0];
        await page.evaluate((cand) => window.pc.addIceCandidate({ candidate: cand, sdpMLineIndex: 0 }), c.candidate).catch(() => {});
      }
      marks = await page.evaluate(() => window.marks);
      if (marks.presented !== null) break;
      await new Promise((r) => setTimeout(r, 5));
    }
    if (marks.presented === null) throw new Error(marks.connected === null ? 'never connected' : 'no frame within 20 s');
    const age = marks.code === null ? null : (() => {
      const d = (marks.presented % 2 ** 32) - marks.code;
      return d >= 2 ** 31 ? d - 2 ** 32 : d < -(2 ** 31) ? d + 2 ** 32 : d;
    })();
    await endHost(host, `${mode} ${PAINTING} ${W}x${H}`);
    ended = true;
    const stamps = mode === 'reference' ? {} : await stageStamps();
    const stages = Object.fromEntries(STAGES.map((k) => [k,
      stamps[k] === undefined ? null : Math.round(stamps[k] - marks.connected)]));
    stages.offered = offered - marks.connected;
    return {
      ...stages,
      answer: answered - offered,
      connected: marks.connected - answered,
      firstReceived: marks.received === null ? null : marks.received - marks.connected,
      firstPresented: marks.presented - marks.connected,
      offerToPresented: marks.presented - offered,
      age,
    };
  } finally {
    if (!ended) await endHost(host, `${mode} ${PAINTING} ${W}x${H}`);
  }
}

const FIGURES = [
  ['answer', 'offer -> answer'],
  ['connected', 'answer -> connected'],
  ['firstReceived', 'connected -> first frame received'],
  ['firstPresented', 'connected -> first frame presented'],
  ['offerToPresented', 'offer -> first frame presented'],
  ['age', 'age of the first picture when presented'],
];
// Our host's stages, in ms after the page's "connected", then the page's first frame.
const STAGE_FIGURES = [
  ['offered', 'page: offer handed over'],
  ['start_begun', 'host: the stream\'s start began'],
  ['encoder_ready', 'host: encoder created and sized'],
  ['first_grab', 'host: first picture captured'],
  ['capture_started', 'host: capture started'],
  ['first_encoded', 'host: first access unit encoded'],
  ['stack_connected', 'host: the stack saw "connected"'],
  ['connected_reported', 'host: "connected" reported (peer verified)'],
  ['media_woken', 'host: the media task woke'],
  ['stream_ready', 'host: the stream started ahead was handed over'],
  ['display_awake_held', 'host: display-awake hold taken'],
  ['gate_opened', 'host: encoder gate opened'],
  ['first_unit_taken', 'host: first access unit taken from the encoder'],
  ['sample_pushed', 'host: first access unit into appsrc'],
  ['first_write_done', 'host: first write completed'],
  ['payloader_out', 'host: first RTP packet out of the payloader'],
  ['wire_out', 'host: first RTP packet onto the wire'],
  ['firstReceived', 'page: first frame received'],
];

const browser = await launchChromium();
const page = await browser.newPage();
await page.setContent('<video id="v" muted autoplay playsinline></video><canvas id="c"></canvas>');
const load = loadAverage();
console.log(`${ROUNDS} round(s) per host, ${W}x${H}, ${PAINTING} painting, host up ${Number(process.env.HOST_IDLE_MS || 0)} ms`
  + ` before the viewer; load average at start ${load}`);
const results = Object.fromEntries(HOSTS.map((h) => [h, []]));
const failures = [];
for (let round = 0; round < ROUNDS; round++) {
  // Each round in another order, so that no host always follows the same one.
  const order = HOSTS.map((_, i) => HOSTS[(i + round) % HOSTS.length]);
  for (const mode of order) {
    try {
      results[mode].push(await session(page, mode));
    } catch (e) {
      failures.push(`${mode} round ${round + 1}: ${e.message}`);
    }
  }
}
for (const mode of HOSTS) {
  console.log(`\n${mode}: ${results[mode].length} session(s), ms`);
  printFigures(results[mode], FIGURES);
  if (mode !== 'reference') {
    console.log(`  stages, ms after the page's "connected":`);
    printFigures(results[mode], STAGE_FIGURES);
  }
}
for (const f of failures) console.log(`failed: ${f}`);
console.log(`load average at the end ${loadAverage()}`);
console.log(leakedXvfb.length ? `Xvfb left running (ended now): ${leakedXvfb.join(', ')}` : 'Xvfb: every session\'s server ended');
await browser.close();
process.exit(0);
