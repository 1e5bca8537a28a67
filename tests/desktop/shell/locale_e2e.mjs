// The real program under the user's locale: its self-view under tr_TR.UTF-8 and de_DE.UTF-8 (decimal
// comma; under tr_TR also the dotless i), with the locales compiled into a private directory (LOCPATH).
// Every number the log writes keeps the decimal point. Prints the numeric fields per locale.
// Usage: node --experimental-websocket locale_e2e.mjs <nimbrolan> <LOCPATH directory>
import { startProgramPage, startXvfb, testRun, waitFor, waitForDisplay } from './cdp.mjs';

const [program, locales] = process.argv.slice(2);
const run = testRun(240_000);
const { children, check, cleanup, fail } = run;

// Field name -> the number's shape.
const SHAPES = {
  latency_ms: /^\d+$/,
  latency_p95_ms: /^\d+$/,
  fps: /^\d+$/,
  mbps: /^\d+\.\d\d$/,
  decode_ms: /^\d+\.\d$/,
  jitter_ms: /^\d+$/,
  avg_ms: /^\d+\.\d$/,
  worst_ms: /^\d+\.\d$/,
};
const fields = (line) => Object.fromEntries([...line.matchAll(/ (\w+)="([^"]*)"/g)].map((m) => [m[1], m[2]]));

async function underLocale(display, locale) {
  const page = await startProgramPage(run, program, display, {
    NIMBROLAN_AUTOSTART: 'selfview',
    LOCPATH: locales,
    LANG: locale,
    LC_ALL: locale,
    LANGUAGE: undefined,
  });
  const output = run.output;
  const language = await page.evaluate('navigator.language');
  const measured = (l) => l.includes('viewer stats source=selfview') && /latency_ms="\d/.test(l);
  await waitFor('a measured "viewer stats" line', () => output.lines.find(measured), 90_000);
  await waitFor('an "encoder stats" line', () => output.lines.find((l) => l.includes('encoder stats')), 30_000);
  const viewer = output.lines.filter(measured).at(-1);
  const encoder = output.lines.filter((l) => l.includes('encoder stats')).at(-1);
  const shown = { ...fields(viewer), ...fields(encoder) };
  console.log(`${locale} (page language ${language}):`);
  for (const [name, shape] of Object.entries(SHAPES)) {
    console.log(`  ${name.padEnd(15)} ${shown[name]}`);
    check(shape.test(shown[name] ?? ''), `${locale}: ${name}="${shown[name]}" is written with a point`);
  }
  // No number anywhere in the program's own lines with a decimal comma.
  const comma = output.lines.find((l) => /="?-?\d+,\d/.test(l));
  check(comma === undefined, `${locale}: no line writes a decimal comma${comma ? `: ${comma}` : ''}`);
  check(output.child.exitCode === null, `${locale}: the program still runs`);
  page.close();
  output.child.kill('SIGKILL');
  await new Promise((r) => output.child.once('exit', r));
}

try {
  const x = startXvfb('1280x720');
  children.push(x.process);
  await waitForDisplay(x.display);
  for (const locale of ['tr_TR.UTF-8', 'de_DE.UTF-8']) await underLocale(x.display, locale);
  console.log('PASS');
  cleanup();
  process.exit(0);
} catch (error) {
  fail(error);
}
