// The real program under Xvfb: the page and the native side agree on what is shared whatever happens to
// the page. Checked at the signalling server each time (the device registered and the panel online with
// its ID, or neither):
//   - the view's context menu offers no navigation or page actions, only editing ones where they apply;
//   - a reload of the page (DevTools Page.reload, location.reload) stops the host it started;
//   - a renderer killed with SIGKILL: one WARN line, the host stops, the page is loaded again;
//   - a host replaced while its server has stopped reading: the old host's late "stopped" does not win;
//   - a storm of 300 mixed hosting calls against that server ends with the panel and the server agreeing.
// Usage (inside in_keyring_session.sh):
//   node --experimental-websocket page_lifecycle_e2e.mjs <nimbrolan> <nimbrolan-signaling-test-server>
//        <nimbrolan-test-stalling-server>
// PAGE_LIFECYCLE_PARTS=menu,reload,renderer,replaced,storm runs only the parts named.
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { sleep, startProgramPage, startSignalingServer, startXvfb, testRun, waitFor, waitForDisplay } from './cdp.mjs';

const [program, serverProgram, stallingProgram] = process.argv.slice(2);
const run = testRun(420_000);
const parts = process.env.PAGE_LIFECYCLE_PARTS?.split(',');
const part = (name) => !parts || parts.includes(name);
const { children, check, cleanup, fail } = run;

// The stalling server: every connection registers as 123456789, then nothing it sends is read. Its view:
// the connections registered and not yet ended by the host.
async function startStallingServer() {
  const child = spawn(stallingProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  const open = new Set();
  let url = null;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const e = JSON.parse(line);
    if (e.event === 'listening') url = e.url;
    if (e.event === 'registered') open.add(e.connection);
    if (e.event === 'ended') open.delete(e.connection);
  });
  await waitFor('the stalling server', () => url);
  return { url, open };
}

// Viewable popup windows (a menu) on the display.
function popups(display) {
  const tree = spawnSync('xwininfo', ['-display', display, '-root', '-children'], { encoding: 'utf8' }).stdout ?? '';
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);
  return ids.filter((id) => {
    const info = spawnSync('xwininfo', ['-display', display, '-id', id, '-stats'], { encoding: 'utf8' }).stdout ?? '';
    return /Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info);
  });
}

// Every process below `pid` whose command line says it is a renderer.
function rendererPids(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const below = (p) => {
    for (let q = parents.get(p); q !== undefined; q = parents.get(q)) if (q === pid) return true;
    return false;
  };
  return [...parents.keys()].filter((p) => {
    if (!below(p)) return false;
    try {
      // A process forked from the zygote sets its title: its arguments become one text, joined by blanks.
      return /(^|[\s\0])--type=renderer([\s\0]|$)/.test(readFileSync(`/proc/${p}/cmdline`, 'utf8'));
    } catch {
      return false;
    }
  });
}

