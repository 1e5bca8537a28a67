// Screen-to-page latency: headless Chromium views an Xvfb screen whose corner shows the wall clock as
// a time code, streamed by nimbrolan-host-runner and by a reference GStreamer pipeline, and reads the
// code back from decoded frames (requestVideoFrameCallback). A code counts once, in the first frame
// that shows it. Three ways of painting: "continuous" repaints every 2 ms (a screen that never rests),
// "sparse" once every 50 to 150 ms (a still screen with a change now and then, as when typing),
// "scroll" as "continuous" over a page scrolling by under it (every pixel changes in every frame: large
// frames, the encoder's and the pacer's real load). The reference's encoder has our encoder's settings
// as far as openh264enc has them; each host's settings are printed.
//
// The code and the frame's timing come from one frame: the callback draws the frame it is given the
// metadata of, checked by its media time (a frame whose picture has already been replaced is not read,
// and counted). A sample whose code is later than its own frame's arrival or presentation (a negative
// age) is an error: it is counted and reported, never pooled.
//
// Each session is measured twice: over its first frames ("start") and again after a warm-up
// ("steady"). Chromium schedules a frame's rendering from a clock model fitted to the arrival of
// all frames so far; a stream whose first frames arrive late skews that model, and its frames then
// skip the receiver's smoothing delay until enough on-time frames have diluted the skew. The steady
// window is what a viewer sees for the rest of a session.
//
// The compositor presents on a 60 Hz tick, so a session's presented figures depend on how its 30 fps
// stream happens to fall against that tick; several rounds (hosts alternating first) are pooled, and
// each round's p50 is printed with the spread across rounds, against which a difference between the
// hosts is to be read.
// "received" is painted -> last packet of the frame in the page, which the tick does not touch.
//
// Every session is also watched for stalls: the longest time without a new frame reaching the page,
// from the first frame to the session's end, is printed for each session, and a session with a gap
// of more than GAP_LIMIT_MS is a stall, counted in its row beside the samples the row pooled against
// the number expected.
//
// Each host is ended politely: "stop" on its standard input and the end of it, then SIGTERM, then
// SIGKILL, each after a bound; its Xvfb is checked to be gone after every session (and ended, and
// reported, when it is not).
//
// Usage (in the namespace): node session_latency.mjs <session_latency_host> <nimbrolan-host-runner>
// Environment: LATENCY_ROUNDS (3), LATENCY_WARMUP_S (45), LATENCY_SIZES ("1920x1080,1280x720"),
// LATENCY_PAINTING ("continuous,sparse,scroll"), LATENCY_HOSTS ("ours,reference"); LATENCY_LOG_DIR, when
// set, keeps each session's host log there (for the runner: its own log; NIMBROLAN_LOG is passed on
// as its filter).
import { launchChromium } from '../tests/support/chromium.mjs';
import { endHost, leakedXvfb, startHost as startLatencyHost } from './latency_host.mjs';
import { loadAverage } from './proc.mjs';

const [hostProgram, runner] = process.argv.slice(2);
const SIZES = (process.env.LATENCY_SIZES || '1920x1080,1280x720').split(',').map((s) => s.split('x').map(Number));
const PAINTINGS = (process.env.LATENCY_PAINTING || 'continuous,sparse,scroll').split(',');
const ROUNDS = Number(process.env.LATENCY_ROUNDS || 3);
const HOSTS = (process.env.LATENCY_HOSTS || 'ours,reference').split(',');
const WARMUP_MS = 1000 * Number(process.env.LATENCY_WARMUP_S || 45);
const WINDOW = { continuous: 150, sparse: 100, scroll: 150 };
const CELL = 24, BITS = 32;
const GAP_LIMIT_MS = 1000;
const encoders = {};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const startHost = (mode, painting, w, h) => startLatencyHost(hostProgram, runner, mode, painting, w, h);

