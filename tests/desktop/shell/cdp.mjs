// The desktop program under Xvfb, driven through its DevTools endpoint: start-up, a CDP connection to its
// page, and small helpers. Needs node's WebSocket (node --experimental-websocket on node 20).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A display number nobody holds (the lock files in /tmp are shared between namespaces). Another test may
// start a server on the same number between the look and the start; then ours fails and the other one
// would answer on "our" display, so a server is taken as ours only once the lock file names its process.
const pauseSync = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
function lockOwner(n) {
  try {
    return Number(readFileSync(`/tmp/.X${n}-lock`, 'utf8').trim()) || null;
  } catch {
    return null;
  }
}

// A lock whose process is gone was left by a server that was killed; Xvfb takes such a number over.
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}
function held(n) {
  const owner = lockOwner(n);
  if (owner !== null) return alive(owner);
  return existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`);
}

export function startXvfb(size = '1280x800') {
  for (let n = 140 + Math.floor(Math.random() * 200); n < 600; n++) {
    if (held(n)) continue;
    // -noreset: without it the server starts afresh whenever its last client leaves, dropping what was
    // painted on the root window and holding up the next connection for the 80-110 ms it takes.
    const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'], { stdio: 'ignore' });
    for (let waited = 0; waited < 5000; waited += 10) {
      const owner = lockOwner(n);
      if (owner === xvfb.pid) return { display: `:${n}`, process: xvfb };
      if (owner !== null && alive(owner)) break;  // taken by another server meanwhile
      pauseSync(10);
    }
    xvfb.kill('SIGKILL');
  }
  throw new Error('no free display number');
}

export async function waitForDisplay(display, ms = 10_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (spawnSync('xdpyinfo', ['-display', display], { stdio: 'ignore' }).status === 0) return;
    await sleep(100);
  }
  throw new Error(`display ${display} did not come up`);
}

export const freePort = () => 20000 + Math.floor(Math.random() * 30000);

// Starts the program; its standard output is kept line by line.
export function startProgram(program, env) {
  const child = spawn(program, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  const errors = [];
  createInterface({ input: child.stderr }).on('line', (line) => errors.push(line));
  return { child, lines, errors };
}

export async function waitFor(what, predicate, ms = 20_000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// Connects to the first page target whose URL starts with `prefix`.
export async function connectPage(port, prefix, ms = 30_000) {
  const target = await waitFor(
    'the page on the DevTools endpoint',
    async () => {
      try {
        const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
        return list.find((t) => t.type === 'page' && t.url.startsWith(prefix));
      } catch {
        return null;
      }
    },
    ms,
    200,
  );
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('DevTools connection failed'));
  });
  let nextId = 1;
  const pending = new Map();
  const listeners = [];
  ws.onmessage = (message) => {
    const data = JSON.parse(message.data);
    if (data.id && pending.has(data.id)) {
      const { resolve, reject } = pending.get(data.id);
      pending.delete(data.id);
      if (data.error) reject(new Error(`${data.error.message}`));
      else resolve(data.result);
    } else if (data.method) {
      for (const l of listeners) l(data);
    }
  };
  const send = (method, params = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, method, params }));
    });
  // Evaluates an expression in the page (awaiting a promise) and returns its value.
  const evaluate = async (expression) => {
    const result = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) {
      throw new Error(`page threw: ${result.exceptionDetails.exception?.description ?? result.exceptionDetails.text}`);
    }
    return result.result.value;
  };
  return { send, evaluate, on: (l) => listeners.push(l), close: () => ws.close() };
}

// The top-level X window named `title`: its id, size and absolute position, from xwininfo.
export function findWindow(display, title) {
  const out = spawnSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8' }).stdout ?? '';
  for (const line of out.split('\n')) {
    // Only a window with a class of its own: Qt also names a 1x1 helper window after the application.
    const m = line.match(/^\s*(0x[0-9a-f]+) "([^"]*)": \("[^"]*" "[^"]*"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/);
    if (m && m[2] === title) {
      return { id: m[1], width: +m[3], height: +m[4], x: +m[7], y: +m[8] };
    }
  }
  return null;
}

export function windowHints(display, id) {
  return spawnSync('xprop', ['-display', display, '-id', id, 'WM_NORMAL_HINTS', 'WM_NAME', '_NET_WM_NAME'], {
    encoding: 'utf8',
  }).stdout;
}

// What a test run of the program keeps: the processes to end, the program's output to show when the run
// fails, and a deadline for the whole run.
export function testRun(timeoutMs) {
  const run = { children: [], output: null };
  run.cleanup = () => {
    for (const c of run.children.splice(0).reverse()) if (c.exitCode === null) c.kill('SIGKILL');
  };
  run.fail = (error) => {
    console.error(`FAIL: ${error.message}`);
    if (run.output) {
      console.error('--- program standard output (tail) ---\n' + run.output.lines.slice(-60).join('\n'));
      console.error('--- program standard error (tail) ---\n' + run.output.errors.slice(-30).join('\n'));
    }
    run.cleanup();
    process.exit(1);
  };
  run.check = (condition, message) => {
    if (!condition) throw new Error(message);
    console.log(`ok - ${message}`);
  };
  setTimeout(() => run.fail(new Error('timed out')), timeoutMs);
  return run;
}

// Starts the signalling test server on a free port of 127.0.0.1; resolves its address.
export async function startSignalingServer(run, serverProgram) {
  const port = freePort();
  const server = spawn(serverProgram, [String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
  run.children.push(server);
  await new Promise((resolve) => server.stdout.once('data', resolve));
  return `ws://127.0.0.1:${port}`;
}

