// Two copies of the real desktop program, each on its own Xvfb screen, one hosting and one viewing through
// the signalling test server. While a viewer watches, the host's window is in the viewer's picture: the
// password the host renews with each answer, and any "Yeni parola" gives meanwhile, must never be in the
// host's page then (text, attribute or hidden element), and must be shown again when the session ends.
// A viewer whose device stops sharing and starts again must not retry its spent password: that costs the
// device one of its five attempts.
// Usage (inside in_keyring_session.sh):
//   node --experimental-websocket session_password_e2e.mjs <nimbrolan> <nimbrolan-signaling-test-server> [SCREENSHOT_DIR]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  screenshotSchemes, sleep, startProgramPage, startSignalingServer, startXvfb, testRun, viewerTab, waitFor,
  waitForDisplay,
} from './cdp.mjs';

const [program, serverProgram, screenshots] = process.argv.slice(2);
const run = testRun(300_000);
const { children, check, fail } = run;

const MASK = '••••••';
const VIEWER_TEXT = {
  live: 'Canlı.',
  wrong: 'Hata. Parola yanlış.',
  left: 'Sunucuya bağlandı. Cihaz bekleniyor… Cihaz bağlantısı koptu.',
  passwordChanged: 'Hata. Cihazın parolası değişti. Cihazda görünen yeni parolayı girip yeniden bağlanın.',
  closed: 'Bağlantı kapalı.',
};

