// The README's run command on a built tree (scripts/run.sh, which scripts/start.sh ends with), both ways a
// newcomer meets it:
//   display    with DISPLAY set: the signalling test server on 127.0.0.1:8080 (or --port) answers, the page's
//              server fields show it and no tab starts; the server ends with the program, on Ctrl-C too; a
//              signalling server already on the port is used and left running; anything else there, an
//              unreachable display and bad options are refused with a message, and nothing starts.
//   headless   without DISPLAY: the self-view test on a private Xvfb that needs its cookie prints latency
//              lines with a measured latency and ends after --seconds with 0, or at Ctrl-C; a run that measures
//              nothing ends 1 with a message. Nothing the run started is left afterwards.
// Usage: node --experimental-websocket run_script_e2e.mjs display|headless <run.sh> <build dir>
//        (in the loopback-only namespace; the display mode wants one of its own, as it takes port 8080)
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { connect, createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { connectPage, freePort, sleep, startScreen, testRun, waitFor } from './cdp.mjs';

const [mode, script, buildDir] = process.argv.slice(2);
const run = testRun(mode === 'display' ? 280_000 : 340_000);
const { children, check } = run;
const serverProgram = `${buildDir}/tests/support/nimbrolan-signaling-test-server`;
const ENGINE_FLAGS = '--allow-loopback-in-peer-connection';

// /proc/<pid>/stat: the fields after the command name, which may itself hold blanks and parentheses.
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const comm = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
    const [, ppid, , session] = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { pid: Number(pid), comm, ppid: Number(ppid), session: Number(session) };
  } catch {
    return null;
  }
}
const processes = () => readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(stat).filter(Boolean);

// Starts run.sh in a session of its own, so that everything it starts can be found by that session (and a
// Ctrl-C sent to its process group, as a terminal does).
function startRun(args, env = {}) {
  const fullEnv = { ...process.env, NIMBROLAN_BUILD_DIR: buildDir, NO_COLOR: '1', ...env };
  for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
  const child = spawn('bash', [script, ...args], { env: fullEnv, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  // On a failure, the run's whole process group goes: run.sh and all it started, even after run.sh has ended.
  const group = {
    exitCode: null,
    kill: () => {
      for (const p of processes().filter((q) => q.session === child.pid)) {
        try {
          process.kill(p.pid, 'SIGKILL');
        } catch {}
      }
    },
  };
  children.push(group);
  const r = { child, sid: child.pid, started: Date.now(), out: [], err: [], exit: null };
  createInterface({ input: child.stdout }).on('line', (l) => r.out.push(l));
  createInterface({ input: child.stderr }).on('line', (l) => r.err.push(l));
  r.ended = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      r.exit = { code, signal, at: Date.now() };
      resolve(r.exit);
    }),
  );
  run.output = { lines: r.out, errors: r.err };
  return r;
}

const left = (r) => processes().filter((p) => p.session === r.sid);
async function checkNothingLeft(r, what) {
  // The engine's helper processes go a moment after the program.
  const end = Date.now() + 5_000;
  while (left(r).length && Date.now() < end) await sleep(100);
  const rest = left(r);
  check(rest.length === 0, `${what}: nothing the run started is left${rest.length ? `: ${rest.map((p) => `${p.pid} ${p.comm}`)}` : ''}`);
}

async function endedWithin(r, ms, what) {
  const exit = await Promise.race([r.ended, sleep(ms).then(() => null)]);
  if (!exit) throw new Error(`${what}: the run did not end within ${ms / 1000} s`);
  return exit;
}