try {
  const x = startXvfb();
  children.push(x.process);
  await waitForDisplay(x.display);
  const serverUrl = await startSignalingServer(run, serverProgram);
  const stalling = await startStallingServer();

  // A mode that is no tab: the server field is filled in, nothing starts by itself (also not after a
  // reload, which would hide what happened to the host before it).
  const page = await startProgramPage(run, program, x.display, { NIMBROLAN_AUTOSTART: 'none', NIMBROLAN_SERVER: serverUrl });
  const output = run.output;

  // A page whose renderer has gone answers nothing: null after a few seconds.
  const evaluate = (expression) =>
    Promise.race([page.evaluate(expression).catch(() => null), sleep(3000).then(() => null)]);
  const panel = () =>
    evaluate(`(() => {
      const p = document.querySelectorAll('.app > div')[0];
      if (!p) return null;
      const id = p.querySelector('.credential .credential-value')?.textContent ?? null;
      const stop = [...p.querySelectorAll('button')].find((b) => b.textContent === 'Durdur');
      return { status: p.querySelector('.status').textContent, id: id && id.replace(/ /g, ''), running: !stop.disabled };
    })()`);
  const click = (text) =>
    page.evaluate(`[...document.querySelectorAll('.app > div')[0].querySelectorAll('button')]
      .find((b) => b.textContent === ${JSON.stringify(text)}).click(); true`);
  const registered = async () => (await (await fetch(serverUrl.replace('ws:', 'http:') + '/devices')).json());

  // The panel and a server's view agree: online with the ID the server has registered, or idle with
  // nothing registered. Waits `ms` for it; `want` is 'online' or 'idle'.
  const agree = async (what, want, serverView, ms = 20_000) => {
    let last = null;
    try {
      await waitFor(what, async () => {
        const shown = await panel();
        const devices = await serverView();
        last = { shown, devices };
        if (!shown) return false;
        if (want === 'online') return shown.id !== null && shown.running && devices.length === 1 && devices[0] === shown.id;
        return shown.id === null && !shown.running && devices.length === 0;
      }, ms, 200);
    } catch {
      throw new Error(`${what}: the panel and the server disagree: ${JSON.stringify(last)}`);
    }
    check(true, `${what}: ${want === 'online' ? `online as ${last.shown.id} and registered` : 'idle and nothing registered'} (${last.shown.status})`);
  };
  const atServer = () => registered();
  const atStalling = async () => [...stalling.open].map(() => '123456789');

  const newDocument = async () => {
    await waitFor('the new document', async () => (await evaluate(`window.__before === undefined && !!document.querySelector('.app')`)) === true);
  };

  // ---- the context menu ----
  if (part('menu')) {

    const rightClick = async (x0, y0) => {
      for (const type of ['mousePressed', 'mouseReleased']) {
        await page.send('Input.dispatchMouseEvent', { type, x: x0, y: y0, button: 'right', buttons: 2, clickCount: 1 });
      }
      await sleep(1000);
    };
    const before = popups(x.display).length;
    await rightClick(900, 650);
    check(popups(x.display).length === before, 'a right click on the bare page opens no menu (no Back, Forward, Reload, Save page, View page source)');
    const at = await page.evaluate(`(() => {
      const status = document.querySelector('.status');
      getSelection().selectAllChildren(status);
      const r = status.getBoundingClientRect();
      return { x: Math.round(r.left + 20), y: Math.round(r.top + r.height / 2) };
    })()`);
    await rightClick(at.x, at.y);
    check(popups(x.display).length === before + 1, 'a right click on selected text opens a menu (its Copy)');
  }

  // ---- reloads ----
  if (part('reload')) {
    await click('Paylaşımı başlat');
    await agree('hosting started from the panel', 'online', atServer);
    await page.evaluate('window.__before = true');
    await page.send('Page.reload');
    await newDocument();
    await agree('after DevTools Page.reload', 'idle', atServer);
    check((await panel()).status === 'Sunucu adresini girip paylaşımı başlatın.', 'the reloaded panel is idle');

    await click('Paylaşımı başlat');
    await agree('hosting started again in the new document', 'online', atServer);
    await page.evaluate('window.__before = true; setTimeout(() => location.reload(), 0); true');
    await newDocument();
    await agree('after location.reload()', 'idle', atServer);
  }

  // ---- the renderer killed ----
  if (part('renderer')) {
    await click('Paylaşımı başlat');
    await agree('hosting before the renderer is killed', 'online', atServer);
    const renderers = rendererPids(output.child.pid);
    check(renderers.length === 1, `one renderer process (${renderers.join(', ')})`);
    await page.evaluate('window.__before = true');
    process.kill(renderers[0], 'SIGKILL');
    await newDocument();
    await agree('after the renderer was killed', 'idle', atServer);
    await sleep(1000);
    const warnings = output.lines.filter((l) => l.includes(' WARN ') && l.includes('renderer process ended'));
    check(
      warnings.length === 1 && /status="killed"/.test(warnings[0]) && /exit_code=9\b/.test(warnings[0]),
      `one WARN line for the killed renderer: ${warnings.join(' | ')}`,
    );
    check(rendererPids(output.child.pid).length === 1, 'a new renderer shows the page');
  }

  // ---- a replaced host against a server that has stopped reading ----
  const start = (server) =>
    page.evaluate(`window.__nimbrolan.invoke('host_start', { server: ${JSON.stringify(server)}, allowBlockInput: false })`);
  if (part('replaced')) {
    await start(stalling.url);
    await agree('the first host at the stalling server', 'online', async () => (stalling.open.size === 1 ? ['123456789'] : []));
    await start(stalling.url);
    await waitFor('the second registration', () => stalling.open.size === 2);
    // The first host's close is never answered: it gives up after its close time-out and ends then.
    await waitFor('the first host to end', () => stalling.open.size === 1, 15_000);
    await sleep(1500);
    await agree('after the replaced host ended late', 'online', atStalling, 2_000);

    await click('Durdur');
    await agree('after "Durdur" at the stalling server', 'idle', atStalling, 15_000);
  }

  // ---- a storm of hosting calls, the last of them a start ----
  if (part('storm')) {
    let seed = Number(process.env.STORM_SEED ?? Date.now() % 100000);
    console.log(`storm seed ${seed}`);
    const calls = [];
    for (let i = 0; i < 299; i++) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      calls.push(['host_start', 'host_stop', 'host_new_password', 'host_disconnect_viewer'][seed % 4]);
  }
  calls.push('host_start');
  const tally = await page.evaluate(`(async () => {
    const calls = ${JSON.stringify(calls)};
    const all = [];
    for (const [i, name] of calls.entries()) {
      const args = name === 'host_start' ? { server: ${JSON.stringify(stalling.url)}, allowBlockInput: false } : {};
      all.push(window.__nimbrolan.invoke(name, args));
      if (i % 7 === 0) await new Promise((r) => setTimeout(r, 5));
    }
    const results = await Promise.allSettled(all);
    return results.filter((r) => r.status === 'fulfilled').length;
  })()`);
  check(tally === calls.length, `the ${calls.length} calls of the storm answered`);
  // Every replaced host gives up on its close within its time-out.
  await sleep(8000);
  const shown = await panel();
  await agree('after the storm', 'online', atStalling, 10_000);
  check(shown.id !== null, 'the panel showed the host that runs as soon as the storm had settled');
  }

  page.close();
  cleanup();
  console.log('PASS');
  process.exit(0);
} catch (error) {
  fail(error);
}
