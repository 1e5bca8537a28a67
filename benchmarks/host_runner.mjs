// A host runner (nimbrolan-host-runner) for the benchmarks that drive the desktop program's viewer tab
// against it: its device ID and each new password as it reports them.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export function startHost(run, runner, display, serverUrl, scratch, name) {
  const child = spawn(runner, ['--server', serverUrl, '--key-file', join(scratch, `${name}.key`), '--name', name], {
    env: { ...process.env, DISPLAY: display, NIMBROLAN_LOG: 'warn' },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  run.children.push(child);
  const host = { child, id: null, passwords: [] };
  createInterface({ input: child.stdout }).on('line', (line) => {
    const status = JSON.parse(line);
    if (status.state === 'online') host.id = status.detail;
    if (status.state === 'password') host.passwords.push(status.detail);
  });
  return host;
}