// The test server's challenge on the device endpoint, or null when nothing answers.
async function challenge(port) {
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/device`);
    const message = await Promise.race([
      new Promise((resolve, reject) => {
        ws.onmessage = (m) => resolve(JSON.parse(m.data));
        ws.onerror = () => reject(new Error('no connection'));
      }),
      sleep(5_000).then(() => null),
    ]);
    ws.close();
    return message?.type === 'challenge' ? message : null;
  } catch {
    return null;
  }
}

const refused = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.on('error', (e) => resolve(e.code === 'ECONNREFUSED'));
  });

const programOf = (r) => waitFor('the program under the run', () => processes().find((p) => p.ppid === r.sid && p.comm === 'nimbrolan'), 30_000);

// Display: the run's server, the page's fields, and the ending.
async function displayRun({ name, args, port, serverLine, end, expectStatus, serverAfter }) {
  const x = await startScreen(run);
  const debugPort = freePort();
  const r = startRun(args, {
    DISPLAY: x.display,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    QTWEBENGINE_CHROMIUM_FLAGS: ENGINE_FLAGS,
  });
  await waitFor(`${name}: the server line`, () => r.out.find((l) => l.startsWith('Signalling test server:')), 30_000).then(
    (line) => check(line === serverLine, `${name}: says "${line}"`),
  );
  check((await challenge(port)) !== null, `${name}: a signalling server answers on 127.0.0.1:${port} with a challenge`);

  const page = await connectPage(debugPort, 'nimbrolan://app/');
  await waitFor('the page to render', () => page.evaluate(`!!document.querySelector('.app')`).catch(() => false));
  const shown = await page.evaluate(`({
    fields: [...document.querySelectorAll('.toolbar .fields input[type=text]')].slice(0, 2).map((i) => i.value),
    tab: document.querySelector('.tab.active').textContent,
    host: document.querySelector('.status').textContent,
  })`);
  const url = `ws://127.0.0.1:${port}`;
  check(shown.fields.length === 2 && shown.fields.every((v) => v === url), `${name}: the host and viewer server fields show ${url}: ${shown.fields}`);
  check(shown.tab === 'Ekranımı paylaş' && shown.host === 'Sunucu adresini girip paylaşımı başlatın.', `${name}: no tab started: "${shown.tab}", "${shown.host}"`);
  page.close();

  const program = await programOf(r);
  if (end === 'program') process.kill(program.pid, 'SIGTERM');
  else process.kill(-r.sid, 'SIGINT');
  const exit = await endedWithin(r, 30_000, name);
  check(exit.code === expectStatus, `${name}: the run ends with ${expectStatus} (${exit.code ?? exit.signal})`);
  if (serverAfter) check((await challenge(port)) !== null, `${name}: the server that was there before still answers`);
  else check(await refused(port), `${name}: the server is gone (127.0.0.1:${port} refuses)`);
  await checkNothingLeft(r, name);
  x.process.kill();
}