// A screen of `size` for the run: a fresh Xvfb, answering, that ends with the run.
export async function startScreen(run, size) {
  const screen = startXvfb(size);
  run.children.push(screen.process);
  await waitForDisplay(screen.display);
  return screen;
}

// The program on a screen of its own beside the signalling test server, which it gets as its server
// (`env` over the test defaults): the screen, the server's address and port, the page, and the
// program's output (`run.output`).
export async function startProgramWithServer(run, program, serverProgram, env = {}, size) {
  const screen = await startScreen(run, size);
  const serverUrl = await startSignalingServer(run, serverProgram);
  const page = await startProgramPage(run, program, screen.display, { ...env, NIMBROLAN_SERVER: serverUrl });
  return { screen, serverUrl, signalPort: new URL(serverUrl).port, page, output: run.output };
}

// Starts the program on `display` with its DevTools endpoint open and `env` over the test defaults, and
// resolves its page once the page has rendered. The program's output is `run.output`.
export async function startProgramPage(run, program, display, env) {
  const debugPort = freePort();
  run.output = startProgram(program, {
    QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection',
    NIMBROLAN_LOG: 'info',
    ...env,
    DISPLAY: display,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    NO_COLOR: '1',
  });
  run.children.push(run.output.child);
  const page = await connectPage(debugPort, 'nimbrolan://app/');
  // The target shows up while its first document is still loading: ask again in the new one.
  await waitFor('the page to render', () => page.evaluate(`!!document.querySelector('.app')`).catch(() => false));
  return page;
}

// The viewer tab of a program's page (its panel is the second): the panel's expression, its status line,
// a button's expression by its text, typing into a field as a person would, and opening the tab.
export function viewerTab(page) {
  const panel = `document.querySelectorAll('.app > div')[1]`;
  return {
    panel,
    status: () => page.evaluate(`${panel}.querySelector('.status').textContent`),
    button: (text) => `[...${panel}.querySelectorAll('button')].find((b) => b.textContent === ${JSON.stringify(text)})`,
    type: (index, value) =>
      page.evaluate(`(() => {
        const input = ${panel}.querySelectorAll('.fields input')[${index}];
        input.value = ${JSON.stringify(value)};
        input.dispatchEvent(new Event('input', { bubbles: true }));
        return true;
      })()`),
    open: () =>
      page.evaluate(`[...document.querySelectorAll('.tabs button')].find((b) => b.textContent === 'Bağlan').click(); true`),
  };
}

// Screenshots of the page in the light and the dark scheme, as DIR/NAME-light.png and DIR/NAME-dark.png.
export async function screenshotSchemes(page, dir, name) {
  for (const scheme of ['light', 'dark']) {
    await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
    await sleep(500);
    const shot = await page.send('Page.captureScreenshot', { format: 'png' });
    const file = `${dir}/${name}-${scheme}.png`;
    writeFileSync(file, Buffer.from(shot.data, 'base64'));
    console.log(`screenshot: ${file}`);
  }
  await page.send('Emulation.setEmulatedMedia', { features: [] });
}
