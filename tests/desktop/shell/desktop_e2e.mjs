// The real desktop program under Xvfb, driven through its DevTools endpoint, hosting through the signalling
// test server with the development autostart. Checks the window, the content security policy, the asset
// table, that the page can neither move, resize or close its window nor navigate away, the host panel from
// "online" to "Paylaşım durduruldu.", and the "viewer stats" log line.
// Usage (inside in_keyring_session.sh):
//   node --experimental-websocket desktop_e2e.mjs <nimbrolan> <nimbrolan-signaling-test-server> [SCREENSHOT_DIR]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  findWindow, sleep, startProgramWithServer, testRun, waitFor, windowHints,
} from './cdp.mjs';

const [program, serverProgram, screenshots] = process.argv.slice(2);
const run = testRun(180_000);
const { check, cleanup, fail } = run;

try {
  const { screen: x, signalPort, page, output } = await startProgramWithServer(run, program, serverProgram, {
    NIMBROLAN_AUTOSTART: 'host',
  });

  // The window: title and sizes.
  const win = await waitFor('the window', () => findWindow(x.display, 'Nimbrolan'));
  check(win.width === 1100 && win.height === 720, `the window "Nimbrolan" is 1100x720 (${win.width}x${win.height})`);
  const hints = windowHints(x.display, win.id);
  check(/minimum size: 900 by 600/.test(hints), 'its minimum size is 900x600');
  check(!/maximum size/.test(hints), 'it has no maximum size');
  check((await page.evaluate('document.title')) === 'Nimbrolan', 'the page title is "Nimbrolan"');
  check(
    (await page.evaluate('[innerWidth, innerHeight].join("x")')) === '1100x720',
    'the page fills the 1100x720 window',
  );

  // The host panel, started by the autostart: the grouped device ID and the password.
  const id = await waitFor('the device ID', () =>
    page.evaluate(`document.querySelector('.credential .credential-value')?.textContent ?? null`),
  );
  check(/^[1-9]\d{2} \d{3} \d{3}$/.test(id), `the host panel shows the device ID "${id}"`);
  const password = await waitFor('the password', async () => {
    const text = await page.evaluate(`document.querySelectorAll('.credential .credential-value')[1]?.textContent`);
    return text && text !== '…' ? text : null;
  });
  check(/^\S{6}$/.test(password), 'the host panel shows a six-character password');
  check(
    (await page.evaluate(`document.querySelector('.status').textContent`)).startsWith('Paylaşıma hazır.'),
    'the status line says the host is ready',
  );

  // No tab of an idle program asks for animation frames (every frame asked for costs the engine a
  // composited frame, which kept an idle program at several % of a core, and at 36-47 % on the viewer
  // and Test tabs): the latency strips and the self-view's clock run only while a session or test is
  // being set up or live (selfview_e2e.mjs measures with them).
  const framesAskedFor = (tab) => page.evaluate(`new Promise((resolve) => {
    const asked = window.__framesAsked ??= { n: 0 };
    if (!window.__rafCounted) {
      window.__rafCounted = true;
      const original = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => { asked.n++; return original(callback); };
    }
    [...document.querySelectorAll('nav.tabs button')].find((b) => b.textContent === '${tab}').click();
    setTimeout(() => { asked.n = 0; setTimeout(() => resolve(asked.n), 1000); }, 300);
  })`);
  const hostTabFrames = await framesAskedFor('Ekranımı paylaş');
  const testTabFrames = await framesAskedFor('Test');
  const viewerTabFrames = await framesAskedFor('Bağlan');
  const backFrames = await framesAskedFor('Ekranımı paylaş');
  check(
    hostTabFrames === 0 && testTabFrames === 0 && viewerTabFrames === 0 && backFrames === 0,
    `animation frames asked for in a second: ${hostTabFrames} with the host tab shown, ${testTabFrames} with the Test tab, ${viewerTabFrames} with the Bağlan tab, ${backFrames} back on the host tab`,
  );

  // The policy: an inline script never runs; a fetch to another origin is refused; a WebSocket may go to
  // any ws: address.
  const violations = await page.evaluate(`new Promise((resolve) => {
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.body.appendChild(s);
    fetch('http://127.0.0.1:${signalPort}/').then(() => seen.push('fetch-succeeded'), () => seen.push('fetch-failed'));
    setTimeout(() => resolve({ seen, inlineRan: window.__inlineRan === true }), 1000);
  })`);
  check(
    !violations.inlineRan && violations.seen.some((d) => d.startsWith('script-src')),
    'the policy refuses an inline script',
  );
  check(
    violations.seen.includes('connect-src') && violations.seen.includes('fetch-failed'),
    'the policy refuses a fetch to another origin',
  );
  const socket = await page.evaluate(`new Promise((resolve) => {
    const ws = new WebSocket('ws://127.0.0.1:${signalPort}/view?device=1');
    ws.onopen = () => { ws.close(); resolve('open'); };
    ws.onerror = () => resolve('error');
  })`);
  check(socket === 'open', 'the policy lets a WebSocket reach a ws: address');
  const meta = await page.evaluate(
    `document.head.firstElementChild.getAttribute('http-equiv') + '|' + document.head.firstElementChild.content`,
  );
  check(
    /^Content-Security-Policy\|default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self';/.test(meta),
    'the policy is the first element of the head, with the bridge script hash',
  );

  // The asset table: the page's three paths resolve, nothing else does.
  const assets = await page.evaluate(`(async () => {
    const paths = ['/index.html', document.querySelector('script[src]').getAttribute('src'),
                   document.querySelector('link[rel=stylesheet]').getAttribute('href')];
    const misses = ['/', '/index.htm', '/INDEX.HTML', '/index.html/', '/assets/', '/assets/index.js',
                    '/favicon.ico', '/index.html.br', '/assets/' + paths[1].split('/').pop().toLowerCase()];
    // This engine's fetch() knows no custom scheme; XMLHttpRequest does.
    const get = (p) => new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open('GET', p);
      xhr.onload = () => resolve(xhr.status === 200 && xhr.responseText.length > 0 ? 'ok' : 'status ' + xhr.status);
      xhr.onerror = () => resolve('failed');
      xhr.send();
    });
    return { paths, hits: await Promise.all(paths.map(get)), misses: await Promise.all(misses.map(get)) };
  })()`);
  check(
    assets.paths[1].match(/^\/assets\/index-[A-Z0-9]{8}\.js$/) && assets.paths[2].match(/^\/assets\/index-[A-Z0-9]{8}\.css$/),
    `the page names its script and style sheet by content hash (${assets.paths.slice(1).join(', ')})`,
  );
  check(assets.hits.every((h) => h === 'ok'), `the three asset paths resolve (${assets.hits.join(', ')})`);
  check(assets.misses.every((h) => h !== 'ok'), `no other path resolves (${assets.misses.join(', ')})`);

  // The page cannot move, resize or close its window, open another, or reach a built-in operation it was
  // not given; it can read its window's inner position and scale factor.
  const refused = await page.evaluate(`(async () => {
    window.moveTo(300, 200);
    window.resizeTo(640, 480);
    const opened = window.open('nimbrolan://app/index.html');
    window.close();
    const tries = {};
    for (const op of ['window_set_position', 'window_set_size', 'window_close', 'window_hide', 'window_minimize']) {
      tries[op] = await window.__nimbrolan.invoke(op, { x: 0, y: 0 }).then(() => 'allowed', (e) => e);
    }
    const position = await window.__nimbrolan.invoke('window_inner_position');
    const scale = await window.__nimbrolan.invoke('window_scale_factor');
    return { opened: opened === null, tries, position, scale };
  })()`);
  await sleep(1000);
  const after = findWindow(x.display, 'Nimbrolan');
  check(
    after && after.width === 1100 && after.height === 720 && after.x === win.x && after.y === win.y,
    'window.moveTo, resizeTo and close leave the window where and as it was',
  );
  check(refused.opened, 'window.open opens no window');
  for (const [op, answer] of Object.entries(refused.tries)) {
    check(answer === `Command ${op} not found`, `"${op}" is refused (${answer})`);
  }
  check(
    refused.position.x === win.x && refused.position.y === win.y && refused.scale === 1,
    `the inner position and scale factor are readable (${JSON.stringify(refused.position)}, ${refused.scale})`,
  );
  check(output.child.exitCode === null, 'the program still runs');

  // Navigation away from the application is refused.
  await page.evaluate(`location.href = 'http://127.0.0.1:${signalPort}/'; true`);
  await sleep(1500);
  check(
    (await page.evaluate('location.href')) === 'nimbrolan://app/index.html' &&
      (await page.evaluate(`!!document.querySelector('.app')`)),
    'a navigation to another URL is refused and the page stays',
  );

  if (screenshots) {
    for (const scheme of ['light', 'dark']) {
      await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
      await sleep(300);
      const shot = await page.send('Page.captureScreenshot', { format: 'png' });
      const file = join(screenshots, `desktop-host-${scheme}.png`);
      writeFileSync(file, Buffer.from(shot.data, 'base64'));
      console.log(`screenshot: ${file}`);
    }
    await page.send('Emulation.setEmulatedMedia', { features: [] });
  }

  // "Durdur" stops hosting: the status says so and the credentials go.
  await page.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent === 'Durdur').click(); true`);
  await waitFor('the stopped status', () =>
    page.evaluate(`document.querySelector('.status').textContent === 'Paylaşım durduruldu.'`),
  );
  check(
    await page.evaluate(`!document.querySelector('.credentials') &&
      [...document.querySelectorAll('button')].find((b) => b.textContent === 'Paylaşımı başlat').disabled === false`),
    'after "Durdur" the panel shows "Paylaşım durduruldu.", hides the credentials and can start again',
  );

  // The "viewer stats" line, as the page's statistics would send it.
  await page.evaluate(`window.__nimbrolan.invoke('log_viewer_stats', { stats: {
    source: 'viewer', width: 1920, height: 1080, fps: 30, kbps: 3950, decodeMs: 2.14, jitterMs: 18,
    latencyMs: 42, latencyP95Ms: null, probe: 'not run' } })`);
  const line = await waitFor('the viewer stats line', () => output.lines.find((l) => l.includes('viewer stats')));
  check(
    /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO nimbrolan_desktop_lib: viewer stats source=viewer latency_ms="42" latency_p95_ms="-" probe=not run resolution=1920x1080 fps="30" mbps="3.95" decode_ms="2.1" jitter_ms="18"$/.test(
      line,
    ),
    `the "viewer stats" line: ${line}`,
  );
  check(
    output.lines.some((l) => /  WARN nimbrolan_desktop_lib::shell: navigation away from the application refused$/.test(l)),
    'the refused navigation is logged',
  );

  page.close();
  cleanup();
  console.log('PASS');
  process.exit(0);
} catch (error) {
  fail(error);
}
