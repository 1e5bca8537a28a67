// Headless Chromium against the adapter: the page offers (receive-only video and the "control"
// channel), the test host answers, streams the four-colour test picture as H.264 and echoes
// data-channel messages. Checks the decoded pixels, the codec and the messages both ways.
// Usage: node chromium_interop.mjs <interop host binary>
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { launchChromium } from '../../support/chromium.mjs';

const PATTERN = [[230, 30, 30], [30, 200, 30], [30, 30, 230], [235, 235, 235]];
const TOLERANCE = 48;
const deadline = setTimeout(() => fail('timed out'), 90_000);

let host;
let browser;
async function cleanup() {
  clearTimeout(deadline);
  if (browser) await browser.close().catch(() => {});
  if (host && host.exitCode === null) host.kill('SIGKILL');
}
async function fail(message) {
  console.error(`FAIL: ${message}`);
  await cleanup();
  process.exit(1);
}

// Host process and its line protocol.
host = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const events = [];
const waiters = [];
createInterface({ input: host.stdout }).on('line', (line) => {
  const message = JSON.parse(line);
  console.log('host:', line.length > 200 ? line.slice(0, 200) + '...' : line);
  events.push(message);
  for (const w of [...waiters]) w();
});
const hostExit = new Promise((resolve) => host.on('exit', (code) => resolve(code)));
function send(obj) { host.stdin.write(JSON.stringify(obj) + '\n'); }
function waitFor(predicate, what, ms = 20_000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const found = events.find(predicate);
      if (found) { waiters.splice(waiters.indexOf(check), 1); clearTimeout(timer); resolve(found); }
    };
    const timer = setTimeout(() => { waiters.splice(waiters.indexOf(check), 1); reject(new Error(`no ${what}`)); }, ms);
    waiters.push(check);
    check();
  });
}

try {
  browser = await launchChromium();
  const page = await browser.newPage();
  page.on('console', (m) => console.log('page:', m.text()));
  await page.setContent('<video id="v" muted autoplay playsinline></video><canvas id="c"></canvas>');

  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.received = [];
    pc.addTransceiver('video', { direction: 'recvonly' });
    const channel = pc.createDataChannel('control', { ordered: true });
    window.channel = channel;
    channel.onmessage = (e) => window.received.push(e.data);
    channel.onopen = () => channel.send(JSON.stringify({ type: 'mouse_move', x: 10, y: 20 }));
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
  send({ offer });
  const answer = await waitFor((e) => e.answer || e.event === 'error', 'answer');
  if (!answer.answer) throw new Error(`host refused the offer: ${answer.error}`);
  await page.evaluate(async (sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.answer);
  await waitFor((e) => e.event === 'connected', 'connected event from the host');

  // Pixels of the decoded video at the centre of each quadrant.
  let last;
  const matched = await (async () => {
    const until = Date.now() + 20_000;
    while (Date.now() < until) {
      last = await page.evaluate(() => {
        const video = document.getElementById('v');
        if (video.videoWidth === 0) return null;
        const canvas = document.getElementById('c');
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        ctx.drawImage(video, 0, 0);
        const w = canvas.width, h = canvas.height;
        const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
        return { w, h, px: [at(w / 4, h / 4), at(3 * w / 4, h / 4), at(w / 4, 3 * h / 4), at(3 * w / 4, 3 * h / 4)] };
      });
      if (last && last.px.every((p, q) => p.every((v, i) => Math.abs(v - PATTERN[q][i]) < TOLERANCE))) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  })();
  if (!matched) throw new Error(`decoded pixels do not show the pattern: ${JSON.stringify(last)}`);
  if (last.w !== 640 || last.h !== 480) throw new Error(`decoded size ${last.w}x${last.h}`);

  // Frames keep coming: the decoder's count grows while the host streams.
  let stats;
  for (const until = Date.now() + 10_000; Date.now() < until; await new Promise((r) => setTimeout(r, 200))) {
    stats = await page.evaluate(async () => {
      const out = { framesDecoded: 0, codec: '' };
      const report = await window.pc.getStats();
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          out.framesDecoded = s.framesDecoded;
          const codec = report.get(s.codecId);
          if (codec) out.codec = `${codec.mimeType} ${codec.payloadType} ${codec.sdpFmtpLine}`;
        }
      });
      return out;
    });
    if (stats.framesDecoded >= 30) break;
  }
  console.log('stats:', JSON.stringify(stats));
  if (!stats.codec.startsWith('video/H264') || !stats.codec.includes('packetization-mode=1')) {
    throw new Error(`unexpected codec ${stats.codec}`);
  }
  if (stats.framesDecoded < 30) throw new Error(`only ${stats.framesDecoded} frames decoded`);

  // Data channel both ways.
  const channel = await waitFor((e) => e.event === 'channel', 'data channel at the host');
  if (channel.label !== 'control') throw new Error(`channel label ${channel.label}`);
  const message = await waitFor((e) => e.event === 'message', 'message at the host');
  if (message.text !== '{"type":"mouse_move","x":10,"y":20}' || message.binary) {
    throw new Error(`host got ${JSON.stringify(message)}`);
  }
  await page.waitForFunction(() => window.received.length > 0, null, { timeout: 10_000 });
  const echoed = await page.evaluate(() => window.received[0]);
  if (echoed !== 'echo:{"type":"mouse_move","x":10,"y":20}') throw new Error(`page got ${echoed}`);
  // Binary messages carry the same bytes.
  await page.evaluate(() => window.channel.send(new TextEncoder().encode('{"type":"key"}')));
  const binary = await waitFor((e) => e.event === 'message' && e.binary, 'binary message at the host');
  if (binary.text !== '{"type":"key"}') throw new Error(`host got ${JSON.stringify(binary)}`);
  await page.waitForFunction(() => window.received.length > 1, null, { timeout: 10_000 });

  // The viewer hangs up: its RTCP BYE ends the connection for the host, and its channel ends.
  const hungUp = Date.now();
  await page.evaluate(() => window.pc.close());
  await waitFor((e) => e.event === 'disconnected' || e.event === 'failed', 'disconnected after the viewer closed', 15_000);
  console.log(`host saw the viewer leave after ${Date.now() - hungUp} ms`);
  await waitFor((e) => e.event === 'end', 'end of the data channel', 15_000);

  send({ close: true });
  await waitFor((e) => e.event === 'closed', 'closed event');
  const code = await hostExit;
  if (code !== 0) throw new Error(`host exited with ${code}`);
  if (events.filter((e) => e.event === 'closed').length !== 1) throw new Error('closed reported more than once');
  await cleanup();
  console.log('PASS');
} catch (error) {
  await fail(error.message);
}
