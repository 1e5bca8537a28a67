// The whole page in headless Chromium with a double of the shell's bridge: the host panel keeps the next
// password out of the page while a viewer watches, and the self-view test never lets a start that was
// stopped ask the native side for a session.
// Usage: node panels_browser.mjs [SCREENSHOT_DIR]   (run in the namespace)
import { build } from 'esbuild';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../../support/chromium.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const screenshots = process.argv[2];
const bundle = await build({
  entryPoints: [join(here, '../../../desktop/web/src/main.jsx')],
  bundle: true,
  format: 'iife',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  outdir: 'out',
  write: false,
  logLevel: 'warning',
});
const script = bundle.outputFiles.find((f) => f.path.endsWith('.js')).text;
const style = bundle.outputFiles.find((f) => f.path.endsWith('.css')).text;

// The shell's bridge as the page sees it: every call is recorded; a command answers with the result of
// its handler in `__double.handlers` (null without one); `__double.emit` sends an event to the listeners.
// RTCPeerConnection is the browser's own, except that its ICE gathering finishes only when the test says.
const DOUBLE = `
  window.__double = {
    calls: [],
    handlers: {},
    listeners: new Map(),
    emit(event, payload) {
      for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
    },
    names() {
      return this.calls.map(([c]) => c).filter((c) => c.startsWith('selfview_') || c.startsWith('host_'));
    },
  };
  window.__nimbrolan = {
    invoke(command, args) {
      __double.calls.push([command, args]);
      const handler = __double.handlers[command];
      return Promise.resolve().then(() => (handler ? handler(args) : null));
    },
    listen(event, handler) {
      if (!__double.listeners.has(event)) __double.listeners.set(event, new Set());
      __double.listeners.get(event).add(handler);
      return Promise.resolve(() => __double.listeners.get(event).delete(handler));
    },
  };
  const Real = RTCPeerConnection;
  window.__RealPeer = Real;
  window.__peers = [];
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      this.__gathered = false;
      __peers.push(this);
    }
    get iceGatheringState() {
      return this.__gathered ? 'complete' : 'gathering';
    }
    finishGathering() {
      this.__gathered = true;
      this.dispatchEvent(new Event('icegatheringstatechange'));
    }
  };
`;