// Reads `samples` time codes from decoded frames: painted -> [presented, received] each.
function collect(page, samples) {
  return page.evaluate(({ samples, cell, bits }) => new Promise((resolve) => {
    const video = document.getElementById('v');
    const canvas = document.getElementById('c');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const frames = [];
    let skipped = 0;
    let unpaired = 0;
    const errors = [];
    let last = null;
    // Signed: the time code is the wall clock's low 32 bits in milliseconds.
    const age = (at, code) => {
      const d = (at % 2 ** 32) - code;
      return d >= 2 ** 31 ? d - 2 ** 32 : d < -(2 ** 31) ? d + 2 ** 32 : d;
    };
    // A callback asked for just before the element takes the new session's stream can be dropped with
    // the old stream: ask again when none has come for a second.
    let handle = 0, called = true;
    const arm = () => { handle = video.requestVideoFrameCallback(onFrame); };
    const watchdog = setInterval(() => {
      if (!called) { video.cancelVideoFrameCallback(handle); arm(); }
      called = false;
    }, 1000);
    const finish = (result) => { clearTimeout(stop); clearInterval(watchdog); resolve(result); };
    const stop = setTimeout(() => finish({ frames, skipped, unpaired, errors, timedOut: true }), 60_000);
    const onFrame = (_, meta) => {
      const now = Date.now();
      called = true;
      // The frame this callback is given the metadata of is the one drawn below, in the same callback;
      // a newer picture already in the element is not read (counted as unpaired).
      if (meta.width > 0) {
        canvas.width = cell * bits;
        canvas.height = cell * 2;
        // The element's picture, checked to be the callback's frame by its media time.
        const picture = new VideoFrame(video);
        const same = Math.abs(picture.timestamp / 1e6 - meta.mediaTime) < 0.0005;
        if (same) ctx.drawImage(picture, 0, 0, cell * bits, cell * 2, 0, 0, cell * bits, cell * 2);
        picture.close();
        if (!same) {
          unpaired++;
          arm();
          return;
        }
        const data = ctx.getImageData(0, 0, cell * bits, cell * 2).data;
        const lum = (x, y) => data[(y * cell * bits + x) * 4 + 1];
        let code = 0, valid = true;
        for (let i = 0; i < bits; i++) {
          const x = i * cell + cell / 2;
          const top = lum(x, cell / 2) > 128, bottom = lum(x, cell + cell / 2) > 128;
          if (top === bottom) { valid = false; break; }
          code = code * 2 + (top ? 1 : 0);
        }
        const presented = age(now, code);
        const received = meta.receiveTime === undefined ? null
          : age(Math.round(performance.timeOrigin + meta.receiveTime), code);
        if (valid && code === last) {
          // a picture already counted
        } else if (valid && (presented < 0 || (received !== null && received < 0))) {
          last = code;
          errors.push([presented, received]);  // the code is later than its own frame
        } else if (valid && presented < 5000) {
          last = code;
          frames.push([presented, received]);
        } else skipped++;
      }
      if (frames.length >= samples) { finish({ frames, skipped, unpaired, errors }); return; }
      arm();
    };
    arm();
  }), { samples, cell: CELL, bits: BITS });
}

// The receiver's jitter-buffer totals (seconds and frames) so far.
function jitterBuffer(page) {
  return page.evaluate(async () => {
    for (const s of (await window.pc.getStats()).values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') return [s.jitterBufferDelay, s.jitterBufferEmittedCount];
    }
    return [0, 0];
  });
}

// Watches the frames the page's video element receives (its playback quality count, looked at every
// 20 ms) from now on; gapWatch() ends the watch and gives the longest time without a new frame, from
// the first frame on (a stall lasting to the end counts up to the end).
function startGapWatch(page) {
  return page.evaluate(() => {
    if (window.gapWatch) clearInterval(window.gapWatch.timer);
    const video = document.getElementById('v');
    const watch = { started: performance.now(), last: null, count: 0, longest: 0, at: 0, frames: 0 };
    window.gapWatch = watch;
    watch.timer = setInterval(() => {
      const count = video.getVideoPlaybackQuality().totalVideoFrames;
      if (count === watch.count) return;
      const now = performance.now();
      if (watch.last !== null && now - watch.last > watch.longest) {
        watch.longest = now - watch.last;
        watch.at = watch.last - watch.started;
      }
      watch.frames += count > watch.count ? count - watch.count : count;
      watch.count = count;
      watch.last = now;
    }, 20);
  });
}

function gapWatch(page) {
  return page.evaluate(() => {
    const watch = window.gapWatch;
    clearInterval(watch.timer);
    const now = performance.now();
    if (watch.last !== null && now - watch.last > watch.longest) {
      watch.longest = now - watch.last;
      watch.at = watch.last - watch.started;
    }
    return { longestMs: Math.round(watch.longest), atMs: Math.round(watch.at), frames: watch.frames,
      seconds: (now - watch.started) / 1000 };
  });
}

