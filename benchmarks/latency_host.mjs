// The host side of the browser benchmarks: session_latency_host started for one session (our runner or
// the reference pipeline), its JSON events, and its polite end with a check that its Xvfb is gone.
// LATENCY_LOG_DIR, when set, keeps each session's host log there.
import { spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { createInterface } from 'node:readline';

const LOG_DIR = process.env.LATENCY_LOG_DIR;
let sessionNumber = 0;
// Sessions whose Xvfb outlived their host (ended by endHost and listed here).
export const leakedXvfb = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function startHost(hostProgram, runner, mode, painting, w, h) {
  const args = mode === 'ours' ? [mode, painting, w, h, runner] : [mode, painting, w, h];
  return spawnHost(hostProgram, args, mode, `${mode}-${painting}-${w}x${h}`);
}

// The reference pipeline on a screen that exists already (`display`), painting nothing on it.
export function startReferenceOn(hostProgram, display) {
  return spawnHost(hostProgram, ['reference-on', display], 'reference', `reference-on-${display.replace(':', '')}`);
}

function spawnHost(hostProgram, args, mode, label) {
  const child = spawn(hostProgram, args.map(String), { stdio: ['pipe', 'pipe', LOG_DIR ? 'pipe' : 'ignore'] });
  child.stdin.on('error', () => {});  // a host that ended early: its ending is dealt with in endHost
  if (LOG_DIR) {
    sessionNumber++;
    child.stderr.pipe(createWriteStream(`${LOG_DIR}/${String(sessionNumber).padStart(3, '0')}-${label}.log`));
  }
  const events = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    events.push(JSON.parse(line));
    for (const w2 of [...waiters]) w2();
  });
  const waitFor = (kind, ms = 30_000) => new Promise((resolve, reject) => {
    const check = () => {
      const i = events.findIndex((e) => e.event === kind);
      if (i >= 0) { waiters.splice(waiters.indexOf(check), 1); clearTimeout(t); resolve(events.splice(i, 1)[0]); }
    };
    const t = setTimeout(() => reject(new Error(`${mode}: no ${kind}`)), ms);
    waiters.push(check);
    check();
  });
  return { child, events, waitFor };
}

const alive = (pid) => {
  try { process.kill(pid, 0); return true; } catch { return false; }
};

// Asks the host to stop (it stops its runner, writes the runner's log and ends its Xvfb), and only
// when it has not ended within a bound, SIGTERM (which it handles the same way), then SIGKILL.
// Checks that its Xvfb is gone, and ends it (and reports it) when it is not.
export async function endHost(host, what) {
  const child = host.child;
  const exited = child.exitCode !== null || child.signalCode !== null ? Promise.resolve()
    : new Promise((resolve) => child.once('exit', resolve));
  const ended = (ms) => Promise.race([exited.then(() => true), sleep(ms).then(() => false)]);
  if (child.stdin.writable) child.stdin.end('stop\n');
  let how = 'stop';
  if (!(await ended(20_000))) {
    how = 'SIGTERM';
    child.kill('SIGTERM');
    if (!(await ended(10_000))) {
      how = 'SIGKILL';
      child.kill('SIGKILL');
      await ended(5_000);
    }
  }
  if (how !== 'stop') console.log(`host ${what} did not end on "stop"; ended by ${how}`);
  const pid = host.xvfbPid;
  if (pid && alive(pid)) {
    for (let i = 0; i < 100 && alive(pid); i++) await sleep(50);  // Xvfb may still be leaving
    if (alive(pid)) {
      leakedXvfb.push(`${what} (pid ${pid})`);
      process.kill(pid, 'SIGTERM');
    }
  }
}
