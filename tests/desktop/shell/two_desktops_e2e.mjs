// Two copies of the real desktop program, each on its own Xvfb screen, one hosting and one viewing,
// through the signalling test server, driven only through their pages as a person would: clicks and
// typing. A small X client on the host's screen (x_probe) paints a known picture, records the input
// that arrives there, plays the machine's own keyboard and mouse, and tries grabs.
// Checks the picture in the viewer's decoded video; pointer, buttons, wheel and keys on the host's
// display; the input lock; "Yeni parola"; the lockout on both sides; the endings (the host's
// "Bağlantıyı kes", the viewer's, "Durdur", a viewer that falls silent and is then killed), each in the
// middle of a locked drag and each leaving no grab, no key or button down and no extra thread; the
// same device ID after the host program starts again.
// Usage (inside in_keyring_session.sh):
//   node --experimental-websocket two_desktops_e2e.mjs <nimbrolan> <nimbrolan-signaling-test-server> <x_probe>
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import {
  sleep, startProgramPage, startScreen, startSignalingServer, testRun, waitFor,
} from './cdp.mjs';

const [program, serverProgram, probeProgram] = process.argv.slice(2);
const run = testRun(420_000);
const { children, check, fail } = run;

// The X client on the host's display: one command, one JSON line back.
function startProbe(display) {
  const child = spawn(probeProgram, [], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  return (command) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(`${command}\n`);
    });
}

// The host's X state, as another client sees it: nothing held, nothing grabbed.
const BUTTON_MASK = 0x1f00;
async function hostIsClean(probe) {
  const state = await probe('state');
  const grab = await probe('grab');
  const grabbed = [grab.pointer, grab.keyboard, ...Object.values(grab.devices)].some((s) => s !== 0);
  return { clean: state.keys.length === 0 && (state.mask & BUTTON_MASK) === 0 && !grabbed, state, grab };
}

// The host program's threads by name. The web engine's own worker pools ("ThreadPool...") come and
// go as it pleases and are left out; GStreamer's clock thread is started once, by the first session,
// and stays for the life of the process.
const ENGINE_POOL = /^ThreadPool/;
const ONCE_PER_PROCESS = new Set(['GstSystemClock']);
function threadNames(pid) {
  const names = new Map();
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let name = '?';
    try {
      name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
    } catch {
      continue;  // the thread ended meanwhile
    }
    if (!ENGINE_POOL.test(name)) names.set(name, (names.get(name) ?? 0) + 1);
  }
  return names;
}
// The threads `now` has beyond `before`, by name.
function extraThreads(before, now) {
  const extra = [];
  for (const [name, n] of now) {
    const more = n - (before.get(name) ?? 0);
    if (more > 0 && !(ONCE_PER_PROCESS.has(name) && !before.has(name) && n === 1)) extra.push(`${more} x ${name}`);
  }
  return extra;
}
const total = (names) => [...names.values()].reduce((a, b) => a + b, 0);

