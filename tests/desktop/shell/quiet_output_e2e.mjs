// A normal run's output (log filter unset): the self-view, then the program viewing its own host, each
// streaming for a while. Standard output holds the program's own lines and at most a library's one-off
// warning: no engine context dump, no encoder warning, no library record repeated in a burst. Prints the
// lines per target of each run.
// Usage (inside in_keyring_session.sh):
//   node --experimental-websocket quiet_output_e2e.mjs <nimbrolan> <nimbrolan-signaling-test-server> [STREAM_SECONDS]
import {
  sleep, startProgramPage, startSignalingServer, startXvfb, testRun, viewerTab, waitFor, waitForDisplay,
} from './cdp.mjs';

const [program, serverProgram, seconds = '20'] = process.argv.slice(2);
const STREAM_MS = Number(seconds) * 1000;
const run = testRun(120_000 + 2 * STREAM_MS);
const { children, check, cleanup, fail } = run;
const NORMAL = { NIMBROLAN_LOG: undefined };  // the filter unset, as a user runs it

const LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$/;

function report(name, output) {
  const counts = new Map();
  const foreign = [];
  for (const line of output.lines) {
    const m = line.match(LINE);
    if (!m) {
      foreign.push(line);
      continue;
    }
    const key = `${m[1].trim()} ${m[2]}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  console.log(`# ${name}: ${output.lines.length} lines on standard output, ${output.errors.length} on standard error`);
  for (const [key, n] of [...counts].sort((a, b) => b[1] - a[1])) console.log(`#   ${String(n).padStart(5)}  ${key}`);
  check(foreign.length === 0, `${name}: every line on standard output is a log line${foreign.length ? `: ${foreign[0]}` : ''}`);
  // A library writes no INFO or DEBUG line, and a warning of its own at most once: no burst. (The
  // DevTools endpoint the test opens announces itself through Qt; a user's run has none.)
  const library = [...counts].filter(([k]) => !/ nimbrolan_/.test(k));
  const quiet = library.every(([k, n]) => /^(WARN|ERROR) /.test(k) && n === 1);
  check(quiet, `${name}: libraries write no INFO line and no warning twice (${library.map(([k, n]) => `${n} ${k}`).join(', ') || 'none'})`);
  const seen = new Map();
  for (const line of output.lines) {
    const text = line.replace(/^\S+ /, '');
    seen.set(text, (seen.get(text) ?? 0) + 1);
  }
  const burst = [...seen].find(([text, n]) => n > 3 && !/ nimbrolan_/.test(text));
  check(burst === undefined, `${name}: no library line repeats${burst ? `: ${burst[1]} x ${burst[0]}` : ''}`);
  const all = [...output.lines, ...output.errors];
  const dump = all.find((l) => /GL Type|Chromium GL Backend|Init Parameters/.test(l));
  check(dump === undefined, `${name}: no engine context dump${dump ? `: ${dump.slice(0, 160)}` : ''}`);
  const encoder = all.find((l) => l.includes('ParamValidation'));
  check(encoder === undefined, `${name}: no encoder parameter warning${encoder ? `: ${encoder}` : ''}`);
  const running = all.filter((l) => l.includes("Can't determine running time")).length;
  check(running === 0, `${name}: the RTP session knows every packet's running time (${running} warnings)`);
}

try {
  const x = startXvfb('1280x800');
  children.push(x.process);
  await waitForDisplay(x.display);

  // The self-view: the Test tab streams the screen into the program's own window.
  {
    const page = await startProgramPage(run, program, x.display, { ...NORMAL, NIMBROLAN_AUTOSTART: 'selfview' });
    await waitFor(
      'the self-view to go live',
      () => page.evaluate(`!!document.querySelector('.status[data-phase="live"]')`).catch(() => false),
      60_000,
    );
    await sleep(STREAM_MS);
    page.close();
    run.output.child.kill('SIGKILL');
    report('self-view', run.output);
  }

  // The program hosting and viewing itself through the signalling test server.
  {
    const serverUrl = await startSignalingServer(run, serverProgram);
    const page = await startProgramPage(run, program, x.display, {
      ...NORMAL,
      NIMBROLAN_AUTOSTART: 'host',
      NIMBROLAN_SERVER: serverUrl,
    });
    const id = await waitFor('the device ID', () =>
      page.evaluate(`document.querySelector('.credential .credential-value')?.textContent ?? null`),
    );
    const password = await waitFor('the password', async () => {
      const text = await page.evaluate(`document.querySelectorAll('.credential .credential-value')[1]?.textContent`);
      return text && text !== '…' ? text : null;
    });
    const { status, button, type, open } = viewerTab(page);
    await open();
    await type(0, `${serverUrl}/`);
    await type(1, id);
    await type(2, password);
    await sleep(100);
    await page.evaluate(`${button('Bağlan')}.click(); true`);
    await waitFor('the live status', async () => (await status()) === 'Canlı.', 30_000);
    await sleep(STREAM_MS);
    page.close();
    run.output.child.kill('SIGKILL');
    report('viewer', run.output);
  }
  console.log('PASS');
  cleanup();
  process.exit(0);
} catch (error) {
  fail(error);
}
