// The real desktop program as a viewer, against the signalling test server with a scripted device behind it
// (nimbrolan-test-wire-host): the device leaving and coming back, a foreign answer tag, the server's
// device_busy and an unknown error code, a hang-up with a reason, and the order of the viewer's frames.
// Outside text holding markup must show as characters. One program start-up serves every case.
// Usage (inside in_keyring_session.sh):
//   node --experimental-websocket viewer_wire_e2e.mjs <nimbrolan> <nimbrolan-test-wire-host> [SCREENSHOT_DIR]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, testRun, viewerTab, waitFor } from './cdp.mjs';
import { startProgramBesideWireHost } from './wire_host.mjs';

const [program, wireHostProgram, screenshots] = process.argv.slice(2);
const run = testRun(180_000);
const { children, check, cleanup, fail } = run;
const PASSWORD = 'K7M-2QX';

try {
  const { host, device, page } = await startProgramBesideWireHost(run, program, wireHostProgram, PASSWORD);

  // Every peer connection the page makes and every remote description applied to it. The engine gathers
  // no candidates of its own in the loopback-only namespace, so each connection reports three made-up
  // ones the way the engine would: two as soon as the local description is set (while the offer is still
  // being signed) and one half a second later.
  await page.evaluate(`(() => {
    const Base = RTCPeerConnection;
    window.__pcs = [];
    window.__remote = [];
    window.RTCPeerConnection = class extends Base {
      constructor(...args) {
        super(...args);
        this.__index = window.__pcs.length;
        window.__pcs.push(this);
      }
      report(k) {
        const candidate = 'candidate:' + this.__index + k + ' 1 udp 2122260223 127.0.0.1 ' +
          (40000 + this.__index * 10 + k) + ' typ host generation 0';
        const init = { candidate, sdpMid: '0', sdpMLineIndex: 0 };
        this.dispatchEvent(new RTCPeerConnectionIceEvent('icecandidate', { candidate: new RTCIceCandidate(init) }));
      }
      async setLocalDescription(description) {
        await super.setLocalDescription(description);
        this.report(1);
        this.report(2);
        setTimeout(() => this.report(3), 500);
      }
      setRemoteDescription(description) {
        window.__remote.push(description?.type);
        return super.setRemoteDescription(description);
      }
    };
    return true;
  })()`);

  const { panel: viewer, status, open } = viewerTab(page);
  const statusNode = `${viewer}.querySelector('.status')`;
  const statusIs = (text, ms) => waitFor(`the status "${text}"`, async () => (await status()) === text, ms);
  const click = (text) =>
    page.evaluate(`[...${viewer}.querySelectorAll('button')].find((b) => b.textContent === ${JSON.stringify(text)}).click(); true`);
  await open();
  const pcs = (expression) => page.evaluate(`window.__pcs.map((pc) => ${expression})`);

  // Every frame the server read from the program's viewer connections, in order.
  const viewerFrames = async () => {
    host.send({ cmd: 'frames' });
    return (await host.next('frames')).list;
  };

  // A handshake with the password as typed, up to the signed offer.
  const handshake = async (what) => {
    check((await host.next('pake_start')).ok, `${what}: the device reads the viewer's pake_start`);
    check((await host.next('confirmed')).ok, `${what}: the viewer's proof verifies at the device`);
    check((await host.next('offer')).verified, `${what}: the viewer's offer carries a tag under the session's keys`);
    await statusIs('Parola doğrulandı, bağlantı kuruluyor…');
  };

  // The candidates of peer connection `n` reach the server after its offer, all three in the order reported,
  // the two held back while the offer was signed included.
  const candidatesFollowOffer = async (n) => {
    const frames = await viewerFrames();
    const offer = frames.map((f, i) => (f.kind === 'signal/offer' ? i : -1)).filter((i) => i >= 0)[n];
    const ours = frames
      .map((f, i) => ({ i, signal: f.kind === 'signal/ice_candidate' ? JSON.parse(f.text).signal : null }))
      .filter((f) => f.signal && f.signal.candidate.startsWith(`candidate:${n}`));
    const order = ours.map((f) => f.signal.candidate.slice(10, 12)).join(',');
    check(
      offer !== undefined && order === `${n}1,${n}2,${n}3` && ours.every((f) => f.i > offer),
      `connection ${n + 1}: its candidates leave after the offer, in order (${order})`,
    );
    check(
      ours.every((f) => f.signal.sdp_mid === '0' && f.signal.sdp_mline_index === 0),
      `connection ${n + 1}: each candidate carries its media id and line index`,
    );
  };

  // 1. The device leaves and comes back: the same password opens a new handshake, and the candidates of
  //    each peer connection follow its offer in order.
  await click('Bağlan');
  await handshake('first connection');
  await sleep(1000); // the third candidate comes half a second after the offer
  await candidatesFollowOffer(0);

  host.send({ cmd: 'drop' });
  check((await host.next('dropped')).gone, 'the device connection ends');
  await statusIs('Sunucuya bağlandı. Cihaz bekleniyor… Cihaz bağlantısı koptu.');
  check(true, 'peer_left shows "Cihaz bağlantısı koptu." and waits');
  check((await pcs('pc.signalingState')).join() === 'closed', "the first peer connection is closed on peer_left");

  host.send({ cmd: 'register' });
  check((await host.next('online')).device === device, 'the device registers again under its ID');
  await handshake('after the device came back');
  check((await pcs('pc.signalingState')).length === 2, 'a new peer connection is made for the new handshake');
  await sleep(1000);
  await candidatesFollowOffer(1);

  // 2. An answer tagged under keys of another handshake: the security text, and the answer is not applied.
  host.send({ cmd: 'answer_foreign' });
  check((await host.next('answered')).control, 'the same answer with its own tag would verify');
  await statusIs(
    'Hata. Güvenlik doğrulaması başarısız: cevap, parolayı bilen cihazdan gelmiyor. Bağlantı kesildi.',
  );
  check(true, 'a foreign answer tag shows the security text');
  check((await page.evaluate('window.__remote')).length === 0, 'the foreign answer is never applied');
  check(
    (await pcs('pc.signalingState + "/" + (pc.remoteDescription === null)')).join() === 'closed/true,closed/true',
    'the peer connection is closed without a remote description',
  );

  // 3. The server's errors: device_busy, then a code it does not know, whose message holds markup.
  host.send({ cmd: 'occupy' });
  check(JSON.parse((await host.next('occupied')).first).type === 'peer_joined', 'another viewer takes the device');
  await click('Bağlan');
  await statusIs('Hata. Bu cihaza şu an başka biri bağlı.');
  check(true, 'device_busy shows its text');
  host.send({ cmd: 'release' });
  await host.next('released');

  const markup = '<img src=x onerror="document.title=1">Sunucu <b>bakımda</b> & kapalı';
  host.send({ cmd: 'silent' });
  await host.next('silent');
  await click('Bağlan');
  await host.next('pake_start');
  await statusIs('Parola doğrulanıyor…');
  host.send({ cmd: 'to_viewer', text: JSON.stringify({ type: 'error', code: '<i>teapot</i>', message: markup }) });
  check((await host.next('sent')).ok, 'the server sends an error with an unknown code');
  await statusIs(`Hata. ${markup}`);
  check(
    await page.evaluate(`${statusNode}.childElementCount === 0 && document.title === 'Nimbrolan'`),
    "an unknown code shows the server's message, its markup as characters",
  );

  // 4. A hang-up whose reason holds markup, after the offer.
  await click('Bağlan');
  await handshake('third connection');
  const reason = 'bakım <b>başladı</b> & <script>x()</script>';
  host.send({ cmd: 'signal', signal: { type: 'hangup', reason } });
  await statusIs(`Hata. Cihaz bağlantıyı kapattı: ${reason}`);
  check(
    await page.evaluate(`${statusNode}.childElementCount === 0 && ${viewer}.querySelector('video.screen').srcObject === null`),
    'a hang-up shows its reason as characters and detaches the video',
  );
  check((await pcs('pc.signalingState')).every((s) => s === 'closed'), 'every peer connection is closed');

  if (screenshots) {
    for (const scheme of ['light', 'dark']) {
      await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
      await sleep(300);
      const shot = await page.send('Page.captureScreenshot', { format: 'png' });
      const file = join(screenshots, `desktop-viewer-hangup-${scheme}.png`);
      writeFileSync(file, Buffer.from(shot.data, 'base64'));
      console.log(`screenshot: ${file}`);
    }
    await page.send('Emulation.setEmulatedMedia', { features: [] });
  }

  // Order of everything the viewer sent through the server, per connection.
  const kinds = (await viewerFrames()).map((f) => f.kind).filter((k) => k.startsWith('signal/') && k !== 'signal/ice_candidate');
  check(
    kinds.join(' ') ===
      [
        'signal/pake_start signal/pake_confirm signal/offer',
        'signal/pake_start signal/pake_confirm signal/offer',
        'signal/pake_start',
        'signal/pake_start signal/pake_confirm signal/offer',
      ].join(' '),
    `the viewer's signals come in order (${kinds.join(' ')})`,
  );
  const output = run.output;
  check(
    !output.lines.some((l) => l.includes(PASSWORD)) && !output.errors.some((l) => l.includes(PASSWORD)),
    'the password appears in no log line',
  );
  cleanup();
  process.exit(0);
} catch (error) {
  fail(error);
}