// One program's page: its panels, found by their place in the app, and a person's clicks and typing.
function person(cdpPage) {
  // CDP errors name the method that failed.
  const page = {
    ...cdpPage,
    send: (method, params) =>
      cdpPage.send(method, params).catch((error) => {
        throw new Error(`${method} ${JSON.stringify(params)}: ${error.message}`);
      }),
  };
  const panel = (index) => `document.querySelectorAll('.app > div')[${index}]`;
  const button = (index, text) =>
    `[...${panel(index)}.querySelectorAll('button')].find((b) => b.textContent === ${JSON.stringify(text)})`;
  const mouse = (type, x, y, extra = {}) => page.send('Input.dispatchMouseEvent', { type, x, y, ...extra });
  const centre = async (element) => {
    const box = await page.evaluate(`(() => {
      const e = ${element};
      if (!e) return null;
      e.scrollIntoView({ block: 'center' });
      const r = e.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, disabled: !!e.disabled };
    })()`);
    if (!box) throw new Error(`nothing to click: ${element}`);
    return box;
  };
  const clickAt = async (x, y, button = 'left') => {
    const buttons = { left: 1, right: 2, middle: 4 }[button];
    await mouse('mouseMoved', x, y);
    await mouse('mousePressed', x, y, { button, buttons, clickCount: 1 });
    await mouse('mouseReleased', x, y, { button, buttons: 0, clickCount: 1 });
  };
  const click = async (element) => {
    const box = await centre(element);
    if (box.disabled) throw new Error(`the element to click is disabled: ${element}`);
    await clickAt(box.x, box.y);
  };
  const text = (element) => page.evaluate(`${element}?.textContent ?? null`);
  return {
    page,
    panel,
    button,
    mouse,
    click,
    clickAt,
    text,
    clickButton: (index, label) => click(button(index, label)),
    // Clicks into the field, selects what it holds and types over it.
    async type(index, field, value) {
      const input = `${panel(index)}.querySelectorAll('.fields input')[${field}]`;
      await click(input);
      await page.evaluate(`${input}.select(); true`);
      await page.send('Input.insertText', { text: value });
    },
    key: (type, k) =>
      page.send('Input.dispatchKeyEvent', {
        type,
        code: k.code,
        key: k.key,
        windowsVirtualKeyCode: k.vk,
        ...(type === 'keyDown' && k.text ? { text: k.text } : {}),
        ...(k.modifiers ? { modifiers: k.modifiers } : {}),
      }),
    status: (index) => text(`${panel(index)}.querySelector('.status')`),
    // Every text the status line of panel `index` shows from now on, kept in the page.
    watchStatus: (index) =>
      page.evaluate(`(() => {
        const p = ${panel(index)}.querySelector('.status');
        const seen = (window.__statusSeen = [p.textContent]);
        new MutationObserver(() => seen.push(p.textContent)).observe(p, { subtree: true, childList: true, characterData: true });
        return true;
      })()`),
    statusMark: () => page.evaluate(`window.__statusSeen.length`),
    // Waits until the status line has shown `wanted` at some time after `mark`.
    async waitStatus(wanted, mark, ms = 30_000) {
      let seen = [];
      try {
        await waitFor(`"${wanted}"`, async () => {
          seen = await page.evaluate(`window.__statusSeen.slice(${mark})`);
          return seen.includes(wanted);
        }, ms);
      } catch (error) {
        throw new Error(`${error.message}; the status showed ${JSON.stringify(seen)}`);
      }
    },
  };
}

// The viewer's video element: its box on the page and the client point of a host pixel.
const VIDEO = `document.querySelectorAll('.app > div')[1].querySelector('video.screen')`;
async function videoGeometry(page) {
  return page.evaluate(`(() => {
    const v = ${VIDEO};
    v.scrollIntoView({ block: 'end' });
    const r = v.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, vw: v.videoWidth, vh: v.videoHeight,
             viewport: innerHeight };
  })()`);
}
function pointOf(g, x, y) {
  const scale = Math.min(g.width / g.vw, g.height / g.vh);
  const shownW = g.vw * scale;
  const shownH = g.vh * scale;
  return {
    x: g.left + (g.width - shownW) / 2 + ((x + 0.5) / g.vw) * shownW,
    y: g.top + (g.height - shownH) / 2 + ((y + 0.5) / g.vh) * shownH,
  };
}

const HOST_SCREEN = { width: 1280, height: 800 };
// The probe's picture on the host's screen: four quadrants, colours as x_probe paints them.
const PICTURE = { x: 640, y: 360, width: 560, height: 400 };
const QUADRANT_COLOURS = [
  [0xdc, 0x28, 0x28],
  [0x28, 0xc8, 0x3c],
  [0x28, 0x3c, 0xdc],
  [0xe6, 0xd2, 0x28],
];