let viewerOutput = null;
try {
  const hostX = startXvfb();
  children.push(hostX.process);
  const viewerX = startXvfb();
  children.push(viewerX.process);
  await Promise.all([waitForDisplay(hostX.display), waitForDisplay(viewerX.display)]);
  const serverUrl = await startSignalingServer(run, serverProgram);

  const hostPage = await startProgramPage(run, program, hostX.display, {
    NIMBROLAN_AUTOSTART: 'host',
    NIMBROLAN_SERVER: serverUrl,
  });
  const hostOutput = run.output;
  const viewerPage = await startProgramPage(run, program, viewerX.display, {
    NIMBROLAN_AUTOSTART: 'none',
    NIMBROLAN_SERVER: serverUrl,
  });
  viewerOutput = run.output;
  run.output = hostOutput;

  // The host's page keeps every state of its document, as markup, and every host event with the number
  // of states the document had gone through when it arrived (the panel renders it afterwards).
  await hostPage.evaluate(`(() => {
    window.__snapshots = [document.documentElement.outerHTML];
    new MutationObserver(() => __snapshots.push(document.documentElement.outerHTML)).observe(document, {
      subtree: true, childList: true, characterData: true, attributes: true,
    });
    window.__events = [];
    return window.__nimbrolan.listen('host-status', (p) => __events.push({ ...p, at: __snapshots.length }))
      .then(() => true);
  })()`);
  const HOST = `document.querySelectorAll('.app > div')[0]`;
  const hostButton = (text) =>
    hostPage.evaluate(`(() => {
      const b = [...${HOST}.querySelectorAll('button')].find((b) => b.textContent === ${JSON.stringify(text)});
      if (!b || b.disabled) throw new Error('no enabled button ' + ${JSON.stringify(text)});
      b.click();
      return true;
    })()`);
  const passwordRow = () => hostPage.evaluate(`${HOST}.querySelectorAll('.credential .credential-value')[1]?.textContent ?? null`);
  const hostEvents = () => hostPage.evaluate('__events');
  const lastPassword = async () => (await hostEvents()).filter((e) => e.state === 'password').at(-1)?.detail;
  const shownPassword = (previous) =>
    waitFor('a password in the host panel', async () => {
      const text = await passwordRow();
      return text && text !== '…' && text !== MASK && text !== previous ? text : null;
    });
  const hostEventAfter = (state, from) =>
    waitFor(`the host's "${state}"`, async () => (await hostEvents()).slice(from).find((e) => e.state === state));

  const id = await waitFor('the device ID', () =>
    hostPage.evaluate(`${HOST}.querySelector('.credential .credential-value')?.textContent ?? null`),
  );
  let password = await shownPassword(null);

  const viewer = viewerTab(viewerPage);
  await viewer.open();
  await viewer.type(1, id);
  const connect = async (secret) => {
    await viewer.type(2, secret);
    await sleep(100);
    await viewerPage.evaluate(`${viewer.button('Bağlan')}.click(); true`);
  };
  const viewerShows = (text, ms = 30_000) =>
    waitFor(`the viewer's "${text}"`, async () => (await viewer.status()) === text, ms).catch(async (error) => {
      throw new Error(`${error.message}; it shows "${await viewer.status()}"`);
    });

  // A live session: from the host's "answered" until `end` is done and the host has reported `ending`.
  // Checks the page throughout and gives the password shown afterwards.
  const session = async (name, ending, during, end) => {
    const from = (await hostEvents()).length;
    await connect(password);
    await viewerShows(VIEWER_TEXT.live);
    const answered = await hostEventAfter('answered', from);
    // The host renews its password right after the answer.
    await hostEventAfter('password', from);
    await sleep(300);
    const secret = await lastPassword();
    check((await passwordRow()) === MASK, `${name}: while the viewer watches, the host shows the mask`);
    check(
      !(await hostPage.evaluate(`document.documentElement.outerHTML.includes(${JSON.stringify(secret)})`)),
      `${name}: the host's document does not hold the renewed password`,
    );
    await during();
    const mark = (await hostEvents()).length;
    await end();
    const ended = await hostEventAfter(ending, mark);
    const next = ending === 'stopped' ? null : await shownPassword(null);
    const events = await hostEvents();
    const secrets = [...new Set(events.filter((e) => e.state === 'password').map((e) => e.detail))];
    const states = await hostPage.evaluate(`__snapshots.slice(${answered.at}, ${ended.at})`);
    const leaked = secrets.filter((s) => states.some((h) => h.includes(s)));
    check(
      states.length > 0 && leaked.length === 0,
      `${name}: none of the ${states.length} states of the host's document while the viewer watched holds a password`,
    );
    if (next !== null) {
      check(next === (await lastPassword()), `${name}: "${ending}" shows the host's latest password again`);
    }
    return next;
  };

  // 1. The host sends the viewer away; "Yeni parola" during the session gives a password that stays hidden.
  password = await session(
    'the host\'s "Bağlantıyı kes"',
    'waiting',
    async () => {
      const before = await lastPassword();
      await hostButton('Yeni parola');
      await waitFor('the new password event', async () => (await lastPassword()) !== before);
      await sleep(300);
      check((await passwordRow()) === MASK, '"Yeni parola" during the session renews the password behind the mask');
      if (screenshots) {
        await screenshotSchemes(hostPage, screenshots, 'host-watched');
        // What the viewer sees of it: a decoded frame of its video.
        const frame = await viewerPage.evaluate(`(() => {
          const v = ${viewer.panel}.querySelector('video.screen');
          const c = document.createElement('canvas');
          c.width = v.videoWidth;
          c.height = v.videoHeight;
          c.getContext('2d').drawImage(v, 0, 0);
          return c.toDataURL('image/png').slice('data:image/png;base64,'.length);
        })()`);
        const file = join(screenshots, 'viewer-frame-of-watched-host.png');
        writeFileSync(file, Buffer.from(frame, 'base64'));
        console.log(`screenshot: ${file}`);
      }
    },
    () => hostButton('Bağlantıyı kes'),
  );

  // 2. The viewer leaves by itself.
  password = await session(
    'the viewer\'s "Bağlantıyı kes"',
    'waiting',
    async () => {},
    async () => {
      await viewerPage.evaluate(`${viewer.button('Bağlantıyı kes')}.click(); true`);
      await viewerShows(VIEWER_TEXT.closed);
    },
  );

  // 3. The host stops sharing while the viewer watches, and starts again: the waiting viewer learns that
  // its password is spent and does not try it.
  await session('"Durdur"', 'stopped', async () => {}, async () => {
    await hostButton('Durdur');
    await viewerShows(VIEWER_TEXT.left);
  });
  check(true, `after "Durdur" the viewer waits: "${VIEWER_TEXT.left}"`);
  const restart = (await hostEvents()).length;
  await hostButton('Paylaşımı başlat');
  await hostEventAfter('online', restart);
  password = await shownPassword(null);
  await viewerShows(VIEWER_TEXT.passwordChanged);
  check(true, `when the device is back, the viewer asks for the new password: "${VIEWER_TEXT.passwordChanged}"`);
  await hostEventAfter('waiting', restart);
  const seen = (await hostEvents()).slice(restart).map((e) => e.state).filter((s) => s !== 'password');
  check(
    JSON.stringify(seen) === '["online","viewer_joined","waiting"]',
    `the host saw the viewer come and go and nothing else (${seen.join(' ')})`,
  );

  // No attempt was spent: four wrong passwords, and the fifth attempt, the right one, still gets in.
  for (let i = 1; i <= 4; i++) {
    await connect(`wrong${i}`);
    await viewerShows(VIEWER_TEXT.wrong);
  }
  await connect(password);
  await viewerShows(VIEWER_TEXT.live);
  check(true, 'four wrong passwords later, the right one still goes "Canlı.": no attempt was spent');

  const outputs = [hostOutput, viewerOutput];
  const secrets = [...new Set((await hostEvents()).filter((e) => e.state === 'password').map((e) => e.detail))];
  check(
    !secrets.some((s) => outputs.some((o) => [...o.lines, ...o.errors].some((l) => l.includes(s)))),
    `none of the ${secrets.length} passwords appears in either program's output`,
  );
  run.cleanup();
  process.exit(0);
} catch (error) {
  if (viewerOutput) console.error('--- viewer standard output (tail) ---\n' + viewerOutput.lines.slice(-40).join('\n'));
  fail(error);
}
