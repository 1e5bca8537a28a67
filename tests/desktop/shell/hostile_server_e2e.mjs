// The real desktop program against a hostile signalling server (the signalling test server of
// nimbrolan-test-wire-host, with a scripted device behind it), one row per attack on its viewer and host
// tabs: a frame far larger than any honest message (16 MiB; the page reads at most 1 MiB), error texts and
// hang-up reasons too long for a status line, a hang-up with a made-up reason before the key exchange has
// completed, and welcome messages whose device ID is not nine digits. For each row the page must answer a
// trivial evaluation within 1 s all along, its renderer process must stay under RENDERER_BOUND_MIB, and
// the status line must show what it says below. Every row is run and judged; the failures are listed at
// the end. HOSTILE_ROWS (a part of a row's name) runs only the rows it names; HOSTILE_FRAME_MIB (default
// 16) sets the oversized frame's size.
// Usage (inside in_keyring_session.sh):
//   node --experimental-websocket hostile_server_e2e.mjs <nimbrolan> <nimbrolan-test-wire-host> [SCREENSHOT_DIR]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { rendererPids, rssKb } from '../../../benchmarks/proc.mjs';
import { sleep, testRun, viewerTab, waitFor } from './cdp.mjs';
import { startProgramBesideWireHost } from './wire_host.mjs';

const [program, wireHostProgram, screenshots] = process.argv.slice(2);
const run = testRun(420_000);
const { cleanup, fail } = run;
const PASSWORD = 'K7M-2QX';
// The renderer sits near 100 MiB with both tabs; the oversized frame itself is held by the engine (its
// network layer and the renderer's message assembly) before the page sees it. Today's page holds several
// times a frame's size and more while it lays out a status line of that length.
const RENDERER_BOUND_MIB = 400;
const ANSWER_WITHIN_MS = 1000;
const STATUS_WITHIN_MS = 15_000;
const FRAME_MIB = Number(process.env.HOSTILE_FRAME_MIB ?? 16);
const SHOWN_MAX = 200;  // the page's status-line cut, in UTF-16 units, "…" added

const OVERSIZED_TEXT = 'Hata. Sunucudan çok büyük bir ileti geldi; bağlantı kesildi.';
const SERVER_HANGUP_TEXT = 'Hata. Bağlantı sunucu üzerinden kapatıldı; cihaz henüz doğrulanmamıştı.';
const BAD_WELCOME_TEXT = 'Hata. malformed welcome: the device ID is not nine digits with the first not 0';
const cut = (text) => (text.length <= SHOWN_MAX ? text : `${text.slice(0, SHOWN_MAX)}…`);

// An evaluation that gives up after `ms`: its time, or null when the page did not answer.
async function answerTime(page, ms) {
  const started = Date.now();
  const answered = await Promise.race([page.evaluate('1 + 1').then(() => true, () => true), sleep(ms).then(() => false)]);
  return answered ? Date.now() - started : null;
}