const HOST_TEXT = {
  ready: 'Paylaşıma hazır. Bağlanacak kişiye aşağıdaki ID\'yi ve parolayı verin.',
  waiting: 'Paylaşıma hazır. İzleyicinin bağlanması bekleniyor…',
  joined: "Biri bu ID'ye bağlandı; parola doğrulanıyor…",
  lockedOut: 'Çok fazla hatalı deneme yapıldı. Yeni denemeler bir süre reddedilecek; parola yenilendi.',
  answered: 'Ekranınız paylaşılıyor. Parola bir sonraki bağlantı için yenilendi.',
  stopped: 'Paylaşım durduruldu.',
};
const VIEWER_TEXT = {
  live: 'Canlı.',
  wrong: 'Hata. Parola yanlış.',
  tooMany: 'Hata. Çok fazla hatalı deneme yapıldı. Birkaç dakika sonra, cihazdaki yeni parolayla tekrar deneyin.',
  hostHungUp: 'Hata. Cihaz bağlantıyı kapattı: disconnected by the device',
  closed: 'Bağlantı kapalı.',
  offline: 'Hata. Cihaz çevrim dışı ya da bu ID ile kayıtlı bir cihaz yok.',
};

let viewerLog = null;
try {
  const [hostX, viewerX] = await Promise.all([
    startScreen(run, `${HOST_SCREEN.width}x${HOST_SCREEN.height}`),
    startScreen(run, '1280x800'),
  ]);
  const serverUrl = await startSignalingServer(run, serverProgram);

  // Both programs get the server as their default; neither starts a tab by itself.
  const env = { NIMBROLAN_AUTOSTART: 'none', NIMBROLAN_SERVER: serverUrl };
  const startHost = async () => {
    const page = await startProgramPage(run, program, hostX.display, env);
    const ui = person(page);
    await ui.watchStatus(0);
    return { output: run.output, pid: run.output.child.pid, ui };
  };
  let host = await startHost();
  const firstHostOutput = host.output;
  const viewerPage = await startProgramPage(run, program, viewerX.display, env);
  const viewerOutput = run.output;
  const viewer = person(viewerPage);
  await viewer.watchStatus(1);
  run.output = host.output;
  viewerLog = viewerOutput;

  const probe = startProbe(hostX.display);
  await probe(`window ${PICTURE.x} ${PICTURE.y} ${PICTURE.width} ${PICTURE.height}`);

  // Status lines: `marks()` before an action, then wait for what it makes either side show.
  const marks = async () => ({ host: await host.ui.statusMark(), viewer: await viewer.statusMark() });
  const hostShows = (text, mark, ms) => host.ui.waitStatus(text, mark.host, ms);
  const viewerShows = (text, mark, ms) => viewer.waitStatus(text, mark.viewer, ms);

  // The host: allow the lock, start sharing, read the ID and the password off the page.
  const startSharing = async () => {
    await host.ui.click(`${host.ui.panel(0)}.querySelector('label.check input')`);
    check(
      await host.ui.page.evaluate(`${host.ui.panel(0)}.querySelector('label.check input').checked`),
      'the host allows the viewer to lock its input',
    );
    const m = await marks();
    await host.ui.clickButton(0, 'Paylaşımı başlat');
    await hostShows(HOST_TEXT.ready, m);
    return waitFor('the device ID', () => host.ui.text(`${host.ui.panel(0)}.querySelector('.credential .credential-value')`));
  };
  const hostPassword = (previous) =>
    waitFor('a new password', async () => {
      const text = await host.ui.text(`${host.ui.panel(0)}.querySelectorAll('.credential .credential-value')[1]`);
      return text && text !== '…' && text !== previous ? text : null;
    });

  const deviceId = await startSharing();
  check(/^[1-9]\d{2} \d{3} \d{3}$/.test(deviceId), `the host shows its device ID ${deviceId}`);
  let password = await hostPassword(null);
  await sleep(1000);
  let baseline = threadNames(host.pid);

  // The viewer: its tab, the ID as the host shows it, the password.
  await viewer.click(`[...document.querySelectorAll('.tabs button')].find((b) => b.textContent === 'Bağlan')`);
  await viewer.type(1, 1, deviceId);
  const connect = async (secret) => {
    await viewer.type(1, 2, secret);
    const m = await marks();
    await viewer.clickButton(1, 'Bağlan');
    return m;
  };
  const connectLive = async (secret) => {
    const m = await connect(secret);
    await viewerShows(VIEWER_TEXT.live, m);
    await hostShows(HOST_TEXT.answered, m);
  };

  // "Yeni parola": the old password is refused, the new one lets the viewer in.
  await host.ui.clickButton(0, 'Yeni parola');
  const renewed = await hostPassword(password);
  check(renewed !== password, '"Yeni parola" shows a new password');
  // The viewer finds the host's proof wrong and leaves before it sends its own: the host sees a viewer
  // come and go.
  const wrongPassword = async (secret) => {
    const mark = await connect(secret);
    await viewerShows(VIEWER_TEXT.wrong, mark);
    await hostShows(HOST_TEXT.joined, mark);
    await hostShows(HOST_TEXT.waiting, mark);
  };
  await wrongPassword(password);
  check(true, `the old password is refused: "${VIEWER_TEXT.wrong}"; the host saw the viewer come and go`);
  password = renewed;
  await connectLive(password);
  check(true, 'the new password goes "Canlı." and the host says it shares its screen');

  // The picture: the probe's four quadrants in the viewer's decoded frames.
  const samples = await waitFor(
    "the host's picture in the viewer's video",
    async () => {
      const got = await viewerPage.evaluate(`(() => {
        const v = ${VIDEO};
        if (!v.videoWidth) return null;
        const c = document.createElement('canvas');
        c.width = v.videoWidth;
        c.height = v.videoHeight;
        const g = c.getContext('2d', { willReadFrequently: true });
        g.drawImage(v, 0, 0);
        const at = (x, y) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
        const p = ${JSON.stringify(PICTURE)};
        return { size: c.width + 'x' + c.height, quadrants: [0, 1, 2, 3].map((i) =>
          at(p.x + (i % 2) * p.width / 2 + p.width / 4, p.y + Math.floor(i / 2) * p.height / 2 + p.height / 4)) };
      })()`);
      if (!got) return null;
      const near = got.quadrants.every((rgb, i) => rgb.every((v, k) => Math.abs(v - QUADRANT_COLOURS[i][k]) <= 40));
      return near ? got : null;
    },
    20_000,
    250,
  );
  check(samples.size === `${HOST_SCREEN.width}x${HOST_SCREEN.height}`, `the viewer decodes the host's ${samples.size} screen`);
  check(true, `the probe's four colours show where they are on the host (${JSON.stringify(samples.quadrants)})`);

  // Where a host pixel is on the viewer's page, with the video scrolled into view.
  const videoPoint = async (x, y) => {
    // "Canlı." comes with the connection; the picture's size with the first decoded frame.
    const g = await waitFor('a decoded frame', async () => {
      const geometry = await videoGeometry(viewerPage);
      return geometry.vw > 0 ? geometry : null;
    });
    const p = pointOf(g, x, y);
    if (p.y > g.viewport) throw new Error(`host point ${x},${y} is below the viewer's window`);
    return p;
  };

  // Pointer moves: each lands on the host pixel it points at.
  const probePoints = [
    [PICTURE.x + 20, PICTURE.y + 20],
    [PICTURE.x + 300, PICTURE.y + 150],
    [PICTURE.x + 500, PICTURE.y + 330],
    [100, 100],
    [PICTURE.x + 200, PICTURE.y + 200],
  ];
  for (const [x, y] of probePoints) {
    const p = await videoPoint(x, y);
    await viewer.mouse('mouseMoved', p.x, p.y);
    const landed = await waitFor(
      `the host pointer at ${x},${y}`,
      async () => {
        const s = await probe('state');
        return Math.abs(s.x - x) <= 2 && Math.abs(s.y - y) <= 2 ? s : null;
      },
      5000,
      50,
    );
    check(true, `a pointer move over the video to host ${x},${y} lands at ${landed.x},${landed.y}`);
  }
  const moved = (await probe('events')).filter((e) => e.t === 'motion');
  check(moved.length > 0, `the probe window saw ${moved.length} motion events`);

  // Buttons: a click of each maps to the X button, pressed and released where the pointer is.
  const HERE = [PICTURE.x + 200, PICTURE.y + 200];
  const here = async () => videoPoint(...HERE);
  for (const [name, number] of [['left', 1], ['middle', 2], ['right', 3]]) {
    const p = await here();
    await viewer.clickAt(p.x, p.y, name);
    let seen = [];
    await waitFor(`the ${name} button on the host`, async () => {
      seen = seen.concat((await probe('events')).filter((e) => e.t === 'button'));
      return seen.length >= 2;
    }, 5000);
    const ok = seen.length === 2 && seen.every((e) => e.button === number) && seen[0].press && !seen[1].press &&
      Math.abs(seen[0].x - HERE[0]) <= 2 && Math.abs(seen[0].y - HERE[1]) <= 2;
    check(ok, `a ${name} click arrives as X button ${number} pressed and released there (${JSON.stringify(seen)})`);
  }

  // The wheel: whole steps, each one click of the X wheel button of its direction.
  const wheelCases = [
    { deltaX: 0, deltaY: 100, button: 5, clicks: 1 },
    { deltaX: 0, deltaY: -100, button: 4, clicks: 1 },
    { deltaX: 0, deltaY: 250, button: 5, clicks: 3 },
    { deltaX: 100, deltaY: 0, button: 7, clicks: 1 },
    { deltaX: -30, deltaY: 0, button: 6, clicks: 1 },
  ];
  for (const w of wheelCases) {
    const p = await here();
    await viewer.mouse('mouseWheel', p.x, p.y, { deltaX: w.deltaX, deltaY: w.deltaY });
    let seen = [];
    await waitFor(`the wheel ${w.deltaX},${w.deltaY} on the host`, async () => {
      seen = seen.concat((await probe('events')).filter((e) => e.t === 'button'));
      return seen.length >= 2 * w.clicks;
    }, 5000);
    await sleep(200);
    seen = seen.concat((await probe('events')).filter((e) => e.t === 'button'));
    check(
      seen.length === 2 * w.clicks && seen.every((e, i) => e.button === w.button && e.press === (i % 2 === 0)),
      `a wheel of ${w.deltaX},${w.deltaY} gives ${w.clicks} click(s) of X button ${w.button} (${seen.length} events)`,
    );
  }

  // Keys: the video has the keyboard focus since the clicks; each key arrives pressed and released.
  const KEYS = {
    KeyA: { code: 'KeyA', key: 'a', vk: 65, text: 'a' },
    Digit5: { code: 'Digit5', key: '5', vk: 53, text: '5' },
    Enter: { code: 'Enter', key: 'Enter', vk: 13, text: '\r' },
    Space: { code: 'Space', key: ' ', vk: 32, text: ' ' },
    Tab: { code: 'Tab', key: 'Tab', vk: 9 },
    ArrowLeft: { code: 'ArrowLeft', key: 'ArrowLeft', vk: 37 },
    Backspace: { code: 'Backspace', key: 'Backspace', vk: 8 },
    F2: { code: 'F2', key: 'F2', vk: 113 },
    Minus: { code: 'Minus', key: '-', vk: 189, text: '-' },
    ShiftLeft: { code: 'ShiftLeft', key: 'Shift', vk: 16, modifiers: 8 },
    KeyB: { code: 'KeyB', key: 'B', vk: 66, text: 'B', modifiers: 8 },
    KeyC: { code: 'KeyC', key: 'c', vk: 67, text: 'c' },
    KeyX: { code: 'KeyX', key: 'X', vk: 88, text: 'X', modifiers: 8 },
  };
  await probe('focus');
  const keyStrokes = (events) => events.filter((e) => e.t === 'key').map((e) => `${e.press ? '+' : '-'}${e.key}`);
  const typeOnViewer = async (codes) => {
    for (const c of codes) {
      await viewer.key('keyDown', KEYS[c]);
      await viewer.key('keyUp', KEYS[c]);
    }
  };
  const keysArrive = async (what, expected) => {
    let seen = [];
    try {
      await waitFor(what, async () => {
        seen = seen.concat(keyStrokes(await probe('events')));
        return seen.length >= expected.length;
      }, 5000);
    } catch (error) {
      throw new Error(`${error.message}: ${seen.join(' ')}`);
    }
    await sleep(200);
    seen = seen.concat(keyStrokes(await probe('events')));
    check(seen.join(' ') === expected.join(' '), `${what}: ${seen.join(' ')}`);
  };
  const keyTable = [
    ['KeyA', 'a'], ['Digit5', '5'], ['Enter', 'Return'], ['Space', 'space'], ['Tab', 'Tab'],
    ['ArrowLeft', 'Left'], ['Backspace', 'BackSpace'], ['F2', 'F2'], ['Minus', 'minus'],
  ];
  await typeOnViewer(keyTable.map(([code]) => code));
  await keysArrive("the viewer's keys arrive on the host", keyTable.flatMap(([, sym]) => [`+${sym}`, `-${sym}`]));
  // Shift held around a letter.
  await viewer.key('keyDown', KEYS.ShiftLeft);
  await typeOnViewer(['KeyB']);
  await viewer.key('keyUp', { ...KEYS.ShiftLeft, modifiers: 0 });
  await keysArrive('Shift held around B', ['+Shift_L', '+b', '-b', '-Shift_L']);

  // Local input, as the host's own keyboard and mouse make it, reaching the host's windows.
  const localArrives = async () => {
    await probe('focus');
    await probe('local key l');
    await probe('local button 1');
    await sleep(300);
    const events = await probe('events');
    return events.some((e) => e.t === 'key' && e.key === 'l') && events.some((e) => e.t === 'button');
  };
  check(await localArrives(), "before the lock, the host's own keyboard and mouse work");

  // The lock: local input is swallowed and the devices are held, while the viewer's input still arrives.
  const lockButton = (label) => viewer.clickButton(1, label);
  const logCount = (text) => host.output.lines.filter((l) => l.includes(text)).length;
  const blockedBefore = logCount('local input blocked for the remote session');
  const restoredBefore = logCount('local input restored');
  await lockButton('Karşı tarafın girişini kilitle');
  await waitFor('the host to block its input', () => logCount('local input blocked for the remote session') > blockedBefore);
  check(
    (await viewer.text(viewer.button(1, 'Karşı tarafın girişi kilitli'))) !== null,
    'the lock button reads "Karşı tarafın girişi kilitli"',
  );
  check(!(await localArrives()), "while locked, the host's own keyboard and mouse reach no window");
  const lockedGrab = await probe('grab');
  check(
    Object.values(lockedGrab.devices).every((s) => s === 1),
    `while locked, no other client can grab the host's input devices (${JSON.stringify(lockedGrab.devices)})`,
  );
  // The lock button took the focus from the video: a click on the video gives it back.
  let p = await here();
  await viewer.clickAt(p.x, p.y);
  await probe('events');
  await typeOnViewer(['KeyC']);
  await keysArrive("while locked, the viewer's keys still arrive", ['+c', '-c']);
  await lockButton('Karşı tarafın girişi kilitli');
  await waitFor('the host to restore its input', () => logCount('local input restored') > restoredBefore);
  check(await localArrives(), "unlocked, the host's own keyboard and mouse work again");
  check((await hostIsClean(probe)).clean, 'unlocked, every grab succeeds again');

  // Locks the host and holds Shift, a key and the left button on the viewer, as a person in the
  // middle of a drag would be when the connection ends.
  const holdEverything = async () => {
    await lockButton('Karşı tarafın girişini kilitle');
    await waitFor('the lock', async () => (await probe('grab')).devices['Xvfb keyboard'] === 1);
    const at = await here();
    await viewer.clickAt(at.x, at.y);
    await probe('focus');
    await viewer.key('keyDown', KEYS.ShiftLeft);
    await viewer.key('keyDown', KEYS.KeyX);
    await viewer.mouse('mousePressed', at.x, at.y, { button: 'left', buttons: 1, clickCount: 1 });
    const held = await waitFor('keys and the button held on the host', async () => {
      const s = await probe('state');
      return s.keys.length >= 2 && (s.mask & 0x100) !== 0 ? s : null;
    }, 5000);
    check(true, `the host holds ${held.keys.length} keys and button 1 for the viewer, locked`);
    return at;
  };
  // The viewer's page lets go too (its capture is gone by then, so nothing is sent).
  const letGoOnViewer = async (at) => {
    await viewer.key('keyUp', KEYS.KeyX);
    await viewer.key('keyUp', { ...KEYS.ShiftLeft, modifiers: 0 });
    await viewer.mouse('mouseReleased', at.x, at.y, { button: 'left', buttons: 0, clickCount: 1 });
  };
  // After an ending: nothing held, nothing grabbed, no key repeating, no thread left over.
  // `sessionGone` false: the host still holds the session (and its threads) until the server says so.
  const nothingLeft = async (ending, ms = 10_000, sessionGone = true) => {
    let last = null;
    try {
      await waitFor(`a clean host display after ${ending}`, async () => (last = await hostIsClean(probe)).clean, ms, 200);
    } catch (error) {
      throw new Error(`${error.message}: ${JSON.stringify(last)}`);
    }
    check(true, `after ${ending}: no key or button down and every grab succeeds on the host`);
    await probe('events');
    await sleep(1500);
    const repeated = keyStrokes(await probe('events')).filter((k) => k.startsWith('+'));
    check(repeated.length === 0, `after ${ending}: no key goes on repeating (${repeated.join(' ')})`);
    if (!sessionGone) return;
    let extra = [];
    try {
      await waitFor(`the host's threads after ${ending}`, () => (extra = extraThreads(baseline, threadNames(host.pid))).length === 0, 15_000, 250);
    } catch (error) {
      throw new Error(`${error.message}: ${extra.join(', ')} more than before the viewer`);
    }
    check(true, `after ${ending}: the host program runs no thread more than before (${total(threadNames(host.pid))} outside the engine's pools)`);
  };

  // Ending 1: the host's "Bağlantıyı kes", in the middle of a locked drag.
  let at = await holdEverything();
  let m = null;
  m = await marks();
  await host.ui.clickButton(0, 'Bağlantıyı kes');
  await viewerShows(VIEWER_TEXT.hostHungUp, m);
  check(true, `the host's "Bağlantıyı kes" ends the viewer with "${VIEWER_TEXT.hostHungUp}"`);
  await letGoOnViewer(at);
  await hostShows(HOST_TEXT.waiting, m);
  await nothingLeft('the host\'s "Bağlantıyı kes"');

  // Ending 2: the viewer's own "Bağlantıyı kes", locked and holding.
  password = await hostPassword(password);
  await connectLive(password);
  at = await holdEverything();
  m = await marks();
  await viewer.clickButton(1, 'Bağlantıyı kes');
  await viewerShows(VIEWER_TEXT.closed, m);
  await letGoOnViewer(at);
  await hostShows(HOST_TEXT.waiting, m);
  await nothingLeft('the viewer\'s "Bağlantıyı kes"');

  // Five wrong passwords, then the lockout on both sides; while it lasts even the host's new password
  // is refused.
  password = await hostPassword(password);
  for (let i = 1; i <= 5; i++) await wrongPassword(`wrong${i}`);
  check(true, `five wrong passwords each show "${VIEWER_TEXT.wrong}"`);
  m = await connect(password);
  await viewerShows(VIEWER_TEXT.tooMany, m);
  check(true, `the sixth attempt, with the right password, shows "${VIEWER_TEXT.tooMany}"`);
  await hostShows(HOST_TEXT.lockedOut, m);
  check(true, `the host shows "${HOST_TEXT.lockedOut}"`);
  const afterLockout = await hostPassword(password);
  check(afterLockout !== password, 'the lockout renews the password');
  m = await connect(afterLockout);
  await viewerShows(VIEWER_TEXT.tooMany, m);
  check(true, 'during the lockout the renewed password is refused too');

  // "Durdur" ends hosting: the viewer finds the device offline.
  m = await marks();
  await host.ui.clickButton(0, 'Durdur');
  await hostShows(HOST_TEXT.stopped, m);
  check(
    (await host.ui.page.evaluate(`!${host.ui.panel(0)}.querySelector('.credentials')`)) &&
      (await host.ui.page.evaluate(`${host.ui.button(0, 'Paylaşımı başlat')}.disabled === false`)),
    '"Durdur" shows "Paylaşım durduruldu.", hides the ID and the password and enables the start again',
  );
  m = await connect(afterLockout);
  await viewerShows(VIEWER_TEXT.offline, m);
  check(true, `after "Durdur" the viewer reads "${VIEWER_TEXT.offline}"`);
  await nothingLeft('"Durdur"');

  // The host program starts again: the same device ID, from the keyring.
  host.output.child.kill('SIGTERM');
  await waitFor('the host program to end', () => host.output.child.exitCode !== null || host.output.child.signalCode !== null);
  host = await startHost();
  run.output = host.output;
  const sameId = await startSharing();
  check(sameId === deviceId, `after a restart the host has the same device ID (${sameId})`);
  password = await hostPassword(null);
  await sleep(1000);
  baseline = threadNames(host.pid);

  // Ending 3: the viewer falls silent while it holds keys, a button and the lock (its program is
  // stopped: no media, no signalling, no word); the host gives up on it by itself. Then the stopped
  // program is killed, which the server passes on.
  await connectLive(password);
  await holdEverything();
  const silentAt = Date.now();
  viewerOutput.child.kill('SIGSTOP');
  await nothingLeft('the viewer fell silent', 30_000, false);
  check(true, `the host let go of the silent viewer's input and lock after ${((Date.now() - silentAt) / 1000).toFixed(1)} s`);
  m = { host: await host.ui.statusMark() };  // the stopped viewer's page answers nothing
  viewerOutput.child.kill('SIGKILL');
  await hostShows(HOST_TEXT.waiting, m, 30_000);
  check(true, 'the host hears that the stopped viewer is gone and waits again');
  await nothingLeft('the viewer vanished');

  const secrets = [renewed, afterLockout, password];
  const outputs = [firstHostOutput, host.output, viewerOutput];
  check(
    !secrets.some((s) => outputs.some((o) => [...o.lines, ...o.errors].some((l) => l.includes(s)))),
    "no password appears in either program's output",
  );
  run.cleanup();
  process.exit(0);
} catch (error) {
  if (viewerLog) console.error('--- viewer standard output (tail) ---\n' + viewerLog.lines.slice(-40).join('\n'));
  fail(error);
}
