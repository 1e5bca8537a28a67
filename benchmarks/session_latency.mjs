// Screen-to-page latency: headless Chromium views an Xvfb screen whose corner shows the wall clock as
// a time code, streamed by nimbrolan-host-runner and by a reference GStreamer pipeline, and reads the
// code back from every decoded frame (requestVideoFrameCallback). Prints p10/p50/p90 per host and size.
// Usage (in the namespace): node session_latency.mjs <session_latency_host> <nimbrolan-host-runner>
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { launchChromium } from '../tests/support/chromium.mjs';

const [hostProgram, runner] = process.argv.slice(2);
const SIZES = [[1920, 1080], [1280, 720]];
const SAMPLES = 200;
const CELL = 24, BITS = 32;

function startHost(mode, w, h) {
  const args = mode === 'ours' ? [mode, w, h, runner] : [mode, w, h];
  const child = spawn(hostProgram, args.map(String), { stdio: ['pipe', 'pipe', 'ignore'] });
  const events = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    events.push(JSON.parse(line));
    for (const w2 of [...waiters]) w2();
  });
  const waitFor = (kind, ms = 30_000) => new Promise((resolve, reject) => {
    const check = () => {
      const i = events.findIndex((e) => e.event === kind);
      if (i >= 0) { waiters.splice(waiters.indexOf(check), 1); clearTimeout(t); resolve(events.splice(i, 1)[0]); }
    };
    const t = setTimeout(() => reject(new Error(`${mode}: no ${kind}`)), ms);
    waiters.push(check);
    check();
  });
  return { child, events, waitFor };
}

async function measure(page, mode, w, h) {
  const host = startHost(mode, w, h);
  try {
    await host.waitFor('ready');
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
    const forward = setInterval(async () => {
      for (let i; (i = host.events.findIndex((e) => e.event === 'candidate')) >= 0;) {
        const c = host.events.splice(i, 1)[0];
        await page.evaluate((cand) => window.pc.addIceCandidate({ candidate: cand, sdpMLineIndex: 0 }), c.candidate).catch(() => {});
      }
    }, 20);
    const result = await page.evaluate(({ samples, cell, bits }) => new Promise((resolve) => {
      const video = document.getElementById('v');
      const canvas = document.getElementById('c');
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      const latencies = [];
      let skipped = 0;
      const stop = setTimeout(() => resolve({ latencies, skipped, timedOut: true }), 60_000);
      const onFrame = () => {
        const now = Date.now();
        if (video.videoWidth > 0) {
          canvas.width = cell * bits;
          canvas.height = cell * 2;
          ctx.drawImage(video, 0, 0, cell * bits, cell * 2, 0, 0, cell * bits, cell * 2);
          const data = ctx.getImageData(0, 0, cell * bits, cell * 2).data;
          const lum = (x, y) => data[(y * cell * bits + x) * 4 + 1];
          let code = 0, valid = true;
          for (let i = 0; i < bits; i++) {
            const x = i * cell + cell / 2;
            const top = lum(x, cell / 2) > 128, bottom = lum(x, cell + cell / 2) > 128;
            if (top === bottom) { valid = false; break; }
            code = code * 2 + (top ? 1 : 0);
          }
          if (valid) {
            const lat = (now % 2 ** 32 - code + 2 ** 32) % 2 ** 32;
            if (lat < 5000) latencies.push(lat); else skipped++;
          } else skipped++;
        }
        if (latencies.length >= samples) { clearTimeout(stop); resolve({ latencies, skipped }); return; }
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    }), { samples: SAMPLES, cell: CELL, bits: BITS });
    clearInterval(forward);
    return result;
  } finally {
    host.child.stdin.end();
    host.child.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
    if (host.child.exitCode === null) host.child.kill('SIGKILL');
  }
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const browser = await launchChromium();
const page = await browser.newPage();
await page.setContent('<video id="v" muted autoplay playsinline></video><canvas id="c"></canvas>');
console.log('host       size        frames  skipped   p10   p50   p90 (ms, time code painted -> frame presented)');
for (const [w, h] of SIZES) {
  for (const mode of ['ours', 'reference']) {
    try {
      const r = await measure(page, mode, w, h);
      const s = [...r.latencies].sort((a, b) => a - b);
      const line = `${mode.padEnd(10)} ${`${w}x${h}`.padEnd(10)} ${String(s.length).padStart(7)} ${String(r.skipped).padStart(8)}` +
        (s.length ? ` ${String(pct(s, 10)).padStart(5)} ${String(pct(s, 50)).padStart(5)} ${String(pct(s, 90)).padStart(5)}` : '   no frames');
      console.log(line + (r.timedOut ? ' (timed out)' : ''));
    } catch (e) {
      console.log(`${mode.padEnd(10)} ${w}x${h}: ${e.message}`);
    }
  }
}
await browser.close();
process.exit(0);