async function window_(page, samples) {
  const before = await jitterBuffer(page);
  const result = await collect(page, samples);
  const after = await jitterBuffer(page);
  const frames = after[1] - before[1];
  result.jitterBufferMs = frames > 0 ? (1000 * (after[0] - before[0])) / frames : null;
  return result;
}

async function measure(page, mode, painting, w, h) {
  const host = startHost(mode, painting, w, h);
  try {
    const ready = await host.waitFor('ready');
    host.xvfbPid = ready.xvfb_pid;
    encoders[mode] ??= ready.encoder;
    const offer = await page.evaluate(async () => {
      if (window.pc) window.pc.close();
      const pc = new RTCPeerConnection();
      window.pc = pc;
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.createDataChannel('control');
      pc.ontrack = (e) => {
        const video = document.getElementById('v');
        video.srcObject = e.streams[0] || new MediaStream([e.track]);
        video.play().catch(() => {});
      };
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
        setTimeout(resolve, 3000);
      });
      return pc.localDescription.sdp;
    });
    host.child.stdin.write(JSON.stringify({ offer }) + '\n');
    const answer = await host.waitFor('answer');
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.sdp);
    await startGapWatch(page);
    const forward = setInterval(async () => {
      for (let i; (i = host.events.findIndex((e) => e.event === 'candidate')) >= 0;) {
        const c = host.events.splice(i, 1)[0];
        await page.evaluate((cand) => window.pc.addIceCandidate({ candidate: cand, sdpMLineIndex: 0 }), c.candidate).catch(() => {});
      }
    }, 20);
    try {
      const began = Date.now();
      const start = await window_(page, WINDOW[painting]);
      await sleep(Math.max(0, began + WARMUP_MS - Date.now()));
      const steady = await window_(page, WINDOW[painting]);
      return { start, steady, gap: await gapWatch(page) };
    } finally {
      clearInterval(forward);
    }
  } finally {
    await endHost(host, `${mode} ${painting} ${w}x${h}`);
  }
}

const median = (values) => pct([...values].sort((a, b) => a - b), 50);
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const pad = (v, n) => String(v ?? '-').padStart(n);

