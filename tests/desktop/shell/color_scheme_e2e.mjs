// The page follows the desktop's colour scheme: the real program under Xvfb, each run on a private D-Bus
// session bus of its own with a stand-in settings portal (or none, or one that never answers), and a
// HOME with or without a GTK settings file. Checks prefers-color-scheme in the page and the colour it
// paints with, and that a silent portal holds the start-up up for no longer than the read's budget.
// Usage: node --experimental-websocket color_scheme_e2e.mjs <nimbrolan> <nimbrolan-test-settings-portal> [SCREENSHOT_DIR]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { sleep, startProgramPage, startXvfb, testRun, waitFor, waitForDisplay } from './cdp.mjs';

const [program, portalProgram, screenshots] = process.argv.slice(2);
const run = testRun(300_000);
const { children, check, cleanup, fail } = run;
const DARK_BG = '#111317';
const LIGHT_BG = '#f5f6f8';

const firstLine = (child) =>
  new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${child.spawnfile} ended with ${code}`)));
  });

// A session bus of its own: no service activation, so a missing portal is missing.
async function privateBus(dir) {
  const config = join(dir, 'bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawn('dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  children.push(bus);
  return { bus, address: (await firstLine(bus)).trim() };
}

async function startPortal(address, args) {
  const portal = spawn(portalProgram, args, {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  children.push(portal);
  check((await firstLine(portal)) === 'ready', `the stand-in portal (${args.join(' ')}) owns its name`);
  return portal;
}

async function runCase(display, c) {
  const dir = mkdtempSync(join(tmpdir(), 'nimbrolan-scheme-'));
  const home = join(dir, 'home');
  mkdirSync(join(home, '.config', 'gtk-3.0'), { recursive: true });
  if (c.settingsIni) writeFileSync(join(home, '.config', 'gtk-3.0', 'settings.ini'), c.settingsIni);
  let bus = null;
  let portal = null;
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_RUNTIME_DIR: dir,  // no "bus" socket in it
    GTK_THEME: c.gtkTheme,
    DBUS_SESSION_BUS_ADDRESS: undefined,
    NIMBROLAN_LOG: 'info,nimbrolan_desktop_lib::shell=debug',
  };
  if (c.bus) {
    bus = await privateBus(dir);
    env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    if (c.portal) portal = await startPortal(bus.address, c.portal);
  }
  const page = await startProgramPage(run, program, display, env);
  const output = run.output;
  const line = await waitFor('the colour scheme line', () => output.lines.find((l) => l.includes('desktop colour scheme')));
  const took = Number(line.match(/ read_ms=(\d+)/)?.[1]);
  const shown = await page.evaluate(`(() => ({
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
    body: getComputedStyle(document.body).backgroundColor,
  }))()`);
  check(
    shown.dark === c.dark && shown.bg === (c.dark ? DARK_BG : LIGHT_BG),
    `${c.name}: prefers-color-scheme dark is ${shown.dark}, --bg ${shown.bg}, body ${shown.body}`,
  );
  check(
    line.includes(` dark=${c.dark} source=${c.source} read_ms=`),
    `${c.name}: ${line.replace(/^.*desktop colour scheme /, '')}`,
  );
  if (c.bounded) {
    // The read's budget is 1 s; GIO's own default for a call that gets no answer is 25 s.
    check(took >= 900 && took < 3_000, `${c.name}: the portal that never answers holds the start up for ${took} ms only`);
  }

  if (screenshots && c.screenshots) {
    mkdirSync(screenshots, { recursive: true });
    const tabs = await page.evaluate(`[...document.querySelectorAll('.tabs button')].map((b) => b.textContent)`);
    for (const [i, name] of tabs.entries()) {
      await page.evaluate(`document.querySelectorAll('.tabs button')[${i}].click(); true`);
      await sleep(i === 2 ? 6000 : 500);  // the Test tab goes live and shows its statistics
      const shot = await page.send('Page.captureScreenshot', { format: 'png' });
      const file = join(screenshots, `scheme-${c.dark ? 'dark' : 'light'}-tab${i}.png`);
      writeFileSync(file, Buffer.from(shot.data, 'base64'));
      console.log(`screenshot of "${name}": ${file}`);
    }
  }

  page.close();
  for (const child of [output.child, portal, bus?.bus]) {
    if (child && child.exitCode === null) {
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
    }
  }
  rmSync(dir, { recursive: true, force: true });
}

const cases = [
  { name: 'portal prefers dark', bus: true, portal: ['--color-scheme', '1'], dark: true, source: 'portal color-scheme', screenshots: true },
  { name: 'portal prefers dark (older portal, nested variant)', bus: true, portal: ['--color-scheme', '1', '--nested'], dark: true, source: 'portal color-scheme' },
  { name: 'portal prefers light', bus: true, portal: ['--color-scheme', '2', '--gtk-theme', 'Adwaita-dark'], dark: false, source: 'portal color-scheme', screenshots: true },
  { name: 'portal without preference, dark GTK theme', bus: true, portal: ['--color-scheme', '0', '--gtk-theme', 'Arc-Dark'], dark: true, source: 'portal gtk-theme' },
  { name: 'portal without preference, light GTK theme', bus: true, portal: ['--color-scheme', '0', '--gtk-theme', 'Adwaita'], dark: false, source: 'portal gtk-theme' },
  { name: 'GTK_THEME with the dark variant', bus: true, portal: ['--gtk-theme', 'Adwaita'], gtkTheme: 'Adwaita:dark', dark: true, source: 'GTK_THEME' },
  { name: 'a bus without a portal', bus: true, dark: false, source: 'none' },
  { name: 'no bus, settings.ini prefers dark', bus: false, settingsIni: '[Settings]\ngtk-theme-name=Adwaita\ngtk-application-prefer-dark-theme=true\n', dark: true, source: 'settings.ini' },
  { name: 'a portal that never answers', bus: true, portal: ['--hang'], dark: false, source: 'none', bounded: true },
];

try {
  const x = startXvfb('1280x800');
  children.push(x.process);
  await waitForDisplay(x.display);
  // The Test tab streams the screen into itself; the screenshots want something live in every tab.
  for (const c of cases) await runCase(x.display, c);
  console.log('PASS');
  cleanup();
  process.exit(0);
} catch (error) {
  fail(error);
}
