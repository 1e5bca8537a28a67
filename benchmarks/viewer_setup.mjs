// Viewer set-up time in the desktop program: its viewer tab connects to a host (nimbrolan-host-runner on
// a 1920x1080 Xvfb screen of its own, with a busy picture on it) through the signalling test server, as a
// person does: server, ID and password typed, "Bağlan" pressed. Per session it prints the time from the
// press to "Canlı." and to the first video frame presented, from the offer to that frame, and from the
// connection's "connected" to the first frame received and presented. After each session "Bağlantıyı kes" ends it and the next one uses the host's
// next password. VIEWER_BASELINE_RUNNER, a second host runner (another build), is measured in the same
// rounds, the two hosts taking turns.
// Usage (in the loopback-only namespace, with a keyring of its own):
//   bash scripts/in-netns.sh bash tests/desktop/shell/in_keyring_session.sh node --experimental-websocket \
//     benchmarks/viewer_setup.mjs build/desktop/nimbrolan build/tests/support/nimbrolan-signaling-test-server \
//     build/tests/support/nimbrolan-host-runner
// VIEWER_ROUNDS (default 10) sets the number of sessions per host.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  sleep, startProgramPage, startScreen, startSignalingServer, testRun, viewerTab, waitFor,
} from '../tests/desktop/shell/cdp.mjs';
import { startHost } from './host_runner.mjs';
import { loadAverage, printFigures } from './proc.mjs';

const [program, serverProgram, runnerProgram] = process.argv.slice(2);
const ROUNDS = Number(process.env.VIEWER_ROUNDS ?? 10);
const BASELINE = process.env.VIEWER_BASELINE_RUNNER;
const run = testRun(ROUNDS * 120_000 + 120_000);
const scratch = mkdtempSync(join(tmpdir(), 'viewer-setup-'));

// Marks, in the page's clock, what a connection does: the offer set, "connected", "Canlı." and the
// first frame the video element presents.
const INSTRUMENT = `(() => {
  const panel = document.querySelectorAll('.app > div')[1];
  window.__setup = { marks: null };
  const original = RTCPeerConnection.prototype.setLocalDescription;
  RTCPeerConnection.prototype.setLocalDescription = function (...args) {
    const marks = window.__setup.marks;
    if (marks && marks.offer === null) {
      marks.offer = performance.now();
      this.addEventListener('connectionstatechange', () => {
        if (this.connectionState === 'connected' && marks.connected === null) marks.connected = performance.now();
      });
    }
    return original.apply(this, args);
  };
  const arm = (marks, video) => {
    marks.video = video;
    const onFrame = (now, meta) => {
      if (marks.presented !== null) return;
      if (meta.width > 0) {
        marks.presented = now;
        marks.received = meta.receiveTime ?? null;
      } else {
        video.requestVideoFrameCallback(onFrame);
      }
    };
    video.requestVideoFrameCallback(onFrame);
  };
  const look = () => {
    const marks = window.__setup.marks;
    if (!marks) return;
    if (marks.live === null && panel.querySelector('.status')?.textContent === 'Canlı.') marks.live = performance.now();
    const video = panel.querySelector('video.screen');
    if (video && video !== marks.video) arm(marks, video);
  };
  new MutationObserver(look).observe(panel, { subtree: true, childList: true, characterData: true, attributes: true });
  window.__setup.start = () => {
    window.__setup.marks = { click: null, offer: null, connected: null, live: null, presented: null, received: null, video: null };
    look();
  };
  return true;
})()`;

const FIGURES = [
  ['live', '"Bağlan" -> "Canlı."'],
  ['pressToFrame', '"Bağlan" -> first frame presented'],
  ['offerToFrame', 'offer -> first frame presented'],
  ['connectedToReceived', '"connected" -> first frame received'],
  ['connectedToFrame', '"connected" -> first frame presented'],
];

// An X bitmap of smooth blobs: a sum of four waves in different directions, thresholded at zero.
function blobBitmap(width, height) {
  const waves = [[0.031, 0.0, 1.3], [0.0, 0.043, 4.1], [0.022, 0.019, 2.2], [0.027, -0.035, 5.7]];
  const bytes = [];
  for (let y = 0; y < height; y++) {
    for (let x0 = 0; x0 < width; x0 += 8) {
      let byte = 0;
      for (let bit = 0; bit < 8; bit++) {
        const x = x0 + bit;
        const value = waves.reduce((sum, [kx, ky, phase]) => sum + Math.sin(kx * x + ky * y + phase), 0);
        if (x < width && value > 0) byte |= 1 << bit;
      }
      bytes.push(`0x${byte.toString(16).padStart(2, '0')}`);
    }
  }
  return `#define picture_width ${width}\n#define picture_height ${height}\n`
    + `static unsigned char picture_bits[] = {\n${bytes.join(',')}\n};\n`;
}

