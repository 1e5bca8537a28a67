// The real desktop program under Xvfb viewing its own host through the signalling test server: the host
// tab is started by the development autostart, the viewer tab connects to the device ID and password it
// shows. Checks a wrong password, the live picture with its statistics, the host's own hang-up and a new
// connection.
// Usage (inside in_keyring_session.sh):
//   node --experimental-websocket viewer_e2e.mjs <nimbrolan> <nimbrolan-signaling-test-server> [SCREENSHOT_DIR]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  sleep, startProgramWithServer, testRun, viewerTab, waitFor,
} from './cdp.mjs';

const [program, serverProgram, screenshots] = process.argv.slice(2);
const run = testRun(180_000);
const { check, cleanup, fail } = run;

try {
  const { screen: x, signalPort, page, output } = await startProgramWithServer(run, program, serverProgram, {
    NIMBROLAN_AUTOSTART: 'host',
  });

  const id = await waitFor('the device ID', () =>
    page.evaluate(`document.querySelector('.credential .credential-value')?.textContent ?? null`),
  );
  // The host's one-time password, once it differs from `previous`.
  const hostPassword = (previous) =>
    waitFor('the password', async () => {
      const text = await page.evaluate(`document.querySelectorAll('.credential .credential-value')[1]?.textContent`);
      return text && text !== '…' && text !== previous ? text : null;
    });
  const password = await hostPassword(null);

  // The viewer tab: its panel is the second one.
  const { panel: viewer, status, button, type, open } = viewerTab(page);
  await open();
  check(
    (await status()) === "Karşı cihazın ekranında görünen ID'yi ve parolayı girip Bağlan'a basın.",
    'the viewer tab shows its idle hint',
  );
  await type(0, `ws://127.0.0.1:${signalPort}/`);
  await type(1, id);
  await type(2, 'wrong1');
  await sleep(100);
  check(await page.evaluate(`${button('Bağlan')}.disabled === false`), 'a grouped device ID enables "Bağlan"');
  await page.evaluate(`${button('Bağlan')}.click(); true`);
  await waitFor('the wrong password text', async () => (await status()) === 'Hata. Parola yanlış.');
  check(true, 'a wrong password shows "Hata. Parola yanlış."');

  await type(2, password);
  await sleep(100);
  await page.evaluate(`${button('Bağlan')}.click(); true`);
  await waitFor('the live status', async () => (await status()) === 'Canlı.', 30_000);
  check(true, 'the right password goes "Canlı."');
  const size = await waitFor('decoded frames', () =>
    page.evaluate(`(() => {
      const v = ${viewer}.querySelector('video.screen');
      return v.videoWidth > 0 && v.currentTime > 0 ? v.videoWidth + 'x' + v.videoHeight : null;
    })()`),
  );
  check(size === '1280x800', `the video plays the host's 1280x800 screen (${size})`);
  check(
    await page.evaluate(`!!${viewer}.querySelector('.session-controls') &&
      ${button('Karşı tarafın girişini kilitle')}?.disabled === false`),
    'the session controls show while live',
  );

  // The stream statistics: the strip sits in the toolbar, the six cells between the status line and the
  // video, and a "viewer stats" line goes to the log once a second. The viewer watches its own screen, so
  // its strip is in the picture and the latency can be measured.
  check(
    await page.evaluate(`(() => {
      const strip = ${viewer}.querySelector('.toolbar canvas.beacon');
      return !!strip && strip.width === 280 && strip.height === 14 && strip.title === 'Gecikme ölçüm şeridi';
    })()`),
    'the latency strip is in the viewer toolbar',
  );
  const cells = await waitFor('the statistics panel', () =>
    page.evaluate(`(() => {
      const stats = ${viewer}.querySelector('dl.stats');
      if (!stats) return null;
      const order = [...${viewer}.firstElementChild.children].map((e) => e.tagName + '.' + e.className).join(' ');
      return { labels: [...stats.querySelectorAll('dt')].map((d) => d.textContent).join('|'),
               values: [...stats.querySelectorAll('dd')].map((d) => d.textContent), order };
    })()`),
  );
  check(
    cells.labels === 'Gecikme (ölçülen)|Çözünürlük|FPS|Bit hızı|Çözme|Jitter tamponu',
    `the statistics panel shows its six cells (${cells.values.join(' | ')})`,
  );
  // The first record may come before the engine reports the frame size.
  const shownSize = await waitFor("the stream's size in the statistics", () =>
    page.evaluate(`${viewer}.querySelectorAll('dl.stats dd')[1]?.textContent === '1280×800'`),
  ).catch(() => false);
  check(shownSize, "the statistics show the stream's size (1280×800)");
  check(/P\.status DL\.stats VIDEO\.screen$/.test(cells.order), `the statistics sit between the status line and the video (${cells.order})`);
  const statsLine = /viewer stats source=viewer latency_ms="([^"]*)" latency_p95_ms="([^"]*)" probe=(.*) resolution=1280x800 fps=/;
  const logged = await waitFor('a "viewer stats" line of the viewer', () => output.lines.find((l) => statsLine.test(l)));
  check(true, `the viewer's statistics are logged: ${logged.replace(/^.*viewer stats /, '')}`);
  const measured = await waitFor(
    'a measured latency',
    () => output.lines.find((l) => statsLine.test(l) && l.match(statsLine)[3].startsWith('ok offset=')),
    30_000,
  ).catch(() => null);
  console.log(`# viewer latency: ${measured ? measured.replace(/^.*viewer stats /, '') : 'not measured in 30 s'}`);

  // The whole picture is in the window, at the window's first size and at its smallest: the video takes the
  // height its controls leave, letterboxed. Then input on the video moves nothing on the page.
  const picture = () =>
    page.evaluate(`(() => {
      const v = ${viewer}.querySelector('video.screen');
      const r = v.getBoundingClientRect();
      const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
      const [w, h] = [v.videoWidth * scale, v.videoHeight * scale];
      const left = r.left + (r.width - w) / 2;
      const top = r.top + (r.height - h) / 2;
      return { viewport: innerWidth + 'x' + innerHeight, width: innerWidth, height: innerHeight, left, top,
               right: left + w, bottom: top + h, pageHeight: document.scrollingElement.scrollHeight };
    })()`);
  const fits = (p) => p.left >= 0 && p.top >= 0 && p.right <= p.width + 0.5 && p.bottom <= p.height + 0.5;
  const shown = (p) => `${p.viewport}: picture ${Math.round(p.right - p.left)}x${Math.round(p.bottom - p.top)} at ` +
    `${Math.round(p.left)},${Math.round(p.top)}, bottom ${Math.round(p.bottom)}`;
  const atFirstSize = await picture();
  check(atFirstSize.viewport === '1100x720', `the window opens at 1100x720 (${atFirstSize.viewport})`);
  check(fits(atFirstSize) && atFirstSize.pageHeight <= atFirstSize.height, `the whole picture is in the window, the page does not scroll (${shown(atFirstSize)})`);
  await page.send('Emulation.setDeviceMetricsOverride', { width: 900, height: 600, deviceScaleFactor: 1, mobile: false });
  try {
    const smallest = await waitFor('the 900x600 layout', async () => {
      const p = await picture();
      return p.viewport === '900x600' ? p : null;
    });
    check(fits(smallest) && smallest.pageHeight <= smallest.height, `at the smallest window too (${shown(smallest)})`);
  } finally {
    await page.send('Emulation.clearDeviceMetricsOverride');
  }
  await waitFor('the first size again', async () => (await picture()).viewport === '1100x720');

  // A click and a wheel turn on the video, on a part of the host's screen outside the program's window (its
  // bare root window: nothing there reacts), the way a person does them.
  const where = await picture();
  const at = {
    x: where.left + ((1240 + 0.5) / 1280) * (where.right - where.left),
    y: where.top + ((780 + 0.5) / 800) * (where.bottom - where.top),
  };
  const placement = () =>
    page.evaluate(`({ scrollY, pane: ${viewer}.scrollTop, tabs: document.querySelector('.tabs').getBoundingClientRect().top,
      video: ${viewer}.querySelector('video.screen').getBoundingClientRect().top,
      focused: document.activeElement === ${viewer}.querySelector('video.screen') })`);
  const before = await placement();
  await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', ...at });
  await page.send('Input.dispatchMouseEvent', { type: 'mousePressed', ...at, button: 'left', clickCount: 1 });
  await page.send('Input.dispatchMouseEvent', { type: 'mouseReleased', ...at, button: 'left', clickCount: 1 });
  await page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', ...at, deltaX: 0, deltaY: 300 });
  await sleep(300);
  const after = await placement();
  check(after.focused, 'a click on the video gives it the keyboard');
  check(
    after.scrollY === before.scrollY && after.pane === before.pane && after.tabs === before.tabs && after.video === before.video,
    `a click and a wheel turn on the video scroll nothing (${JSON.stringify(before)} -> ${JSON.stringify(after)})`,
  );

  if (screenshots) {
    await sleep(1000);
    for (const scheme of ['light', 'dark']) {
      await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
      await sleep(500);
      const shot = await page.send('Page.captureScreenshot', { format: 'png' });
      const file = join(screenshots, `desktop-viewer-live-${scheme}.png`);
      writeFileSync(file, Buffer.from(shot.data, 'base64'));
      console.log(`screenshot: ${file}`);
    }
    await page.send('Emulation.setEmulatedMedia', { features: [] });
  }

  // The host hangs up: the viewer shows the reason and ends.
  await page.evaluate(`window.__nimbrolan.invoke('host_disconnect_viewer')`);
  const hungUp = await waitFor('the hang-up', async () => ((await status()).startsWith('Hata.') ? status() : null));
  check(
    hungUp === 'Hata. Cihaz bağlantıyı kapattı: disconnected by the device',
    `the host's hang-up shows its reason (${hungUp})`,
  );
  check(
    await page.evaluate(`${viewer}.querySelector('video.screen').srcObject === null`),
    'the video is detached after the hang-up',
  );
  check(await page.evaluate(`${viewer}.querySelector('dl.stats') === null`), 'the statistics panel goes with the stream');
  const statsCount = () => output.lines.filter((l) => l.includes('viewer stats source=viewer')).length;
  const afterHangup = statsCount();
  await sleep(2500);
  check(statsCount() === afterHangup, 'no "viewer stats" line is logged once the stream has ended');

  // The password is one-time: a new connection takes the host's next one. Then "Bağlantıyı kes".
  const next = await hostPassword(password);
  await type(2, next);
  await sleep(100);
  await page.evaluate(`${button('Bağlan')}.click(); true`);
  await waitFor('live again', async () => (await status()) === 'Canlı.', 30_000);
  check(true, "connecting again with the host's next password goes \"Canlı.\"");
  await page.evaluate(`${button('Bağlantıyı kes')}.click(); true`);
  await sleep(500);
  check((await status()) === 'Bağlantı kapalı.', '"Bağlantıyı kes" shows "Bağlantı kapalı." alone');
  check(
    ![password, next].some((p) => output.lines.some((l) => l.includes(p)) || output.errors.some((l) => l.includes(p))),
    'the password appears in no log line',
  );
  cleanup();
  process.exit(0);
} catch (error) {
  fail(error);
}
