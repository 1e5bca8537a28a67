// Starts an installed program under Xvfb with no autostart and waits until its page is served from the
// compiled-in nimbrolan://app origin and renders, and its window carries the class its menu entry names,
// then stops it.
// Usage (inside in_keyring_session.sh):
//   node --experimental-websocket installed_run.mjs <installed nimbrolan> <StartupWMClass of the entry>
import { spawnSync } from 'node:child_process';
import { findWindow, startProgramPage, startScreen, testRun, waitFor } from './cdp.mjs';

const [program, wmClass] = process.argv.slice(2);
const run = testRun(120_000);
const { cleanup, fail } = run;

try {
  const x = await startScreen(run);

  // No development autostart and no server override: the program as a user starts it from the menu.
  delete process.env.NIMBROLAN_AUTOSTART;
  delete process.env.NIMBROLAN_SERVER;
  const page = await startProgramPage(run, program, x.display, {});
  console.log('ok - the installed program serves its page from nimbrolan://app/');
  const title = await page.evaluate('document.title');
  if (title !== 'Nimbrolan') throw new Error(`the page title is "${title}"`);
  console.log('ok - the page title is "Nimbrolan"');
  // A desktop matches the window to its menu entry (and its icon) by the window's class.
  const win = await waitFor('the window', () => findWindow(x.display, 'Nimbrolan'));
  const classes = spawnSync('xprop', ['-display', x.display, '-id', win.id, 'WM_CLASS'], { encoding: 'utf8' }).stdout;
  if (!classes.includes(`"${wmClass}"`)) throw new Error(`the window's class is ${classes.trim()}, not "${wmClass}"`);
  console.log(`ok - the window's class is the entry's "${wmClass}"`);
  page.close();
  cleanup();
  process.exit(0);
} catch (error) {
  fail(error);
}