try {
  const { host, page } = await startProgramBesideWireHost(run, program, wireHostProgram, PASSWORD);
  const [renderer] = rendererPids(run.output.child.pid);
  if (!renderer) throw new Error('no renderer process below the program');

  const viewer = viewerTab(page);
  const hostPanel = `document.querySelectorAll('.app > div')[0]`;
  const click = (panel, text) =>
    page.evaluate(`[...${panel}.querySelectorAll('button')].find((b) => b.textContent === ${JSON.stringify(text)}).click(); true`);
  const statusOf = (panel) => page.evaluate(`${panel}.querySelector('.status').textContent`);
  const tab = (text) =>
    page.evaluate(`[...document.querySelectorAll('.tabs button')].find((b) => b.textContent === ${JSON.stringify(text)}).click(); true`);

  // The viewer connected with its key exchange left open (the device does not answer pake_start).
  const viewerWaitingForDevice = async () => {
    host.send({ cmd: 'silent' });
    await host.next('silent');
    await click(viewer.panel, 'Bağlan');
    await host.next('pake_start');
    await waitFor('"Parola doğrulanıyor…"', async () => (await viewer.status()) === 'Parola doğrulanıyor…');
  };
  // The viewer through the whole key exchange, its signed offer sent.
  const viewerAuthenticated = async () => {
    await click(viewer.panel, 'Bağlan');
    if (!(await host.next('confirmed')).ok) throw new Error("the viewer's proof did not verify");
    await host.next('offer');
    await waitFor('"Parola doğrulandı…"', async () => (await viewer.status()) === 'Parola doğrulandı, bağlantı kuruluyor…');
  };
  // The host tab started against the server with the device script in force.
  const hostStarted = async (script) => {
    host.send({ cmd: 'device_script', ...script });
    await host.next('scripted');
    await click(hostPanel, 'Paylaşımı başlat');
  };

  const longError = 'Sunucu bakımda; ılık şırınga öğütücü. '.repeat(16_000);  // ~600 K characters, under the frame bound
  const longReason = 'İşlem sırasında ağ kesildi. '.repeat(20_000);
  const madeUp = 'Güvenliğiniz için parolanızı 0850 000 00 00 numaralı hattan bize okuyun.';
  const errorFrame = (fill, count) =>
    ({ cmd: 'to_viewer_long', before: '{"type":"error","code":"maintenance","message":"', fill, count, after: '"}' });

  const rows = [
    {
      name: `viewer: a ${FRAME_MIB} MiB error frame`,
      tab: 'Bağlan',
      panel: viewer.panel,
      prepare: viewerWaitingForDevice,
      attack: () => host.send(errorFrame('Sunucu bakimda. ', FRAME_MIB * 65536)),
      expected: OVERSIZED_TEXT,
    },
    {
      name: 'viewer: an error text of 600 K characters',
      tab: 'Bağlan',
      panel: viewer.panel,
      prepare: viewerWaitingForDevice,
      attack: () => host.send(errorFrame('Sunucu bakımda; ılık şırınga öğütücü. ', 16_000)),
      expected: `Hata. ${cut(longError)}`,
    },
    {
      name: 'viewer: a hang-up reason of 560 K characters after the key exchange',
      tab: 'Bağlan',
      panel: viewer.panel,
      prepare: viewerAuthenticated,
      attack: () => host.send({ cmd: 'signal', signal: { type: 'hangup', reason: longReason } }),
      expected: `Hata. ${cut(`Cihaz bağlantıyı kapattı: ${longReason}`)}`,
    },
    {
      name: 'viewer: a hang-up with a made-up reason during the key exchange',
      tab: 'Bağlan',
      panel: viewer.panel,
      prepare: viewerWaitingForDevice,
      attack: () => host.send({ cmd: 'signal', signal: { type: 'hangup', reason: madeUp } }),
      expected: SERVER_HANGUP_TEXT,
      screenshot: 'hostile-early-hangup',
    },
    ...['', '12345678', '1234567890', '012345678', '12345678a', '123 456 789', '<b>123</b>456789', '１２３４５６７８９', `${'9'.repeat(9)}${' '.repeat(200_000)}`].map((id) => ({
      name: `host: welcome with the device ID ${JSON.stringify(id.length > 20 ? `${id.slice(0, 12)}… (${id.length})` : id)}`,
      tab: 'Ekranımı paylaş',
      panel: hostPanel,
      attack: () => hostStarted({ device_id: id }),
      expected: BAD_WELCOME_TEXT,
      noCredentials: true,
      screenshot: id === '<b>123</b>456789' ? 'hostile-welcome' : null,
    })),
    {
      name: 'host: registration refused with a message of 600 K characters',
      tab: 'Ekranımı paylaş',
      panel: hostPanel,
      attack: () => hostStarted({ refuse: { fill: 'Sunucu bakımda; ılık şırınga öğütücü. ', count: 16_000 } }),
      expected: `Hata. ${cut(`registration refused: ${longError}`)}`,
      noCredentials: true,
      screenshot: 'hostile-refused',
    },
  ].filter((row) => !process.env.HOSTILE_ROWS || row.name.includes(process.env.HOSTILE_ROWS));

  const failures = [];
  for (const row of rows) {
    const problems = [];
    try {
      await tab(row.tab);
      if (row.prepare) await row.prepare();
      // The renderer's resident size, every 20 ms while the row runs.
      const residentKb = () => {
        try {
          return rssKb(renderer);
        } catch {
          return 0;  // the renderer is gone: the page stops answering, which the row reports
        }
      };
      let peakKb = residentKb();
      const sampler = setInterval(() => {
        peakKb = Math.max(peakKb, residentKb());
      }, 20);
      await row.attack();
      let slowest = 0;
      let shown = null;
      const end = Date.now() + STATUS_WITHIN_MS;
      while (Date.now() < end) {
        const took = await answerTime(page, ANSWER_WITHIN_MS);
        if (took === null) {
          problems.push(`the page did not answer an evaluation within ${ANSWER_WITHIN_MS} ms`);
          break;
        }
        slowest = Math.max(slowest, took);
        shown = await statusOf(row.panel);
        if (shown === row.expected) break;
        await sleep(50);
      }
      // A little longer: the page keeps answering after the status has changed.
      for (let i = 0; i < 10 && problems.length === 0; i++) {
        const took = await answerTime(page, ANSWER_WITHIN_MS);
        if (took === null) problems.push(`the page did not answer an evaluation within ${ANSWER_WITHIN_MS} ms`);
        else slowest = Math.max(slowest, took);
        await sleep(50);
      }
      clearInterval(sampler);
      if (problems.length === 0) {
        if (shown !== row.expected) {
          problems.push(`the status line shows ${JSON.stringify(shown?.length > 300 ? `${shown.slice(0, 120)}… (${shown.length} characters)` : shown)}`);
        }
        if (row.noCredentials && (await page.evaluate(`${row.panel}.querySelector('.credentials') !== null`))) {
          problems.push('the host panel shows a device ID');
        }
      }
      const peakMiB = peakKb / 1024;
      if (peakMiB > RENDERER_BOUND_MIB) problems.push(`the renderer reached ${peakMiB.toFixed(0)} MiB`);
      console.log(`${problems.length ? 'not ok' : 'ok'} - ${row.name}: slowest answer ${slowest} ms, renderer at most ${peakMiB.toFixed(0)} MiB`);
      if (problems.length === 0 && row.screenshot && screenshots) {
        for (const scheme of ['light', 'dark']) {
          await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
          await sleep(300);
          const shot = await page.send('Page.captureScreenshot', { format: 'png' });
          const file = join(screenshots, `${row.screenshot}-${scheme}.png`);
          writeFileSync(file, Buffer.from(shot.data, 'base64'));
          console.log(`screenshot: ${file}`);
        }
        await page.send('Emulation.setEmulatedMedia', { features: [] });
      }
    } catch (error) {
      problems.push(error.message);
      console.log(`not ok - ${row.name}`);
    }
    for (const p of problems) console.log(`  ${p}`);
    if (problems.length) {
      failures.push(row.name);
      // A page that stopped answering takes every later row with it.
      if ((await answerTime(page, 5000)) === null) {
        failures.push('(the rows after it: the page no longer answers)');
        break;
      }
    }
    // The viewer's connection ends before the next row (the host tab has ended by itself).
    if (row.panel === viewer.panel) {
      await page.evaluate(`[...${viewer.panel}.querySelectorAll('button')].find((b) => b.textContent === 'Bağlantıyı kes')?.click(); true`);
    }
    host.send({ cmd: 'device_script' });
    await host.next('scripted');
  }

  if (failures.length) throw new Error(`failed rows: ${failures.join('; ')}`);
  console.log(`ok - every row (${rows.length}) kept the page answering and its renderer under ${RENDERER_BOUND_MIB} MiB`);
  cleanup();
  process.exit(0);
} catch (error) {
  fail(error);
}
