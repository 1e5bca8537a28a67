// Headless Chromium as the viewer of nimbrolan-host-runner: the driver does the signalling and the
// proofs, the page does WebRTC. Checks the decoded screen, control input on the X server, the local
// input block, and that peer_left, disconnect, a second handshake, a browser killed without a word and
// stop each end the session with its threads and the block released; an offer altered after tagging
// is refused.
// Usage: node browser_session.mjs <session_browser_driver> <nimbrolan-host-runner>
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { launchChromium } from '../../support/chromium.mjs';

const PATTERN = [[230, 30, 30], [30, 200, 30], [30, 30, 230], [235, 235, 235]];
const TOLERANCE = 48;
const deadline = setTimeout(() => fail('timed out'), 260_000);

let driver;
let browser;
async function cleanup() {
  clearTimeout(deadline);
  if (browser) await browser.close().catch(() => {});
  if (driver && driver.exitCode === null) {
    // The end of its input lets the driver stop its host and its Xvfb; a kill would leave the Xvfb behind.
    const exited = new Promise((r) => driver.once('exit', r));
    driver.stdin.end();
    await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000))]);
    if (driver.exitCode === null) driver.kill('SIGKILL');
  }
}
async function fail(message) {
  console.error(`FAIL: ${message}`);
  if (driver && driver.exitCode === null) {
    driver.stdin.write(JSON.stringify({ cmd: 'dump_log' }) + '\n');
    await new Promise((r) => setTimeout(r, 500));
  }
  await cleanup();
  process.exit(1);
}

driver = spawn(process.argv[2], [process.argv[3]], { stdio: ['pipe', 'pipe', 'inherit'] });
let events = [];
const waiters = [];
let page;
createInterface({ input: driver.stdout }).on('line', (line) => {
  const event = JSON.parse(line);
  if (event.event === 'server') {
    const m = event.message;
    // Host candidates go straight to the page; everything else is kept for the steps below.
    if (m.type === 'signal' && m.signal.type === 'ice_candidate' && page && event.viewer === currentViewer) {
      page.evaluate((c) => window.addHostCandidate(c), m.signal).catch(() => {});
      return;
    }
    console.log('server:', line.length > 160 ? line.slice(0, 160) + '...' : line);
  } else {
    console.log('driver:', line);
  }
  events.push(event);
  for (const w of [...waiters]) w();
});
function send(obj) { driver.stdin.write(JSON.stringify(obj) + '\n'); }
function waitFor(predicate, what, ms = 20_000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const index = events.findIndex(predicate);
      if (index >= 0) {
        const found = events[index];
        events.splice(index, 1);
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        resolve(found);
      }
    };
    const timer = setTimeout(() => { waiters.splice(waiters.indexOf(check), 1); reject(new Error(`no ${what}`)); }, ms);
    waiters.push(check);
    check();
  });
}
const ask = async (cmd, extra = {}) => { send({ cmd, ...extra }); return waitFor((e) => e.event === cmd, cmd, 40_000); };
// Messages to the current viewer only: a late one to the previous viewer (its hangup) is not for this step.
let currentViewer = 0;
const serverSignal = (type) => (e) =>
  e.event === 'server' && e.viewer === currentViewer && e.message.type === 'signal' && e.message.signal.type === type;