// Runs the rounds for one painting and size and prints the pooled figures.
async function compare(page, painting, w, h) {
  const pooled = {};
  const failures = [];
  const gaps = { ours: [], reference: [] };
  const stalls = [];
  const stalledSessions = { ours: 0, reference: 0 };
  const sessions = { ours: 0, reference: 0 };
  const loads = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const mode of (round % 2 === 0 ? ['ours', 'reference'] : ['reference', 'ours']).filter((m) => HOSTS.includes(m))) {
      try {
        sessions[mode]++;
        const r = await measure(page, mode, painting, w, h);
        loads.push(`${mode[0]}${round + 1} ${loadAverage()}`);
        gaps[mode].push(r.gap.longestMs);
        if (r.gap.frames === 0 || r.gap.longestMs > GAP_LIMIT_MS) {
          stalledSessions[mode]++;
          stalls.push(`${mode} ${painting} ${w}x${h} round ${round + 1}: ` + (r.gap.frames === 0 ? 'no frame at all'
            : `no frame for ${(r.gap.longestMs / 1000).toFixed(1)} s from ${(r.gap.atMs / 1000).toFixed(1)} s on (session ${r.gap.seconds.toFixed(0)} s, ${r.gap.frames} frames)`));
        }
        for (const name of ['start', 'steady']) {
          const p = (pooled[`${mode} ${name}`] ??= { frames: [], skipped: 0, unpaired: 0, errors: [], jitter: [], timedOut: false, rounds: [] });
          p.frames.push(...r[name].frames);
          p.skipped += r[name].skipped;
          p.errors.push(...r[name].errors);
          p.unpaired += r[name].unpaired;
          if (r[name].frames.length) p.rounds.push(median(r[name].frames.map((f) => f[0])));
          if (r[name].jitterBufferMs !== null) p.jitter.push(r[name].jitterBufferMs);
          p.timedOut ||= Boolean(r[name].timedOut);
        }
      } catch (e) {
        failures.push(`${mode} ${painting} ${w}x${h} round ${round + 1}: ${e.message}`);
      }
    }
  }
  for (const mode of HOSTS) {
    for (const name of ['start', 'steady']) {
      const p = pooled[`${mode} ${name}`];
      let line = `${mode.padEnd(10)} ${`${w}x${h}`.padEnd(10)} ${name.padEnd(7)}`;
      const expected = sessions[mode] * WINDOW[painting];
      const stalled = `${stalledSessions[mode]}/${sessions[mode]}`;
      if (!p || p.frames.length === 0) {
        console.log(`${line} ${pad(`0/${expected}`, 9)} ${pad(p ? p.errors.length : 0, 6)} ${pad(stalled, 7)}   no frames`);
        continue;
      }
      const presented = p.frames.map((f) => f[0]).sort((a, b) => a - b);
      const received = p.frames.map((f) => f[1]).filter((v) => v !== null).sort((a, b) => a - b);
      const jitter = p.jitter.length ? (p.jitter.reduce((a, b) => a + b, 0) / p.jitter.length).toFixed(1) : null;
      line += ` ${pad(`${presented.length}/${expected}`, 9)} ${pad(p.errors.length, 6)} ${pad(stalled, 7)} ${pad(p.skipped, 7)}`;
      line += ` |            ${pad(pct(presented, 10), 4)} ${pad(pct(presented, 50), 4)} ${pad(pct(presented, 90), 4)}`;
      line += ` |          ${pad(received.length ? pct(received, 50) : null, 3)} ${pad(received.length ? pct(received, 90) : null, 3)}`;
      line += ` | ${pad(jitter, 6)}`;
      line += ` | ${p.rounds.join(' ')} (${Math.min(...p.rounds)}-${Math.max(...p.rounds)})`;
      console.log(line + (p.timedOut ? ' (timed out)' : ''));
    }
  }
  for (const mode of HOSTS) {
    if (gaps[mode].length) console.log(`${mode.padEnd(10)} ${`${w}x${h}`.padEnd(10)} longest gap without a frame per session, ms: ${gaps[mode].join(' ')}`);
  }
  for (const s of stalls) console.log(`stall (gap over ${GAP_LIMIT_MS} ms): ${s}`);
  for (const mode of HOSTS) {
    for (const name of ['start', 'steady']) {
      const p = pooled[`${mode} ${name}`];
      if (p?.unpaired) console.log(`frames not read (the element's picture was not the callback's frame), ${mode} ${w}x${h} ${name}: ${p.unpaired}`);
      if (p?.errors.length) {
        console.log(`error samples (code later than its frame), ${mode} ${w}x${h} ${name}, presented/received ms: `
          + p.errors.slice(0, 10).map(([a, b]) => `${a}/${b ?? '-'}`).join(' ') + (p.errors.length > 10 ? ' ...' : ''));
      }
    }
  }
  console.log(`load average (1 min) at the end of each session, ${w}x${h}: ${loads.join(', ')}`);
  for (const f of failures) console.log(`failed: ${f}`);
}

const browser = await launchChromium();
const page = await browser.newPage();
await page.setContent('<video id="v" muted autoplay playsinline></video><canvas id="c"></canvas>');
console.log(`${ROUNDS} round(s) per host, painting and size; steady window after ${WARMUP_MS / 1000} s; load average at start ${loadAverage()}`);
console.log('codes: pooled/expected; errors: codes later than their own frame (not pooled); stalled: sessions with a'
  + ` gap over ${GAP_LIMIT_MS} ms / sessions; per round: each round's presented p50 (min-max)`);
for (const painting of PAINTINGS) {
  console.log(`\n${painting} painting, ${WINDOW[painting]} codes per window`);
  console.log('host       size       window     codes errors stalled skipped |  presented p10  p50  p90 | received p50 p90 | jitter ms/frame | presented p50 per round');
  for (const [w, h] of SIZES) await compare(page, painting, w, h);
}
console.log('');
for (const mode of HOSTS) if (encoders[mode]) console.log(`encoder, ${mode}: ${encoders[mode]}`);
console.log(leakedXvfb.length ? `Xvfb left running (ended now): ${leakedXvfb.join(', ')}` : 'Xvfb: every session\'s server ended');
await browser.close();
process.exit(0);