try {
  const [viewerScreen, hostScreen] = await Promise.all([startScreen(run, '1280x800'), startScreen(run, '1920x1080')]);
  // A busy picture for the host to send: large blobs of two colours over the whole screen (a 480x270
  // bitmap, tiled). xsetroot keeps it after it exits, which also keeps the server from resetting
  // whenever the host's last connection closes.
  const picture = join(scratch, 'picture.xbm');
  writeFileSync(picture, blobBitmap(480, 270));
  const painted = spawnSync('xsetroot', ['-display', hostScreen.display, '-bitmap', picture, '-fg', '#2050a0', '-bg', '#f0e8d0'],
    { encoding: 'utf8' });
  if (painted.status !== 0) throw new Error(`xsetroot could not paint the host's screen: ${painted.stderr || painted.error}`);

  const serverUrl = await startSignalingServer(run, serverProgram);
  const hosts = { ours: startHost(run, runnerProgram, hostScreen.display, serverUrl, scratch, 'ours') };
  if (BASELINE) hosts.baseline = startHost(run, BASELINE, hostScreen.display, serverUrl, scratch, 'baseline');
  for (const [name, host] of Object.entries(hosts)) {
    await waitFor(`host ${name} online`, () => host.id && host.passwords.length > 0, 30_000);
  }

  const page = await startProgramPage(run, program, viewerScreen.display, { NIMBROLAN_LOG: 'warn' });
  const { panel: viewer, status, button, type, open } = viewerTab(page);
  await open();
  await page.evaluate(INSTRUMENT);
  await type(0, serverUrl);

  const load = loadAverage();
  console.log(`${ROUNDS} session(s) per host; viewer 1280x800, host screen 1920x1080; load average at start ${load}`);
  const results = Object.fromEntries(Object.keys(hosts).map((h) => [h, []]));
  const failures = [];
  for (let round = 0; round < ROUNDS; round++) {
    const names = Object.keys(hosts);
    for (const name of names.map((_, i) => names[(i + round) % names.length])) {
      const host = hosts[name];
      const used = host.passwords.length;
      try {
        await type(1, host.id);
        await type(2, host.passwords.at(-1));
        await sleep(100);
        await page.evaluate(`window.__setup.start(); window.__setup.marks.click = performance.now(); ${button('Bağlan')}.click(); true`);
        const marks = await waitFor('the first frame', async () => {
          const m = await page.evaluate(`(({ video, ...m }) => m)(window.__setup.marks)`);
          return m.presented !== null && m.live !== null ? m : null;
        }, 30_000, 5);
        results[name].push({
          live: Math.round(marks.live - marks.click),
          pressToFrame: Math.round(marks.presented - marks.click),
          offerToFrame: Math.round(marks.presented - marks.offer),
          connectedToReceived: marks.connected === null || marks.received === null ? null
            : Math.round(marks.received - marks.connected),
          connectedToFrame: marks.connected === null ? null : Math.round(marks.presented - marks.connected),
        });
      } catch (e) {
        failures.push(`${name} round ${round + 1}: ${e.message} (status "${await status().catch(() => '?')}")`);
      }
      await page.evaluate(`${button('Bağlantıyı kes')}?.click(); true`);
      await waitFor('the session to end', async () => (await status()) === 'Bağlantı kapalı.' || (await status()).startsWith('Hata.'), 10_000);
      await waitFor(`host ${name}'s next password`, () => host.passwords.length > used, 10_000).catch(() => {});
      await sleep(300);
    }
  }

  for (const name of Object.keys(hosts)) {
    console.log(`\nhost ${name}: ${results[name].length} session(s), ms`);
    printFigures(results[name], FIGURES);
  }
  for (const f of failures) console.log(`failed: ${f}`);
  console.log(`load average at the end ${loadAverage()}`);
  for (const host of Object.values(hosts)) host.child.stdin.end('stop\n');
  await sleep(1000);
  run.cleanup();
  rmSync(scratch, { recursive: true, force: true });
  process.exit(0);
} catch (error) {
  rmSync(scratch, { recursive: true, force: true });
  run.fail(error);
}