let failed = false;
const check = (condition, message) => {
  console.log(`${condition ? 'ok' : 'not ok'} - ${message}`);
  if (!condition) failed = true;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const browser = await launchChromium();
try {
  let page = null;
  // A fresh page with the double and the page's script.
  const load = async () => {
    await page?.close();
    page = await browser.newPage({ viewport: { width: 1100, height: 720 } });
    page.on('pageerror', (error) => check(false, `the page throws nothing: ${error.message}`));
    await page.setContent(`<!doctype html><html lang="en"><head><meta charset="utf-8"><style>${style}</style></head>` +
      '<body><div id="root"></div></body></html>');
    await page.addScriptTag({ content: DOUBLE });
    await page.addScriptTag({ content: script });
    await page.waitForSelector('.app');
    // The host panel has subscribed once its listener is in place.
    await page.waitForFunction(() => __double.listeners.get('host-status')?.size === 1);
  };
  const click = (panel, text) =>
    page.evaluate(([panel, text]) => {
      const button = [...document.querySelectorAll('.app > div')[panel].querySelectorAll('button')].find(
        (b) => b.textContent === text,
      );
      if (!button || button.disabled) throw new Error(`no enabled button "${text}"`);
      button.click();
    }, [panel, text]);
  const emit = (state, detail = null) =>
    page.evaluate(([state, detail]) => __double.emit('host-status', { state, detail }), [state, detail]);
  const settle = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

  // ---- the host panel ----
  await load();
  // Every state of the document from now on, as markup: text, attributes and hidden elements alike.
  await page.evaluate(() => {
    window.__snapshots = [document.documentElement.outerHTML];
    new MutationObserver(() => __snapshots.push(document.documentElement.outerHTML)).observe(document, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    });
  });
  const mark = () => page.evaluate(() => __snapshots.length);
  const everShown = (secret, from) => page.evaluate(([s, from]) => __snapshots.slice(from).some((h) => h.includes(s)), [secret, from]);
  const passwordRow = () => page.evaluate(() => document.querySelectorAll('.credential .credential-value')[1]?.textContent ?? null);
  const disconnectRow = () => page.evaluate(() => document.body.textContent.includes('Ekranınızı biri izliyor'));

  await click(0, 'Paylaşımı başlat');
  await emit('online', '123456789');
  await emit('password', 'K7Q2M9XA');
  await settle();
  check((await passwordRow()) === 'K7Q2M9XA', 'before a viewer, the password is shown');

  // A viewer connects: the password the host renews with the answer, and the one "Yeni parola" gives
  // during the session, never reach the page; a second peer_joined from the server changes nothing.
  await emit('viewer_joined');
  await emit('viewer_authenticated');
  await settle();
  const live = await mark();
  await emit('answered');
  await emit('password', 'N3XTPW22');
  await settle();
  const mask = await passwordRow();
  check(mask === '••••••' && (await disconnectRow()), `while a viewer watches, the row shows a fixed mask (${mask}) and the disconnect row`);
  await click(0, 'Yeni parola');
  await settle();
  check((await page.evaluate(() => __double.names().at(-1))) === 'host_new_password', '"Yeni parola" still renews the password during a session');
  await emit('password', 'TH1RDPW3');
  await emit('viewer_joined');
  await settle();
  check((await passwordRow()) === mask, 'the mask does not change with the password or a second peer_joined');
  if (screenshots) {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(screenshots, `host-panel-watched-${scheme}.png`) });
    }
    await page.setViewportSize({ width: 480, height: 640 });
    await page.screenshot({ path: join(screenshots, 'host-panel-watched-small.png') });
    await page.setViewportSize({ width: 1100, height: 720 });
    await page.emulateMedia({ colorScheme: 'light' });
  }
  const left = await mark();
  await emit('waiting');
  await settle();
  const session = await page.evaluate(([from, to]) => __snapshots.slice(from, to), [live, left]);
  check(
    session.length > 0 && !session.some((h) => ['N3XTPW22', 'TH1RDPW3', 'K7Q2M9XA'].some((p) => h.includes(p))),
    `no state of the document during the session (${session.length}) holds a password, in text or attribute`,
  );
  check((await passwordRow()) === 'TH1RDPW3' && !(await disconnectRow()), 'when the viewer leaves, the latest password is shown again');
  check(await everShown('TH1RDPW3', left), '(the check above sees a password once it is in the document)');

  // Every host event that ends the session shows the password again (or, when hosting ended, none).
  for (const [ending, shownAfter] of [
    ['waiting', 'P1'],
    ['session_failed', 'P1'],
    ['viewer_authenticated', 'P1'],
    ['auth_failed', 'P1'],
    ['locked_out', 'P2'],
    ['online', 'P1'],
    ['stopped', null],
    ['error', null],
  ]) {
    await emit('online', '123456789');
    await emit('password', 'P0');
    await emit('answered');
    const from = await mark();
    await emit('password', 'P1');
    await settle();
    // The host renews the password before it reports a lockout.
    if (ending === 'locked_out') await emit('password', 'P2');
    await settle();
    const during = await passwordRow();
    await emit(ending, ending === 'online' ? '123456789' : null);
    await settle();
    const secretsDuring = await page.evaluate((from) => __snapshots.slice(from), from);
    const cut = secretsDuring.findIndex((h) => h.includes(`>${shownAfter}<`));
    const leaked = secretsDuring.slice(0, cut < 0 ? undefined : cut).some((h) => />P[12]</.test(h));
    check(
      during === '••••••' && !leaked && (await passwordRow()) === shownAfter,
      `"${ending}" ends the session: masked before, ${shownAfter ?? 'no credentials'} after`,
    );
  }

  // ---- the self-view test ----
  await load();
  const selfviewStatus = () => page.evaluate(() => document.querySelectorAll('.app > div')[2].querySelector('.status').textContent);
  const startsAndStops = () => page.evaluate(() => __double.names().filter((c) => c.startsWith('selfview_')));
  // The native side's double answers each offer from a connection of its own; `hold` keeps the answer
  // back until `__release()`.
  const answerOffers = (hold) =>
    page.evaluate((hold) => {
      __double.handlers.selfview_start = async ({ offerSdp }) => {
        if (hold) await new Promise((resolve) => (window.__release = resolve));
        const native = new __RealPeer();
        await native.setRemoteDescription({ type: 'offer', sdp: offerSdp });
        await native.setLocalDescription(await native.createAnswer());
        return native.localDescription.sdp;
      };
    }, hold);
  const offered = (n) => page.waitForFunction((n) => __peers.length === n && !!__peers[n - 1].localDescription, n);

  // A fresh page whose first start has gathered and waits for the native side's answer.
  const openSelfView = () =>
    page.evaluate(() => [...document.querySelectorAll('.tabs button')].find((b) => b.textContent === 'Test').click());
  const startUntilAnswering = async () => {
    await load();
    await openSelfView();
    await answerOffers(true);
    await click(2, 'Başlat');
    await offered(1);
    await page.evaluate(() => __peers[0].finishGathering());
    await page.waitForFunction(() => typeof window.__release === 'function');
  };

  // 1. "Durdur" while the first start gathers, "Başlat" again, then the first gathering finishes.
  await openSelfView();
  await answerOffers(false);
  await click(2, 'Başlat');
  await offered(1);
  await click(2, 'Durdur');
  await click(2, 'Başlat');
  await offered(2);
  await page.evaluate(() => __peers[0].finishGathering());
  await sleep(300);
  check(
    JSON.stringify(await startsAndStops()) === '["selfview_stop"]',
    `the stopped start asks for no session (${JSON.stringify(await startsAndStops())})`,
  );
  await page.evaluate(() => __peers[1].finishGathering());
  await page.waitForFunction(() => !!__peers[1].remoteDescription).catch(() => {});
  const offers = await page.evaluate(() =>
    __double.calls.filter(([c]) => c === 'selfview_start').map(([, a]) => a.offerSdp === __peers[1].localDescription.sdp),
  );
  check(
    JSON.stringify(offers) === '[true]' && (await selfviewStatus()) === 'Bağlanıyor…',
    `only the new start asks for a session, with its own offer, and takes the answer (${await selfviewStatus()})`,
  );
  check(
    await page.evaluate(() => __peers[0].signalingState === 'closed' && __peers[1].signalingState === 'stable'),
    "the stopped start's connection stays closed; the new one has its answer",
  );

  // 2. "Durdur" while the native side answers: the session it makes is stopped once it is there.
  await startUntilAnswering();
  await click(2, 'Durdur');
  await page.evaluate(() => __release());
  await page.waitForFunction(() => __double.names().length >= 3);
  await sleep(200);
  check(
    JSON.stringify(await startsAndStops()) === '["selfview_start","selfview_stop","selfview_stop"]' &&
      (await selfviewStatus()).startsWith('Hazır.'),
    `a stop during the answer ends the late session too and the panel stays idle (${JSON.stringify(await startsAndStops())})`,
  );

  // 3. The same, with "Başlat" again before the answer: the new start's own session replaces the late one,
  // so no stop is sent that could end it.
  await startUntilAnswering();
  const firstRelease = await page.evaluateHandle(() => __release);
  await click(2, 'Durdur');
  await click(2, 'Başlat');
  await offered(2);
  await firstRelease.evaluate((release) => release());
  await sleep(200);
  await answerOffers(false);
  await page.evaluate(() => __peers[1].finishGathering());
  await page.waitForFunction(() => !!__peers[1].remoteDescription).catch(() => {});
  check(
    JSON.stringify(await startsAndStops()) === '["selfview_start","selfview_stop","selfview_start"]' &&
      (await selfviewStatus()) === 'Bağlanıyor…',
    `a late answer after a new start sends no stop; the new start goes on (${JSON.stringify(await startsAndStops())})`,
  );
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
