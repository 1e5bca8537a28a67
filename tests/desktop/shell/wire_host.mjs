// nimbrolan-test-wire-host driven from a test: commands go in as JSON lines, its events come back the same way.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { waitFor } from './cdp.mjs';

export function startWireHost(run, program, password) {
  const child = spawn(program, [password], { stdio: ['pipe', 'pipe', 'inherit'] });
  run.children.push(child);
  const events = [];
  createInterface({ input: child.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  let seen = 0;
  return {
    send: (command) => child.stdin.write(`${JSON.stringify(command)}\n`),
    // The next event of this name after those already taken.
    next: (name, ms = 20_000) =>
      waitFor(`the wire host's "${name}"`, () => {
        const error = events.find((e, index) => index >= seen && e.event === 'error');
        if (error) throw new Error(`the wire host failed: ${error.text}`);
        const i = events.findIndex((e, index) => index >= seen && e.event === name);
        if (i < 0) return null;
        seen = i + 1;
        return events[i];
      }, ms, 20),
    events,
  };
}