// A fresh page connection: join and authenticate, offer (receive-only video and "control"), answer.
async function connect({ tamper = false } = {}) {
  events = events.filter((e) => e.event !== 'server');
  send({ cmd: 'join' });
  const auth = await waitFor((e) => e.event === 'authenticated', 'authentication');
  if (auth.joined !== 'peer_joined' || auth.result !== 'confirmed') throw new Error(`auth ${JSON.stringify(auth)}`);
  currentViewer = auth.viewer;
  const offer = await page.evaluate(async () => {
    if (window.pc) window.pc.close();
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.pending = [];
    window.answered = false;
    window.addHostCandidate = async (c) => {
      const init = { candidate: c.candidate, sdpMid: c.sdp_mid ?? null, sdpMLineIndex: c.sdp_mline_index ?? 0 };
      if (!window.answered) window.pending.push(init); else await pc.addIceCandidate(init);
    };
    pc.addTransceiver('video', { direction: 'recvonly' });
    window.channel = pc.createDataChannel('control', { ordered: true });
    window.channelOpen = new Promise((resolve) => { window.channel.onopen = resolve; });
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
  send({ cmd: 'offer', sdp: offer, tamper });
  if (tamper) return waitFor((e) => serverSignal('rejected')(e) || serverSignal('answer')(e) || serverSignal('hangup')(e), 'verdict');
  const answer = await waitFor((e) => serverSignal('answer')(e) || serverSignal('hangup')(e), 'answer');
  if (answer.message.signal.type !== 'answer') throw new Error(`host hung up: ${JSON.stringify(answer.message)}`);
  await page.evaluate(async (sdp) => {
    await window.pc.setRemoteDescription({ type: 'answer', sdp });
    window.answered = true;
    for (const c of window.pending) await window.pc.addIceCandidate(c);
  }, answer.message.signal.sdp);
  return answer;
}

async function expectPattern() {
  let last;
  for (const until = Date.now() + 25_000; Date.now() < until; await new Promise((r) => setTimeout(r, 100))) {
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
    if (last && last.w === 640 && last.h === 480 &&
        last.px.every((p, q) => p.every((v, i) => Math.abs(v - PATTERN[q][i]) < TOLERANCE))) return;
  }
  throw new Error(`decoded pixels do not show the pattern: ${JSON.stringify(last)}`);
}

const control = (message) => page.evaluate((m) => window.channel.send(JSON.stringify(m)), message);

async function expectReleased(what) {
  const released = await ask('released');
  if (!released.ok) throw new Error(`${what}: the session's threads or the input block remain`);
  return released;
}

async function openPage() {
  browser = await launchChromium();
  page = await browser.newPage();
  page.on('console', (m) => console.log('page:', m.text()));
  await page.setContent('<video id="v" muted autoplay playsinline></video><canvas id="c"></canvas>');
}

// Kills the browser as a crash or a power cut would: no close, no BYE, no goodbye on any channel.
function killBrowser() {
  const pids = execFileSync('pgrep', ['-P', String(process.pid)]).toString().split('\n').filter(Boolean);
  for (const pid of pids) {
    const command = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    if (command.includes('chromium')) process.kill(Number(pid), 'SIGKILL');
  }
  browser = null;
  page = null;
}

try {
  await waitFor((e) => e.event === 'ready', 'driver ready', 30_000);
  await openPage();

  // 1. Stream, control input, block; the viewer leaves (peer_left).
  await connect();
  await expectPattern();
  await page.evaluate(() => window.channelOpen);
  await control({ type: 'mouse_move', x: 0.1, y: 0.9 });
  for (const until = Date.now() + 10_000; ; await new Promise((r) => setTimeout(r, 100))) {
    const p = await ask('pointer');
    if (p.x === 64 && p.y === 432) break;
    if (Date.now() > until) throw new Error(`pointer at ${p.x},${p.y}`);
  }
  await control({ type: 'mouse_button', button: 'left', pressed: true });
  await control({ type: 'mouse_button', button: 'left', pressed: false });
  for (const code of ['KeyH', 'KeyI']) {
    await control({ type: 'key', code, pressed: true });
    await control({ type: 'key', code, pressed: false });
  }
  let typed = '', clicks = 0;
  for (const until = Date.now() + 10_000; typed !== 'hi' && Date.now() < until;) {
    const t = await ask('typed');
    typed += t.text;
    clicks += t.clicks;
  }
  if (typed !== 'hi' || clicks !== 1) throw new Error(`typed "${typed}" with ${clicks} clicks`);
  await control({ type: 'block_local_input', blocked: true });
  // Probing the grab while the block starts would race it: the log says when it runs.
  if (!(await ask('log', { text: 'local input blocked for the remote session' })).found) throw new Error('no block');
  const state = await ask('input_state');
  if (!state.blocked || state.encoder_threads !== 1 || state.input_threads !== 1) {
    throw new Error(`input state ${JSON.stringify(state)}`);
  }
  send({ cmd: 'leave' });
  const first = await expectReleased('peer_left');

  // 2. The host user disconnects the viewer.
  await connect();
  await expectPattern();
  send({ cmd: 'host', line: 'disconnect' });
  await expectReleased('disconnect');
  send({ cmd: 'leave' });

  // 3. A second viewer's handshake ends the running session.
  await connect();
  await expectPattern();
  send({ cmd: 'handshake' });
  await expectReleased('a second handshake');
  send({ cmd: 'leave' });

  // 4. An offer whose fingerprint line was altered after tagging is refused.
  const verdict = await connect({ tamper: true });
  if (verdict.message.signal.type !== 'rejected' || verdict.message.signal.reason !== 'protocol') {
    throw new Error(`tampered offer: ${JSON.stringify(verdict.message)}`);
  }
  await expectReleased('tampered offer');
  send({ cmd: 'leave' });

  // 5. The browser dies while its page holds the input block, and the server says nothing: the host
  //    notices the silence within 30 s, ends the streaming and frees the local input.
  await connect();
  await expectPattern();
  await page.evaluate(() => window.channelOpen);
  await control({ type: 'block_local_input', blocked: true });
  if (!(await ask('log', { text: 'local input blocked for the remote session' })).found) throw new Error('no block');
  const mark = (await ask('mark')).at;
  const killedAt = Date.now();
  killBrowser();
  // 15 s of silence and a check each second; RTCP's own time-out needs at least 25 s, often far more.
  const noticed = await ask('log', { text: 'peer connection state changed state=disconnected', from: mark, ms: 60_000 });
  const seconds = (Date.now() - killedAt) / 1000;
  console.log(`killed browser noticed after ${seconds.toFixed(1)} s`);
  if (!noticed.found || seconds >= 20) throw new Error(`killed browser noticed: ${noticed.found} after ${seconds} s`);
  if (!(await ask('log', { text: 'local input restored', from: mark })).found) throw new Error('block not released');
  for (const until = Date.now() + 10_000; ; await new Promise((r) => setTimeout(r, 200))) {
    const after = await ask('input_state');
    if (!after.blocked && after.encoder_threads === 0) break;
    if (Date.now() > until) throw new Error(`after the browser died: ${JSON.stringify(after)}`);
  }
  send({ cmd: 'leave' });
  await expectReleased('killed browser');
  await openPage();

  // 6. The host stops while streaming.
  await connect();
  await expectPattern();
  send({ cmd: 'host', line: 'stop' });
  await expectReleased('stop');
  const exit = await ask('exit');
  if (exit.code !== 0) throw new Error(`runner exited with ${exit.code}`);
  console.log(`runner after the first session: ${first.threads} threads, ${first.fds} fds, ${first.rss_kb} kB`);
  await cleanup();
  console.log('PASS');
  process.exit(0);
} catch (error) {
  await fail(error.message);
}
