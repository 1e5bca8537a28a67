// Builds the page into an output folder: index.html, assets/index-<hash>.js and assets/index-<hash>.css.
//   node build.mjs --outdir DIR [--shell MODULE]     one build; MODULE stands in for src/shell.js
//   node build.mjs --serve                           live development server on 127.0.0.1:1420
import * as esbuild from 'esbuild';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: { outdir: { type: 'string' }, shell: { type: 'string' }, serve: { type: 'boolean' } },
});

const shellModule = resolve(here, 'src/shell.js');
const replacement = values.shell ? resolve(values.shell) : null;
const replaceShell = {
  name: 'replace-shell',
  setup(build) {
    if (!replacement) return;
    build.onResolve({ filter: /\/shell\.js$/ }, (args) => {
      const path = resolve(args.resolveDir, args.path);
      return path === shellModule ? { path: replacement } : undefined;
    });
  },
};

const options = {
  entryPoints: { index: join(here, 'src/main.jsx') },
  bundle: true,
  format: 'esm',
  target: 'chrome102',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  entryNames: 'assets/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  minify: true,
  legalComments: 'none',
  charset: 'utf8',
  metafile: true,
  logLevel: 'warning',
  plugins: [replaceShell],
};

// The markup names the built script and style sheet by their hashed paths.
async function writeMarkup(outdir, metafile, policy) {
  let script = null;
  let style = null;
  for (const [file, output] of Object.entries(metafile.outputs)) {
    const path = '/' + relative(outdir, resolve(file)).replaceAll('\\', '/');
    if (output.entryPoint && path.endsWith('.js')) script = path;
    else if (path.endsWith('.css')) style = path;
  }
  if (!script || !style) throw new Error('the build gave no script or no style sheet');
  let html = (await readFile(join(here, 'index.html'), 'utf8')).replace('%SCRIPT%', script).replace('%STYLE%', style);
  if (policy) {
    html = html.replace('<head>', `<head>\n    <meta http-equiv="Content-Security-Policy" content="${policy}" />`);
  }
  await writeFile(join(outdir, 'index.html'), html);
}

if (values.serve) {
  // The development server applies the same policy as the compiled-in page.
  const policy = (await readFile(join(here, '../content-security-policy.txt'), 'utf8')).trim();
  const outdir = join(here, '../../build/web-dev');
  await rm(outdir, { recursive: true, force: true });
  await mkdir(outdir, { recursive: true });
  const markup = {
    name: 'markup',
    setup(build) {
      build.onEnd((result) => (result.metafile ? writeMarkup(outdir, result.metafile, policy) : undefined));
    },
  };
  const context = await esbuild.context({ ...options, outdir, minify: false, plugins: [replaceShell, markup] });
  await context.watch();
  const { hosts, port } = await context.serve({ host: '127.0.0.1', port: 1420, servedir: outdir });
  console.log(`serving the page on http://${hosts[0]}:${port}/index.html`);
} else {
  if (!values.outdir) throw new Error('usage: node build.mjs --outdir DIR [--shell MODULE] | --serve');
  const outdir = resolve(values.outdir);
  await rm(outdir, { recursive: true, force: true });
  const result = await esbuild.build({ ...options, outdir });
  await writeMarkup(outdir, result.metafile, null);
}
