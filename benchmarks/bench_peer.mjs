// A host_bench_peer process (a viewer, the reference host or a screen painter) spoken to in JSON lines,
// one answer per request; it is ended with the run.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function startPeer(run, peerProgram, args, env = {}) {
  const child = spawn(peerProgram, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  run.children.push(child);
  const answers = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    answers.push(JSON.parse(line));
    while (waiters.length && answers.length) waiters.shift()(answers.shift());
  });
  const ask = (request, ms = 60_000) => {
    child.stdin.write(JSON.stringify(request) + '\n');
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`${args[0]}: no answer to ${Object.keys(request)[0]}`)), ms);
      const take = (a) => { clearTimeout(t); resolve(a); };
      if (answers.length) take(answers.shift());
      else waiters.push(take);
    });
  };
  return { child, ask, end: () => child.stdin.end() };
}