async function display() {
  // A fresh namespace: 8080 is free unless this test takes it.
  await displayRun({
    name: 'default port, the program ends',
    args: [],
    port: 8080,
    serverLine: 'Signalling test server: ws://127.0.0.1:8080 (it stops when the program ends).',
    end: 'program',
    expectStatus: 128 + 15,
  });
  const port = freePort();
  await displayRun({
    name: '--port, Ctrl-C',
    args: ['--port', String(port)],
    port,
    serverLine: `Signalling test server: ws://127.0.0.1:${port} (it stops when the program ends).`,
    end: 'ctrl-c',
    expectStatus: 130,
  });

  // Our server already there: used, and left running.
  const ours = spawn(serverProgram, ['8080'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(ours);
  await new Promise((resolve) => ours.stdout.once('data', resolve));
  ours.stdout.resume();
  await displayRun({
    name: 'a signalling server already on 8080',
    args: [],
    port: 8080,
    serverLine: 'Signalling test server: ws://127.0.0.1:8080 is already running; using it (it keeps running after the program ends).',
    end: 'program',
    expectStatus: 128 + 15,
    serverAfter: true,
  });
  ours.kill('SIGTERM');
  await new Promise((resolve) => ours.once('exit', resolve));

  // Refusals: each ends at once with its message, and starts nothing.
  const foreign = (respond) =>
    new Promise((resolve) => {
      const sockets = new Set();
      const server = createServer((socket) => {
        sockets.add(socket);
        socket.on('error', () => {});
        if (respond) socket.once('data', () => socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n'));
      });
      server.stop = () =>
        new Promise((done) => {
          server.close(done);
          for (const socket of sockets) socket.destroy();
        });
      server.listen(8080, '127.0.0.1', () => resolve(server));
    });
  const x = await startScreen(run);
  const unused = (() => {
    for (let n = 700; ; n++) if (!existsSync(`/tmp/.X${n}-lock`) && !existsSync(`/tmp/.X11-unix/X${n}`)) return `:${n}`;
  })();
  const inUse = '127.0.0.1:8080 is in use by another program that is not a signalling server; stop it or choose another port with --port N';
  const cases = [
    { name: 'a web server on 8080', listener: true, respond: true, message: inUse },
    { name: 'a silent listener on 8080', listener: true, respond: false, message: inUse },
    { name: 'a display nobody serves', env: { DISPLAY: unused }, message: `cannot open the X display '${unused}'; unset DISPLAY` },
    { name: 'port 0', args: ['--port', '0'], message: "--port takes a port number from 1 to 65535, not '0'" },
    { name: 'port 65536', args: ['--port=65536'], message: "--port takes a port number from 1 to 65535, not '65536'" },
    { name: 'seconds not a number', args: ['--seconds', '5s'], message: "takes a whole number of seconds above 0, not '5s'" },
    { name: 'seconds 0 in the variable', env: { NIMBROLAN_RUN_SECONDS: '0' }, message: "not '0'" },
    { name: 'an unknown option', args: ['--verbose'], message: 'usage: bash scripts/run.sh [--port N] [--seconds N]' },
    { name: '--port without a value', args: ['--port'], message: 'usage: bash scripts/run.sh' },
  ];
  for (const c of cases) {
    const listener = c.listener ? await foreign(c.respond) : null;
    const r = startRun(c.args ?? [], { DISPLAY: x.display, QTWEBENGINE_CHROMIUM_FLAGS: ENGINE_FLAGS, ...c.env });
    const exit = await endedWithin(r, 15_000, c.name);
    const said = r.err.join('\n');
    check(exit.code === 1 && said.includes(c.message) && r.out.length === 0, `${c.name}: refused with status 1 and "${said}"`);
    await checkNothingLeft(r, c.name);
    if (listener) await listener.stop();
  }
  x.process.kill();
}

// Headless: the banner names the private display; returns it.
async function banner(r, name) {
  const line = await waitFor(`${name}: the banner`, () => r.out.find((l) => l.startsWith('No display:')), 30_000);
  const display = line.match(/private Xvfb (:\d+) /)?.[1];
  check(display, `${name}: says "${line}"`);
  return display;
}
const LATENCY = /^\d\d:\d\d:\d\d {2}latency p50 (\d+) ms {2}p95 (\d+) ms {2}(\d+x\d+) {2}\d+ fps {2}\d+\.\d\d Mbps {2}decode \d+\.\d ms {2}jitter \d+ ms$/;

async function headless() {
    // No engine flags from the test: run.sh must get the self-view going in this loopback-only namespace itself.
  const noDisplay = {
    DISPLAY: undefined,
    WAYLAND_DISPLAY: undefined,
    QT_QPA_PLATFORM: undefined,
    XAUTHORITY: undefined,
    QTWEBENGINE_CHROMIUM_FLAGS: undefined,
  };
  {
    const name = '--seconds 60';
    const r = startRun(['--seconds', '60'], noDisplay);
    const display = await banner(r, name);
    check(
      spawnSync('xdpyinfo', ['-display', display], { env: { ...process.env, XAUTHORITY: '/nonexistent' }, stdio: 'ignore' }).status !== 0,
      `${name}: ${display} refuses a client without its cookie`,
    );
    const first = await waitFor(`${name}: a measured latency`, () => r.out.find((l) => LATENCY.test(l)), 58_000, 200);
    check(first.match(LATENCY)[3] === '1280x800', `${name}: a latency line: "${first}"`);
    const exit = await endedWithin(r, 90_000, name);
    const took = (exit.at - r.started) / 1000;
    check(exit.code === 0 && took >= 60 && took < 90, `${name}: ends with 0 after ${took.toFixed(1)} s`);
    check(r.out.at(-1) === 'Stopped after 60 s.', `${name}: its last line is "${r.out.at(-1)}"`);
    const measured = r.out.filter((l) => LATENCY.test(l)).length;
    const reports = r.out.filter((l) => / {2}latency /.test(l)).length;
    console.log(`  ${measured} of ${reports} latency lines carry a measured latency`);
    check(!existsSync(`/tmp/.X${display.slice(1)}-lock`), `${name}: the Xvfb of ${display} is gone`);
    await checkNothingLeft(r, name);
  }
  {
    const name = 'Ctrl-C';
    const r = startRun([], noDisplay);
    const display = await banner(r, name);
    await waitFor(`${name}: a measured latency`, () => r.out.find((l) => LATENCY.test(l)), 90_000, 200);
    process.kill(-r.sid, 'SIGINT');
    const exit = await endedWithin(r, 30_000, name);
    check(exit.code === 130, `${name}: ends with 130 after a latency line (${exit.code ?? exit.signal})`);
    check(!existsSync(`/tmp/.X${display.slice(1)}-lock`), `${name}: the Xvfb of ${display} is gone`);
    await checkNothingLeft(r, name);
  }

  // What run.sh makes of a program that never measures a latency, or that ends by itself: a stand-in for the
  // program in a build tree of its own, printing the program's "viewer stats" line or failing.
  const fake = mkdtempSync(`${tmpdir()}/nimbrolan-run-test.`);
  mkdirSync(`${fake}/desktop`);
  const stats =
    '2026-12-15T01:00:00.000000Z  INFO nimbrolan_desktop_lib: viewer stats source=selfview latency_ms=\\"-\\" ' +
    'latency_p95_ms=\\"-\\" probe=no beacon near origin=(10,20) scale=1.00 resolution=1280x800 fps=\\"30\\" ' +
    'mbps=\\"0.41\\" decode_ms=\\"2.3\\" jitter_ms=\\"21\\"';
  const stand_ins = [
    {
      name: 'NIMBROLAN_RUN_SECONDS=8, nothing measured',
      program: `while :; do echo "${stats}"; sleep 1; done`,
      env: { NIMBROLAN_RUN_SECONDS: '8' },
      status: 1,
      message: 'run: no latency was measured in 8 s (the last report said: no beacon near origin=(10,20) scale=1.00)',
      out: /^\d\d:\d\d:\d\d {2}latency not measured \(no beacon near origin=\(10,20\) scale=1\.00\) {2}1280x800 {2}30 fps {2}0\.41 Mbps {2}decode 2\.3 ms {2}jitter 21 ms$/,
    },
    {
      name: '--seconds 8, the program never reports',
      program: 'echo "starting on $DISPLAY"; exec sleep 600',
      args: ['--seconds', '8'],
      status: 1,
      message: 'run: no latency was measured in 8 s: the self-view never went live. The program\'s last lines:\nstarting on :',
    },
    {
      name: 'the program fails at once',
      program: 'echo "qt.qpa.xcb: could not connect to display" >&2; exit 3',
      status: 3,
      message: 'run: the program ended by itself (status 3). Its last lines:\nqt.qpa.xcb: could not connect to display',
    },
  ];
  for (const c of stand_ins) {
    writeFileSync(`${fake}/desktop/nimbrolan`, `#!/bin/bash\n${c.program}\n`, { mode: 0o755 });
    const r = startRun(c.args ?? [], { ...noDisplay, NIMBROLAN_BUILD_DIR: fake, ...c.env });
    const display = await banner(r, c.name);
    const exit = await endedWithin(r, 60_000, c.name);
    const said = r.err.join('\n');
    check(exit.code === c.status && said.startsWith(c.message), `${c.name}: ends with ${exit.code} and "${said}"`);
    if (c.out) check(r.out.length > 1 && r.out.slice(1).every((l) => c.out.test(l)), `${c.name}: prints "${r.out[1]}"`);
    check(!existsSync(`/tmp/.X${display.slice(1)}-lock`), `${c.name}: the Xvfb of ${display} is gone`);
    await checkNothingLeft(r, c.name);
  }
  rmSync(fake, { recursive: true });
}

try {
  if (mode === 'display') await display();
  else if (mode === 'headless') await headless();
  else throw new Error(`unknown mode ${mode}`);
  console.log('PASS');
  run.cleanup();
  process.exit(0);
} catch (error) {
  run.fail(error);
}
